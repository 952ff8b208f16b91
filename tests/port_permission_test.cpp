// A port the user may not open: both upload paths log their usual line and then the cause with
// the fix, naming the device's group when joining it would give access, and the udev rule when the
// group has no access either. The real links run in a child process without privileges (as nobody
// when the tests run as root), against a device file the user may not open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "link/port_access.hpp"
#include "support/recording_front.hpp"
#include "support/scoped_env.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string Hint(const std::string& path, const std::string& group) {
  return "permission denied on " + path + ": add your user to group '" + group +
         "' (then log in again), or install the package's udev rule";
}

std::string NoGroupAccessHint(const std::string& path, const std::string& owner, const std::string& mode) {
  return "permission denied on " + path + ": the device gives its group no read-write access (" + owner + ", mode " +
         mode + "); install the package's udev rule, or on a test bench: chgrp dialout " + path + " && chmod g+rw " +
         path;
}

// Runs job in a child without privileges; the lines it returns come back through a pipe.
Strings RunUnprivileged(const std::function<Strings()>& job) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(3);
    }
    std::string out;
    for (const std::string& line : job()) out += line + "\n";
    const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(ok ? 0 : 4);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed " + std::to_string(status)};
  Strings lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class PortPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvax_perm_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    device_ = (dir_ / "ttyUSB0").string();
    ::close(::open(device_.c_str(), O_CREAT | O_WRONLY, 0600));
    // As root the device gets the group and mode the distribution gives serial ports, as udev
    // does. Otherwise it stays ours, with no access for its owner and read-write for its group.
    group_ = "root";
    if (::geteuid() == 0) {
      if (const group* dialout = ::getgrnam("dialout")) {
        ASSERT_EQ(::chown(device_.c_str(), 0, dialout->gr_gid), 0);
        group_ = "dialout";
      }
      ASSERT_EQ(::chmod(device_.c_str(), 0660), 0);
    } else {
      ASSERT_EQ(::chmod(device_.c_str(), 0060), 0);
      group_ = ::getgrgid(::getegid())->gr_name;
    }
    owner_ = std::string(::getpwuid(::geteuid())->pw_name) + ":" + group_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string device_;
  std::string group_;
  std::string owner_;  // "user:group" of the device
};

TEST_F(PortPermissionTest, HintOnlyForPermissionFailuresWithTheDevicesGroup) {
  EXPECT_EQ(PermissionHint({EACCES, device_}), Hint(device_, group_));
  EXPECT_EQ(PermissionHint({EPERM, device_}), Hint(device_, group_));
  // A device that vanished meanwhile: the group the ports usually have.
  EXPECT_EQ(PermissionHint({EACCES, "/dev/gone"}), Hint("/dev/gone", "dialout"));
  for (int code : {0, EBUSY, ENOENT, ENOTTY, EIO}) {
    EXPECT_EQ(PermissionHint({code, device_}), "") << code;
  }
}

TEST_F(PortPermissionTest, NoGroupIsNamedWhenTheGroupHasNoReadWriteAccess) {
  // Only read and write for the group together make joining it worth while.
  struct Case {
    mode_t mode;
    const char* text;
  };
  for (const Case c : {Case{0600, "0600"}, Case{0640, "0640"}, Case{0620, "0620"}, Case{0000, "0000"}}) {
    ASSERT_EQ(::chmod(device_.c_str(), c.mode), 0);
    EXPECT_EQ(PermissionHint({EACCES, device_}), NoGroupAccessHint(device_, owner_, c.text)) << c.text;
  }
  ASSERT_EQ(::chmod(device_.c_str(), 0660), 0);
  EXPECT_EQ(PermissionHint({EACCES, device_}), Hint(device_, group_));
}

TEST_F(PortPermissionTest, SerialPortJobNamesTheCauseAfterItsLine) {
  const Strings lines = RunUnprivileged([this] {
    test::RecordingFront front;
    front.path = std::string(CORVAX_SOURCE_DIR) + "/samples/demo.hex";
    front.info = ClassifyFirmware(front.path).info;
    front.port = device_;
    static_cast<void>(RunSerialPortJob(front.Session(), DefaultJobDevices()));
    return front.lines;
  });
  const Strings expected = {"",
                            "trying on " + device_,
                            "Com port doesn't exist or accupied by another application",
                            Hint(device_, group_),
                            "Failed to upload new firmware",
                            "If device is blinking reset it and try again"};
  EXPECT_EQ(lines, expected);
}

TEST_F(PortPermissionTest, UsbJobNamesTheCauseAfterItsLine) {
  const test::ScopedEnv ports("CORVAX_USB_PORTS", device_);
  const Strings lines = RunUnprivileged([] {
    test::RecordingFront front;
    front.cx3 = true;
    front.path = std::string(CORVAX_SOURCE_DIR) + "/samples/demo.cx3";
    front.info = ClassifyFirmware(front.path).info;
    static_cast<void>(RunUsbJob(front.Session(), DefaultJobDevices()));
    return front.lines;
  });
  const Strings expected = {"trying USB port 0",
                            "cannot open USB port. It might be occupied by another program like terminal.",
                            Hint(device_, group_), "corvax not found"};
  EXPECT_EQ(lines, expected);
}

TEST_F(PortPermissionTest, UsbJobOnANodeMadeWithoutUdevPointsAtTheRule) {
  ASSERT_EQ(::chmod(device_.c_str(), 0600), 0);
  const test::ScopedEnv ports("CORVAX_USB_PORTS", device_);
  const Strings lines = RunUnprivileged([] {
    test::RecordingFront front;
    front.cx3 = true;
    front.path = std::string(CORVAX_SOURCE_DIR) + "/samples/demo.cx3";
    front.info = ClassifyFirmware(front.path).info;
    static_cast<void>(RunUsbJob(front.Session(), DefaultJobDevices()));
    return front.lines;
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], NoGroupAccessHint(device_, owner_, "0600"));
  EXPECT_EQ(lines[2].find("add your user"), std::string::npos);
}

}  // namespace
}  // namespace corvax
