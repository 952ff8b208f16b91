// The USB path of the upload job with a recording front end and scripted bridges.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cx3/usb_loader.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "support/cx3_builder.hpp"
#include "support/fake_usb_port.hpp"
#include "support/recording_front.hpp"

namespace corvax {
namespace {

using test::Bytes;
using test::FakeCx3Logger;
using test::FakeUsbBus;
using Strings = std::vector<std::string>;

// Every job in this file takes the CX3 path.
struct FakeFront : test::RecordingFront {
  FakeFront() { cx3 = true; }
};

// Version, device code and expected checksum of the built image. The fake logger is set to match,
// so a default rig succeeds.
constexpr std::uint16_t kImageVersion = 0x0216;
constexpr std::uint8_t kImageDevice = 5;
constexpr std::uint16_t kImageExpected = 0x5AA5;

// A 1000-byte image on disk, a front end pointing at it and one bridge with a matching logger.
struct JobRig {
  test::Cx3TempDir dir;
  test::Cx3Image spec;
  Bytes file;
  FakeFront front;
  FakeUsbBus bus;
  // Points at the logger owned by bus, and stays valid as long as the rig.
  FakeCx3Logger* logger = nullptr;

  JobRig() {
    spec.version = kImageVersion;
    spec.device_code = kImageDevice;
    spec.expected_checksum = kImageExpected;
    // A serial already sits in the slot. A job that writes none leaves these bytes, and one that
    // writes a serial replaces them.
    spec.serial = 0x01020304;
    file = test::BuildCx3(spec);
    front.path = dir.Write("job.cx3", file).string();
    // The file is classified as it would be on selection, before the logger is attached;
    // front.info then describes the selected file.
    Select();
    logger = &bus.Attach<FakeCx3Logger>();
    // A reported version of 0xFFFF passes the version check with no log line, as VersionRules
    // shows.
    logger->info = test::MakeInfoBlock(kImageDevice, 0xFFFF);
    logger->final_checksum = kImageExpected;
  }
  // What the window does when the operator picks the file.
  void Select() {
    const SelectedFirmware selected = ClassifyFirmware(front.path);
    ASSERT_TRUE(selected.accepted && selected.is_cx3);
    front.info = selected.info;
  }
  int Run() {
    JobDevices devices;
    devices.make_usb_port = [this] { return bus.MakePort(); };
    devices.clock = bus;
    return RunUsbJob(front.Session(), devices);
  }
  [[nodiscard]] Bytes StoredFile() const {
    // The logger stores whole blocks, so only the first file.size() bytes are compared. min guards
    // against a shorter transfer.
    const auto stored = static_cast<std::ptrdiff_t>(std::min(logger->stored.size(), file.size()));
    return Bytes(logger->stored.begin(), logger->stored.begin() + stored);
  }
  // True once at least one block was sent, whether or not it was accepted.
  [[nodiscard]] bool BlocksSent() const { return logger->block_attempts > 0; }
};

const Strings kSuccessLines = {"trying USB port 0", "device found", "uploading...", "comparing ...",
                               "upload succeeded"};

TEST(UsbJob, SuccessPutsTheSerialNumberIntoTheSentImage) {
  JobRig rig;
  rig.front.mode = SerialMode::Manual;
  rig.front.serial = 0x12345678;
  EXPECT_EQ(rig.Run(), 0);
  Strings lines = kSuccessLines;
  lines.emplace_back("Serial number 12345678 written");
  EXPECT_EQ(rig.front.lines, lines);
  // One progress range, 0 to the file size of 1000.
  EXPECT_EQ(rig.front.ranges, (std::vector<std::pair<int, int>>{{0, 1000}}));
  // 1000 bytes go out in 512-byte blocks: positions 0 and 512, then 1024 after the second block,
  // at the block end rather than 1000.
  EXPECT_EQ(rig.front.positions, (std::vector<int>{0, 512, 1024}));

  Bytes expected = rig.file;
  const std::uint32_t slot = test::LayoutOf(rig.spec).serial_slot;
  // 0x12345678 is stored lowest byte first: 78 56 34 12.
  expected[slot] = 0x78;
  expected[slot + 1] = 0x56;
  expected[slot + 2] = 0x34;
  expected[slot + 3] = 0x12;
  EXPECT_EQ(rig.StoredFile(), expected);
  // One listing, and the single port opened and closed once.
  EXPECT_EQ(rig.bus.events, (Strings{"list", "open 0", "close 0"}));
  EXPECT_EQ(test::ReadBytes(rig.front.path), rig.file);  // the file itself is never patched
}

TEST(UsbJob, SlotIsUntouchedWhenNoNumberIsWanted) {
  struct Case {
    SerialMode mode;
    bool db;
  };
  // None mode, even with the database available, and Database mode with db false both leave the
  // built serial untouched.
  for (const Case c : {Case{SerialMode::None, true}, Case{SerialMode::Database, false}}) {
    JobRig rig;
    rig.front.mode = c.mode;
    rig.front.db = c.db;
    rig.front.serial = 0x12345678;
    EXPECT_EQ(rig.Run(), 0);
    EXPECT_EQ(rig.StoredFile(), rig.file);
    EXPECT_EQ(rig.front.lines.back(), "Serial number not set");
  }
}

TEST(UsbJob, VersionRules) {
  struct Case {
    std::uint16_t on_device;
    bool downgrade;
    int result;
    const char* version_line;  // nullptr: none
  };
  // 0xFFFF passes silently and 0x0215 is older than the image, so both go on. Equal or newer is
  // refused unless downgrade is set, in which case the line is logged and the job continues.
  // 0xFFFE is compared as a real version and printed in lower case.
  const Case cases[] = {
      {0xFFFF, false, 0, nullptr},
      {0x0215, false, 0, nullptr},
      {0x0216, false, 1, "software version on device 02.16 is same or newer"},
      {0x0300, false, 1, "software version on device 03.00 is same or newer"},
      {0x0216, true, 0, "software version on device 02.16 is same or newer"},
      {0xFFFE, true, 0, "software version on device ff.fe is same or newer"},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.logger->info = test::MakeInfoBlock(kImageDevice, c.on_device);
    rig.front.downgrade = c.downgrade;
    EXPECT_EQ(rig.Run(), c.result) << std::hex << c.on_device;
    Strings expected = {"trying USB port 0", "device found"};
    if (c.version_line) expected.emplace_back(c.version_line);
    if (c.result == 0) {
      // Plus 2 skips the two lines already in expected.
      expected.insert(expected.end(), kSuccessLines.begin() + 2, kSuccessLines.end());
      expected.emplace_back("Serial number not set");
    }
    EXPECT_EQ(rig.front.lines, expected) << std::hex << c.on_device;
    // Blocks go out exactly when the job succeeds.
    EXPECT_EQ(rig.BlocksSent(), c.result == 0);
    // The port is closed on every path, including refusals.
    EXPECT_EQ(rig.bus.events.back(), "close 0");
  }
}

TEST(UsbJob, FailuresEndTheJobWithTheirLineAndCloseTheDevice) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> setup;
    Strings tail;  // the last lines of the log
    bool transfer;
  };
  // Each case breaks one step of the job: the device check, contact, the information block, the
  // blocks, or the final checksum. transfer marks the cases that got as far as sending blocks.
  const Case cases[] = {
      {"another device code",
       [](JobRig& r) { r.logger->info = test::MakeInfoBlock(6, 0xFFFF); },
       {"device found", "this software is not compatible with device"},
       false},
      {"device code above eight bits",
       [](JobRig& r) {
         // 0x105 does not fit in eight bits, yet its low byte equals the logger's code 5. The
         // expected refusal shows the full value is compared.
         r.spec.device_code = 0x105;
         r.file = test::BuildCx3(r.spec);
         test::WriteBytes(r.front.path, r.file);
         // Reselect so that front.info describes the rewritten file.
         r.Select();
       },
       {"device found", "this software is not compatible with device"},
       false},
      {"no logger behind the bridge",
       [](JobRig& r) { r.logger->answer_wake = false; },
       {"no device found ('b')", "corvax not found"},
       false},
      {"information block refused",
       [](JobRig& r) { r.logger->info_length = 10; },
       {"wrong info block received", "cannot read device information"},
       false},
      {"blocks refused", [](JobRig& r) { r.logger->refuse_attempts = 100; }, {"uploading...", "upload failed"}, true},
      {"wrong final checksum",
       [](JobRig& r) { r.logger->final_checksum = kImageExpected ^ 1; },
       {"comparing ...", "not compared; upload fialed"},
       true},
      {"no final checksum",
       [](JobRig& r) { r.logger->checksum_answer = Bytes{}; },
       {"comparing ...", "wrong crc block received", "not compared; upload fialed"},
       true},
  };
  for (const auto& c : cases) {
    JobRig rig;
    c.setup(rig);
    EXPECT_EQ(rig.Run(), 1) << c.name;
    // Make sure there are enough lines before taking the tail.
    ASSERT_GE(rig.front.lines.size(), c.tail.size()) << c.name;
    EXPECT_EQ(Strings(rig.front.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), rig.front.lines.end()),
              c.tail)
        << c.name;
    EXPECT_EQ(rig.BlocksSent(), c.transfer) << c.name;
    // What decides whether a claimed number may be released: only a job that sent no block.
    EXPECT_EQ(rig.front.logger_written, c.transfer) << c.name;
    EXPECT_EQ(rig.bus.events.back(), "close 0") << c.name;
  }
}

TEST(UsbJob, NoBridgeAtAll) {
  test::Cx3TempDir dir;
  FakeFront front;
  // A default image; its version and device code play no part here.
  front.path = dir.Write("x.cx3", test::BuildCx3({})).string();
  front.info = ClassifyFirmware(front.path).info;
  FakeUsbBus bus;
  JobDevices devices;
  // A bus with nothing attached, so no port is found.
  devices.make_usb_port = [&bus] { return bus.MakePort(); };
  devices.clock = bus;
  EXPECT_EQ(RunUsbJob(front.Session(), devices), 1);
  EXPECT_EQ(front.lines, Strings{"corvax not found"});
}

TEST(UsbJob, FileGoneOrBrokenBeforeTheJob) {
  {
    JobRig rig;  // deleted after selection
    // After the file is deleted, the job fails on opening it and never touches the bus.
    std::filesystem::remove(rig.front.path);
    EXPECT_EQ(rig.Run(), 1);
    EXPECT_EQ(rig.front.lines, Strings{"Cannot open " + rig.front.path});
    EXPECT_TRUE(rig.front.ranges.empty());
    EXPECT_TRUE(rig.bus.events.empty());  // no device listed, opened or closed
  }
  {
    JobRig rig;  // changed on disk after selection: the job asks for it to be selected again
    Bytes broken = rig.file;
    // Flipping one byte keeps the size but changes the content, and the job then asks for the file
    // to be selected again.
    broken[100] ^= 0xFF;
    test::WriteBytes(rig.front.path, broken);
    EXPECT_EQ(rig.Run(), 1);
    EXPECT_EQ(rig.front.lines, Strings{std::string(kTextFileChanged)});
    EXPECT_TRUE(rig.bus.events.empty());
  }
}

TEST(UsbJob, FileReplacedAfterSelectionIsNotSent) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> change;
  };
  // Changes in content, modification time or size, or a file that was never classified, all stop
  // the job before any device is listed.
  const Case cases[] = {
      // Another valid image of the same size: only its content tells it apart.
      {"same size and time, other content",
       [](JobRig& r) {
         const auto time = std::filesystem::last_write_time(r.front.path);
         test::Cx3Image other = r.spec;
         other.serial = 0x0BADCAFE;
         test::WriteBytes(r.front.path, test::BuildCx3(other));
         // The old modification time is restored so only the content differs.
         std::filesystem::last_write_time(r.front.path, time);
       }},
      {"same bytes, newer time",
       [](JobRig& r) {
         std::filesystem::last_write_time(r.front.path,
                                          std::filesystem::last_write_time(r.front.path) + std::chrono::seconds(2));
       }},
      {"longer",
       [](JobRig& r) {
         test::Cx3Image other = r.spec;
         other.size = 1500;
         test::WriteBytes(r.front.path, test::BuildCx3(other));
       }},
      {"never selected", [](JobRig& r) { r.front.info = {}; }},
  };
  for (const auto& c : cases) {
    JobRig rig;
    c.change(rig);
    EXPECT_EQ(rig.Run(), 1) << c.name;
    EXPECT_EQ(rig.front.lines, Strings{std::string(kTextFileChanged)}) << c.name;
    EXPECT_TRUE(rig.bus.events.empty()) << c.name;
    EXPECT_TRUE(rig.front.ranges.empty()) << c.name;
  }
}

// A front that runs `during` once, at the first progress report of the transfer.
struct ChangingFront : FakeFront {
  std::function<void()> during;
  void SetProgressPos(int pos) override {
    FakeFront::SetProgressPos(pos);
    // std::exchange empties during before calling it, so it runs only once and front.during is
    // empty afterwards.
    if (pos > 0 && during) std::exchange(during, nullptr)();
  }
};

TEST(UsbJob, FileRewrittenDuringTheTransferChangesNothingSent) {
  test::Cx3TempDir dir;
  test::Cx3Image spec;
  spec.size = 2000;
  spec.device_code = kImageDevice;
  spec.expected_checksum = kImageExpected;
  const Bytes file = test::BuildCx3(spec);
  ChangingFront front;
  front.path = dir.Write("job.cx3", file).string();
  front.info = ClassifyFirmware(front.path).info;
  front.during = [&] {
    test::Cx3Image other = spec;
    // A different seed gives content of the same size but different bytes.
    other.content_seed = 99;
    test::WriteBytes(front.path, test::BuildCx3(other));
  };
  FakeUsbBus bus;
  FakeCx3Logger& logger = bus.Attach<FakeCx3Logger>();
  logger.info = test::MakeInfoBlock(kImageDevice, 0xFFFF);
  logger.final_checksum = kImageExpected;
  JobDevices devices;
  devices.make_usb_port = [&bus] { return bus.MakePort(); };
  devices.clock = bus;
  EXPECT_EQ(RunUsbJob(front.Session(), devices), 0);
  EXPECT_FALSE(front.during);  // the file was rewritten during the transfer
  ASSERT_GE(logger.stored.size(), file.size());
  // The stored bytes equal the original, so the rewrite during the transfer reached nothing that
  // was sent.
  EXPECT_EQ(Bytes(logger.stored.begin(), logger.stored.begin() + static_cast<std::ptrdiff_t>(file.size())), file);
}

}  // namespace
}  // namespace corvax
