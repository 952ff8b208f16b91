// corvax_cli as an operator runs it: exit statuses, the info and dump outputs, and whole uploads
// against the simulated logger (typed number, factory mode with the SQLite database).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";
const std::string kHexSample = CORVAX_SOURCE_DIR "/samples/demo.hex";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs corvax_cli with the arguments (shell-quoted by the caller), capturing both streams.
CliRun Cli(const std::string& args, const fs::path& dir) {
  const fs::path err_file = dir / "stderr.txt";
  const std::string cmd = std::string(CORVAX_CLI_PATH) + " " + args + " 2>" + err_file.string();
  CliRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err_file);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvax_cli_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Upload records go to a journal of the test's own, not the user's.
    state_ = std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", (dir_ / "state").string());
  }
  void TearDown() override {
    state_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<test::ScopedEnv> state_;
};

TEST_F(CliTest, InfoJsonDescribesBothKinds) {
  const CliRun cx3 = Cli("info --json " + kCx3Sample, dir_);
  ASSERT_EQ(cx3.status, 0) << cx3.err;
  for (const char* field : {"\"kind\": \"cx3\"", "\"version\": \"02.16\"", "\"version_word\": 534",
                            "\"device_code\": 5", "\"device_code_text\": \"05\"",
                            "\"device_id\": \"CX3 demo logger\"", "\"file_size\": 4000", "\"file_time\": \""}) {
    EXPECT_NE(cx3.out.find(field), std::string::npos) << field << " in " << cx3.out;
  }
  EXPECT_EQ(cx3.out.find("last_address"), std::string::npos);

  const CliRun hex = Cli("info --json " + kHexSample, dir_);
  ASSERT_EQ(hex.status, 0) << hex.err;
  for (const char* field : {"\"kind\": \"hex\"", "\"device_code_text\": \"02\"", "\"info_address\": 256",
                            "\"serial_slot_address\": 320", "\"last_address\": 4095"}) {
    EXPECT_NE(hex.out.find(field), std::string::npos) << field << " in " << hex.out;
  }
}

TEST_F(CliTest, RefusedFilesExitWithTwoAndTheMessage) {
  const fs::path text = dir_ / "notes.txt";
  std::ofstream(text) << "not a firmware image\n";
  const fs::path fifo = dir_ / "pipe.hex";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {text, dir_ / "missing.cx3", fs::path("/dev/zero"), fifo, dir_}) {
    const CliRun plain = Cli("info " + path.string(), dir_);
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, "Cannot open " + path.string() + "\n");
    const CliRun json = Cli("info --json " + path.string(), dir_);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"kind\": \"refused\", \"message\": \"Cannot open " + path.string() + "\"}\n");
    EXPECT_EQ(Cli("dump " + path.string() + " --out " + (dir_ / "o").string(), dir_).status, 2);
    EXPECT_EQ(Cli("upload " + path.string(), dir_).status, 2);
  }
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --serial 123456789", dir_).status, 2);
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --serial 12G4", dir_).status, 2);
  EXPECT_EQ(Cli("frobnicate", dir_).status, 2);
}

TEST_F(CliTest, HexDumpIsTheFileWithTheNumberInItsSlot) {
  const fs::path out = dir_ / "wire.txt";
  const CliRun r = Cli("dump " + kHexSample + " --serial 12345678 --out " + out.string(), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> file = Lines(ReadFile(kHexSample));
  const std::vector<std::string> wire = Lines(ReadFile(out));
  ASSERT_EQ(wire.size(), file.size());
  int differing = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (wire[i] == file[i]) continue;
    ++differing;
    // The slot record (address 0x0140) carries 0x12345678 little-endian, with its checksum redone.
    EXPECT_EQ(wire[i].substr(0, 9), ":10014000");
    EXPECT_EQ(wire[i].substr(9, 8), "78563412");
    EXPECT_EQ(wire[i].substr(17, 24), file[i].substr(17, 24));
    unsigned sum = 0;
    for (std::size_t k = 1; k + 1 < wire[i].size(); k += 2) sum += std::stoul(wire[i].substr(k, 2), nullptr, 16);
    EXPECT_EQ(sum & 0xFF, 0u) << wire[i];
  }
  EXPECT_EQ(differing, 1);
}

TEST_F(CliTest, Cx3DumpIsPaddedToWholeBlocksWithTheNumberInItsSlot) {
  const fs::path out = dir_ / "image.bin";
  const CliRun r = Cli("dump " + kCx3Sample + " --serial 0000abcd --out " + out.string(), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = ReadFile(kCx3Sample);
  const std::string sent = ReadFile(out);
  ASSERT_EQ(sent.size(), 4096u);
  EXPECT_EQ(sent.substr(0, 0x140), file.substr(0, 0x140));
  EXPECT_EQ(sent.substr(0x140, 4), std::string("\xCD\xAB\x00\x00", 4));
  EXPECT_EQ(sent.substr(0x144, file.size() - 0x144), file.substr(0x144));

  const CliRun untouched = Cli("dump " + kCx3Sample + " --out " + out.string(), dir_);
  ASSERT_EQ(untouched.status, 0);
  EXPECT_EQ(ReadFile(out).substr(0, file.size()), file);
}

TEST_F(CliTest, UploadsWithATypedNumberToTheSimulatedLogger) {
  test::SimProcess sim({"--gen", "cx3"});
  const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.string());
  const CliRun r = Cli("upload " + kCx3Sample + " --serial 1a2b", dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  for (const char* line : {"trying USB port 0", "device found", "uploading...", "comparing ...", "upload succeeded"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << r.out;
  }
  const std::vector<std::uint8_t> image = sim.Image();
  ASSERT_GE(image.size(), 0x144u);
  EXPECT_EQ(image[0x140], 0x2B);
  EXPECT_EQ(image[0x141], 0x1A);
  EXPECT_EQ(image[0x142], 0x00);
}

TEST_F(CliTest, FactoryModeDrawsRecordsAndNeverUploadsWithoutANumber) {
  const fs::path db = dir_ / "serials.db";
  std::ofstream(db).close();
  std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << db.string() << "\n";
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.string());

  {
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::uint8_t> image = sim.Image();
    ASSERT_GE(image.size(), 0x144u);
    EXPECT_EQ(image[0x140], 101);  // the first number of an empty database
  }
  {
    // No bridge: the job fails and the number drawn for it is not recorded.
    const test::ScopedEnv ports("CORVAX_USB_PORTS", "");
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("corvax not found"), std::string::npos) << r.out;
  }

  {
    // The database is gone: nothing is uploaded without a number.
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << (dir_ / "gone.db").string() << "\n";
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Cannot open serial keys database"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Wrong serial number"), std::string::npos) << r.err;
    EXPECT_TRUE(sim.Image().empty());
  }

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<long long> recorded;
  sqlite3_exec(
      handle, "select f_ser_num from ser_num order by rowid",
      [](void* v, int, char** cols, char**) {
        static_cast<std::vector<long long>*>(v)->push_back(std::stoll(cols[0]));
        return 0;
      },
      &recorded, nullptr);
  sqlite3_close(handle);
  EXPECT_EQ(recorded, (std::vector<long long>{101}));
}

}  // namespace
}  // namespace corvax
