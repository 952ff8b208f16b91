// The settings lookup and its messages as an operator meets them through corvax_cli, and the
// programs' --version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/version.hpp"
#include "support/cli_run.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

// Path of the sample image the upload cases pass to corvax_cli; it is built by pasting
// CORVAX_SOURCE_DIR in front of a literal, so that macro must expand to a string literal.
const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";

using test::CliRun;

// Runs command (shell syntax) in folder cwd with a time limit, capturing both streams.
CliRun Shell(const std::string& command, const fs::path& cwd, const fs::path& scratch) {
  // RunShell takes the scratch folder before the current folder, the reverse of this wrapper's
  // parameter order.
  return test::RunShell(command, scratch, cwd);
}

// Each test gets its own fresh temporary folder with an empty conf subfolder, and the folder is
// removed afterwards, so no test sees another's settings files.
class SettingsCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the array must be writable and is read
    // back only after the call succeeds.
    char pattern[] = "/tmp/corvax_settings_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "conf");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary folder serves as both the current folder and the scratch folder, so any relative
  // path the program uses resolves inside it.
  CliRun Cli(const std::string& args) { return Shell(std::string(CORVAX_CLI_PATH) + " " + args, dir_, dir_); }

  fs::path dir_;
};

// The label is checked on its own first, so a changed label fails here rather than as two
// mismatching program outputs.
TEST_F(SettingsCliTest, VersionOfEveryProgramIsTheAboutBoxVersion) {
  EXPECT_EQ(std::string(kVersionLabel), "02.14 255B");
  const CliRun cli = Cli("--version");
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.out, "corvax_cli 02.14 255B\n");
  const CliRun sim = Shell(std::string(CORVAX_SIM_PATH) + " --version", dir_, dir_);
  EXPECT_EQ(sim.status, 0);
  EXPECT_EQ(sim.out, "corvax_sim 02.14 255B\n");
}

TEST_F(SettingsCliTest, FactoryModeWithoutUsableSettingsNamesThePathAndUploadsNothing) {
  const std::string conf = (dir_ / "conf").string();
  // The FIFO is made once, before the loop, and only the last case links to it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // All cases share one conf folder and run in order, each building on what the earlier ones left:
  // the file from "no key" stays until "fifo" replaces it with a symlink.
  const struct {
    const char* name;
    std::string config_dir;
    std::function<void()> setup;
    std::string expected;
  } cases[] = {
      {"missing folder", conf + "/gone", [] {},
       "settings folder \"" + conf + "/gone\" (CORVAX_CONFIG_DIR) does not exist"},
      {"no file", conf, [] {}, "settings file \"" + conf + "/cx_firm.ini\" not found"},
      {"no key", conf, [&] { std::ofstream(conf + "/cx_firm.ini") << "[database]\n"; },
       "no [database] filename in \"" + conf + "/cx_firm.ini\""},
      // A FIFO would block a reader until some writer came along.
      {"fifo", conf,
       [&] {
         // The file from the previous case is removed first, because create_symlink fails when the
         // name already exists.
         fs::remove(conf + "/cx_firm.ini");
         fs::create_symlink(dir_ / "fifo", conf + "/cx_firm.ini");
       },
       "settings file \"" + conf + "/cx_firm.ini\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Both variables are set only for the loop body, so each case starts from its own
    // CORVAX_CONFIG_DIR.
    const test::ScopedEnv env("CORVAX_CONFIG_DIR", c.config_dir);
    const test::ScopedEnv ports("CORVAX_USB_PORTS", "");
    const CliRun r = Cli("upload --master " + kCx3Sample);
    // With --master, unusable settings end the run with status 2, not the status 1 seen below when
    // no bridge is found.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Cannot open serial keys database \n" + c.expected + "\n"), std::string::npos) << r.err;
    // The store said why; no "Wrong serial number" follows it.
    EXPECT_EQ(r.err.find("Wrong serial number"), std::string::npos) << r.err;
  }
}

TEST_F(SettingsCliTest, MissingConfigFolderIsReportedOutsideFactoryModeToo) {
  const test::ScopedEnv env("CORVAX_CONFIG_DIR", (dir_ / "gone").string());
  const test::ScopedEnv ports("CORVAX_USB_PORTS", "");
  const CliRun r = Cli("upload " + kCx3Sample);
  EXPECT_EQ(r.status, 1);  // no bridge
  EXPECT_NE(r.err.find("settings folder \"" + (dir_ / "gone").string() + "\" (CORVAX_CONFIG_DIR) does not exist"),
            std::string::npos)
      << r.err;
}

// There are two serials.db files; the relative filename must resolve beside the settings file,
// which the test shows by the conf copy growing from zero bytes while the current folder's copy
// stays empty.
TEST_F(SettingsCliTest, RelativeDatabaseIsBesideTheSettingsFileWhateverTheCurrentFolder) {
  std::ofstream(dir_ / "conf/serials.db").close();
  std::ofstream(dir_ / "conf/cx_firm.ini") << "[database]\nfilename=serials.db\n";
  std::ofstream(dir_ / "serials.db").close();  // the current folder's must stay untouched
  // A simulated cx3 logger supplies the port named in CORVAX_USB_PORTS, so the upload can succeed
  // and write to the database.
  test::SimProcess sim({"--gen", "cx3"});
  const test::ScopedEnv env("CORVAX_CONFIG_DIR", (dir_ / "conf").string());
  const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  const CliRun r = Cli("upload --master " + kCx3Sample);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(fs::file_size(dir_ / "conf/serials.db"), 0u);
  EXPECT_EQ(fs::file_size(dir_ / "serials.db"), 0u);
}

}  // namespace
}  // namespace corvax
