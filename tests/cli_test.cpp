// corvax_cli as an operator runs it: exit statuses, the info and dump outputs, and whole uploads
// against the simulated logger (typed number, factory mode with the SQLite database).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

#include "support/cli_run.hpp"
#include "support/fake_serial_link.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"
#include "support/text_lines.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

// Both samples are read from the source tree; tests that must change a file copy it into the
// scratch folder first.
const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";
const std::string kHexSample = CORVAX_SOURCE_DIR "/samples/demo.hex";

using test::CliRun;

// Runs corvax_cli with the arguments (shell-quoted by the caller), capturing both streams.
CliRun Cli(const std::string& args, const fs::path& dir) { return test::RunCli(args, dir); }

// Reads the whole file as raw bytes. If the file cannot be opened, the result is empty, since the
// stream's iterator is already at its end.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the state folder is set for every test; tests that read a settings file or a database also
// set the settings folder.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Upload records go to a journal of the test's own, not the user's.
    state_ = std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", (dir_ / "state").string());
  }
  void TearDown() override { state_.reset(); }
  const test::ScratchDir scratch_{"corvax_cli_test"};
  // The reference into `scratch_` relies on `scratch_` being declared first.
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<test::ScopedEnv> state_;
};

// 534 is 0x0216, so its high and low bytes shown in hex give "02.16". The device code 5 appears as
// "05". A `.cx3` file has no `last_address`.
TEST_F(CliTest, InfoJsonDescribesBothKinds) {
  const CliRun cx3 = Cli("info --json " + kCx3Sample, dir_);
  ASSERT_EQ(cx3.status, 0) << cx3.err;
  for (const char* field : {"\"kind\": \"cx3\"", "\"version\": \"02.16\"", "\"version_word\": 534",
                            "\"device_code\": 5", "\"device_code_text\": \"05\"", "\"device_id\": \"CX3 demo logger\"",
                            "\"file_size\": 4000", "\"file_time\": \""}) {
    EXPECT_NE(cx3.out.find(field), std::string::npos) << field << " in " << cx3.out;
  }
  EXPECT_EQ(cx3.out.find("last_address"), std::string::npos);

  const CliRun hex = Cli("info --json " + kHexSample, dir_);
  ASSERT_EQ(hex.status, 0) << hex.err;
  // The HEX sample's addresses come out in decimal: 256 is 0x100, 320 is 0x140 (the slot the dump
  // tests write), and 4095 is 0xFFF.
  for (const char* field : {"\"kind\": \"hex\"", "\"device_code_text\": \"02\"", "\"info_address\": 256",
                            "\"serial_slot_address\": 320", "\"last_address\": 4095"}) {
    EXPECT_NE(hex.out.find(field), std::string::npos) << field << " in " << hex.out;
  }
}

// Each path is refused, and stderr holds exactly the one "Cannot open" line. The paths are a text
// file, a missing file, a character device, a named pipe (opening it for reading would wait for a
// writer, so it must be refused without being read) and a folder.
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
  // Nine digits, a non-hex digit, and an unknown command are also refusals.
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --serial 123456789", dir_).status, 2);
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --serial 12G4", dir_).status, 2);
  EXPECT_EQ(Cli("frobnicate", dir_).status, 2);
}

// A refused number reads the same whichever path refused it: the command line's own checks and
// the check the window's Start button runs share one sink and one text.
TEST_F(CliTest, RefusedNumbersSayTheSameOnEveryPath) {
  // No bridge is listed, so no case can reach a logger.
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.string());
  const test::ScopedEnv ports("CORVAX_USB_PORTS", "");
  const std::string out = " --out " + (dir_ / "o").string();
  // Nine digits, a non-hex digit, zero, a `0x` prefix and a leading space (quoted so the shell
  // passes it) are each refused. Whatever the command, stderr holds only "Wrong serial number".
  for (const std::string& args :
       std::vector<std::string>{"upload " + kCx3Sample + " --serial 123456789",  // longer than the field
                                "upload " + kCx3Sample + " --serial 12G4",       // the window's check
                                "upload " + kCx3Sample + " --serial 0", "dump " + kHexSample + " --serial 12G4" + out,
                                "dump " + kHexSample + " --serial 0x12" + out, "serials --release 0",
                                "serials --release 0x12", "serials --release \" 12\""}) {
    SCOPED_TRACE(args);
    const CliRun r = Cli(args, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Wrong serial number\n");
  }
}

TEST_F(CliTest, HexDumpIsTheFileWithTheNumberInItsSlot) {
  const fs::path out = dir_ / "wire.txt";
  // The output file is written in HEX form, record for record like the input.
  const CliRun r = Cli("dump " + kHexSample + " --serial 12345678 --out " + out.string(), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> file = test::SplitLines(ReadFile(kHexSample));
  const std::vector<std::string> wire = test::SplitLines(ReadFile(out));
  // The dump keeps the input's record layout, so the lines can be compared one by one.
  ASSERT_EQ(wire.size(), file.size());
  int differing = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (wire[i] == file[i]) continue;
    ++differing;
    // The slot record (address 0x0140) carries 0x12345678 little-endian, with its checksum redone.
    EXPECT_EQ(wire[i].substr(0, 9), ":10014000");
    // The first four data bytes hold 0x12345678 with the lowest byte first.
    EXPECT_EQ(wire[i].substr(9, 8), "78563412");
    // The other 12 data bytes (24 hex digits) are unchanged.
    EXPECT_EQ(wire[i].substr(17, 24), file[i].substr(17, 24));
    unsigned long sum = 0;
    // Adds every byte from the count through the checksum, two hex digits at a time. In a valid
    // Intel HEX record the total is 0 modulo 256.
    for (std::size_t k = 1; k + 1 < wire[i].size(); k += 2) sum += std::stoul(wire[i].substr(k, 2), nullptr, 16);
    EXPECT_EQ(sum & 0xFF, 0u) << wire[i];
  }
  // Exactly one record changed: the slot's.
  EXPECT_EQ(differing, 1);
}

TEST_F(CliTest, Cx3DumpIsPaddedToWholeBlocksWithTheNumberInItsSlot) {
  const fs::path out = dir_ / "image.bin";
  const CliRun r = Cli("dump " + kCx3Sample + " --serial 0000abcd --out " + out.string(), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = ReadFile(kCx3Sample);
  const std::string sent = ReadFile(out);
  // The 4000-byte sample, padded, comes to 4096 bytes.
  ASSERT_EQ(sent.size(), 4096u);
  EXPECT_EQ(sent.substr(0, 0x140), file.substr(0, 0x140));
  // 0x0000ABCD, lowest byte first; the typed leading zeros and lower case are accepted.
  EXPECT_EQ(sent.substr(0x140, 4), std::string("\xCD\xAB\x00\x00", 4));
  // Everything after the slot, up to the file's own size, is unchanged; the padding bytes are not
  // checked.
  EXPECT_EQ(sent.substr(0x144, file.size() - 0x144), file.substr(0x144));

  // Without `--serial` the slot keeps the file's own bytes.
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
  const std::vector<std::string> lines = test::SplitLines(r.out);
  // Each of these must appear as a whole line of the output.
  for (const char* line : {"trying USB port 0", "device found", "uploading...", "comparing ...", "upload succeeded"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << r.out;
  }
  const std::vector<std::uint8_t> image = sim.Image();
  ASSERT_GE(image.size(), 0x144u);
  // 0x1A2B, lowest byte first, from offset 0x140.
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
    // Status 1 is a failed job, not a refusal.
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("corvax not found"), std::string::npos) << r.out;
  }

  {
    // The database is gone: nothing is uploaded without a number.
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    // The settings file is rewritten to name a database that does not exist.
    std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << (dir_ / "gone.db").string() << "\n";
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    // Status 2: the run is refused before any upload.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Cannot open serial keys database"), std::string::npos) << r.err;
    // The store said why; no "Wrong serial number" follows it.
    EXPECT_EQ(r.err.find("Wrong serial number"), std::string::npos) << r.err;
    EXPECT_TRUE(sim.Image().empty());
  }

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<long long> recorded;
  // Rows are read in insert order.
  sqlite3_exec(
      handle, "select f_ser_num from ser_num order by rowid",
      [](void* v, int, char** cols, char**) {
        static_cast<std::vector<long long>*>(v)->push_back(std::stoll(cols[0]));
        return 0;
      },
      &recorded, nullptr);
  sqlite3_close(handle);
  // Only the first run's number was recorded; the number drawn in the run without a bridge was
  // not.
  EXPECT_EQ(recorded, (std::vector<long long>{101}));
}

// Small HEX images (8 records of 64 bytes and the end record; slot record at 0x180) and each fault
// that must keep a file from any logger.
struct HexFixture {
  const char* name;
  std::string text;
  bool accepted;
};

std::vector<HexFixture> HexFixtures() {
  const test::TestImage image;  // 0x216, device code 2, slot at 0x180
  const std::string good = test::HexText(image.Bytes(), 64);
  const auto bytes = image.Bytes();
  // The record at 0x180 that holds the slot: 64 bytes, ending at 0x1C0.
  const std::string slot_line = test::HexLine(0x180, 0, {bytes.begin() + 0x180, bytes.begin() + 0x1C0});
  std::string slot_damaged = good;
  std::string damaged_line = slot_line;
  // Index 9 skips the ':', the count, the address and the type; adding 2*8 lands on the first
  // digit of data byte 8.
  damaged_line[9 + 2 * 8] = '7';  // a byte beside the slot, checksum left as it was
  // Only the slot record is swapped in the text.
  slot_damaged.replace(slot_damaged.find(slot_line), slot_line.size(), damaged_line);
  // Records ended by a carriage return alone.
  std::string cr_only = test::HexText(image.Bytes(), 64, "\r");
  // The cut case keeps everything before the last ':', which drops the end record. The other case
  // adds a data record at 0x200 after the end record.
  return {
      {"good", good, true},
      {"cr_only", cr_only, true},
      {"slot_record_damaged", slot_damaged, false},
      {"cut_before_the_end_record", good.substr(0, good.rfind(':')), false},
      {"record_after_the_end_record", good + test::HexLine(0x200, 0, {1, 2, 3}) + "\n", false},
  };
}

TEST_F(CliTest, HexFixturesOnInfoDumpAndUpload) {
  // The good fixture's dump is the wire every accepted fixture must produce.
  const std::string good_wire = [&] {
    const fs::path path = dir_ / "good.hex";
    std::ofstream(path, std::ios::binary) << HexFixtures().front().text;
    const CliRun r = Cli("dump " + path.string() + " --out " + (dir_ / "good.wire").string(), dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(dir_ / "good.wire");
  }();
  // Eight data records plus the end record.
  ASSERT_EQ(test::SplitLines(good_wire).size(), 9u);
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.string());

  // Each fixture gets its own file, its own output path and a fresh logger, so one fixture's
  // result cannot carry over into the next.
  for (const HexFixture& f : HexFixtures()) {
    const fs::path path = dir_ / (std::string(f.name) + ".hex");
    std::ofstream(path, std::ios::binary) << f.text;
    const fs::path out = dir_ / (std::string(f.name) + ".wire");

    const CliRun info = Cli("info " + path.string(), dir_);
    const CliRun dump = Cli("dump " + path.string() + " --out " + out.string(), dir_);
    test::SimProcess sim({"--gen", "hex"});
    // The logger is named only by `--port`; no bridge list is set.
    const CliRun upload = Cli("upload " + path.string() + " --port " + sim.link_path(), dir_);
    if (f.accepted) {
      EXPECT_EQ(info.status, 0) << f.name << info.err;
      EXPECT_EQ(dump.status, 0) << f.name << dump.err;
      // Line endings in the input do not change the wire.
      EXPECT_EQ(ReadFile(out), good_wire) << f.name;
      EXPECT_EQ(upload.status, 0) << f.name << upload.out;
      // The logger received exactly the dumped records.
      EXPECT_EQ(sim.Records(), test::SplitLines(good_wire)) << f.name;
    } else {
      const std::string refusal = "Cannot open " + path.string() + "\n";
      EXPECT_EQ(info.status, 2) << f.name;
      EXPECT_EQ(info.err, refusal) << f.name;
      EXPECT_EQ(dump.status, 2) << f.name;
      EXPECT_EQ(dump.err, refusal) << f.name;
      // A refused dump creates no output file.
      EXPECT_FALSE(fs::exists(out)) << f.name;
      EXPECT_EQ(upload.status, 2) << f.name;
      EXPECT_EQ(upload.err, refusal) << f.name;
      EXPECT_TRUE(sim.Records().empty()) << f.name;
      // No events means the refused upload never opened the logger.
      EXPECT_TRUE(sim.Events().empty()) << f.name;
    }
  }
}

TEST_F(CliTest, DumpNeverTouchesItsInput) {
  for (const std::string& sample : {kHexSample, kCx3Sample}) {
    // The sample is copied in, so the dump that writes over its own input never touches the source
    // tree.
    const fs::path path = dir_ / fs::path(sample).filename();
    fs::copy_file(sample, path);
    const std::string before = ReadFile(path);
    const fs::path expected_out = dir_ / "expected";
    ASSERT_EQ(Cli("dump " + path.string() + " --out " + expected_out.string(), dir_).status, 0);

    // The same path as input and output: the dump replaces the file whole, once it is complete.
    const CliRun same = Cli("dump " + path.string() + " --out " + path.string(), dir_);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(ReadFile(path), ReadFile(expected_out)) << sample;

    // An output that cannot be written leaves nothing behind, and the input as it was.
    fs::remove(path);
    fs::copy_file(sample, path);
    // An output path inside folders that do not exist.
    const CliRun nowhere = Cli("dump " + path.string() + " --out " + (dir_ / "no" / "such" / "dir").string(), dir_);
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_EQ(ReadFile(path), before);
    // Both files are removed so that the next sample's `copy_file` does not meet an existing
    // target, which it refuses by default, and so that the folder listing below finds neither.
    fs::remove(expected_out);
    fs::remove(path);
  }
  // No temporary file is left over.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  // Exactly one name may remain, so any temporary file left by the dumps fails the test.
  EXPECT_EQ(left, std::vector<std::string>{"stderr.txt"});
}

TEST_F(CliTest, DumpWritesOnlyToARegularFileOrANewPath) {
  const fs::path regular = dir_ / "regular.wire";
  std::ofstream(regular) << "kept\n";
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(regular, dir_ / "link-to-regular");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling-link");
  struct Case {
    fs::path out;
    std::string reason;
  };
  // A named pipe and a folder are refused as not regular files; a link is refused whether or not
  // its target exists.
  std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {dir_ / "folder", "not a regular file"},
      // Renaming over a link replaces the link, not the file it names.
      {dir_ / "link-to-regular", "a symbolic link (name the file itself)"},
      {dir_ / "dangling-link", "a symbolic link (name the file itself)"},
  };
  // Making a character device node needs root, so that case runs only under root.
  if (::geteuid() == 0) {
    // A node of the null device, made here: /dev/null itself is never touched.
    ASSERT_EQ(::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    cases.push_back({dir_ / "null", "not a regular file"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.string());
    // `symlink_status` looks at the link itself, so a refusal that replaced the link or made its
    // target would show up as a change.
    const fs::file_status before = fs::symlink_status(c.out);
    const CliRun r = Cli("dump " + kHexSample + " --out " + c.out.string(), dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot write " + c.out.string() + ": " + c.reason + "\n");
    EXPECT_EQ(fs::symlink_status(c.out).type(), before.type());
  }
  // The file behind the link keeps its text.
  EXPECT_EQ(ReadFile(regular), "kept\n");
  // The dangling link's target was not created.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // A regular file and a new path take the dump.
  EXPECT_EQ(Cli("dump " + kHexSample + " --out " + regular.string(), dir_).status, 0);
  EXPECT_EQ(Cli("dump " + kHexSample + " --out " + (dir_ / "new.wire").string(), dir_).status, 0);
  EXPECT_EQ(ReadFile(regular), ReadFile(dir_ / "new.wire"));
}

TEST_F(CliTest, FilesAboveTheSizeLimitAreRefusedAtOnce) {
  // A sparse file: nothing is written to disk, and nothing of it may be read.
  const fs::path path = dir_ / "huge.hex";
  std::ofstream(path).close();
  // 64 << 20 is 67,108,864, so this file is one byte over 64 MiB. Resizing leaves it sparse.
  fs::resize_file(path, (std::uintmax_t{64} << 20) + 1);
  const CliRun r = Cli("info --json " + path.string(), dir_);
  EXPECT_EQ(r.status, 2);
  // Stderr holds the usual "Cannot open" line plus the size reason, and the JSON on stdout carries
  // the reason too.
  EXPECT_NE(r.err.find("Cannot open " + path.string() + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("larger than 64 MiB"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("larger than 64 MiB"), std::string::npos) << r.out;
  EXPECT_EQ(Cli("dump " + path.string() + " --out " + (dir_ / "o").string(), dir_).status, 2);

  // The limit itself is still an image size that is read (and refused for its content here).
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not an image";
  fs::resize_file(path, std::uintmax_t{64} << 20);
  const CliRun at_limit = Cli("info " + path.string(), dir_);
  EXPECT_EQ(at_limit.status, 2);
  // At the limit, only the plain refusal for bad content appears; there is no size message.
  EXPECT_EQ(at_limit.err, "Cannot open " + path.string() + "\n");
}

TEST_F(CliTest, InfoJsonPassesUtf8ThroughAndEscapesOnlyInvalidBytes) {
  test::TestImage image;
  // "ünï", then a lone continuation byte, an overlong slash and a cut-off three-byte sequence.
  image.id = "\xC3\xBCn\xC3\xAF \x80 \xC0\xAF \xE2\x82";
  const fs::path path = dir_ / "utf8.hex";
  std::ofstream(path, std::ios::binary) << test::HexText(image.Bytes());
  const CliRun r = Cli("info --json " + path.string(), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"device_id\": \"\xC3\xBCn\xC3\xAF \\u0080 \\u00c0\\u00af \\u00e2\\u0082\""), std::string::npos)
      << r.out;
}

// A number that went into a logger but could not be recorded stops the station (exit 1) and stays
// claimed: no later run writes it again, `serials` lists it, and a supervisor releases it.
TEST_F(CliTest, FailedRecordExitsWithOneAndItsNumberIsNeverDrawnAgain) {
  const fs::path db = dir_ / "serials.db";
  std::ofstream(db).close();
  std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << db.string() << "\n";
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.string());
  auto exec = [&](const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  };
  // Rebuilds the number from four bytes at 0x140, lowest first. The result is 0 when nothing
  // reached the logger.
  auto written = [](const test::SimProcess& sim) {
    const std::vector<std::uint8_t> image = sim.Image();
    if (image.size() < 0x144) return 0u;
    return std::uint32_t{image[0x140]} | std::uint32_t{image[0x141]} << 8 | std::uint32_t{image[0x142]} << 16 |
           std::uint32_t{image[0x143]} << 24;
  };
  {
    // A number that cannot be claimed starts no upload.
    exec("CREATE TABLE ser_num_claim(f_ser_num INTEGER PRIMARY KEY, f_station TEXT NOT NULL, f_date REAL NOT NULL,"
         " f_state TEXT NOT NULL DEFAULT 'claimed');"
         "CREATE TRIGGER refuse_claim BEFORE INSERT ON ser_num_claim BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END;");
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Database error\ndisk I/O error"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sim.Image().empty());
    // Without the trigger, later claims go through.
    exec("DROP TRIGGER refuse_claim");
  }
  // `IF NOT EXISTS` because the failed run above may already have made this table. The trigger
  // makes recording fail after the upload.
  exec("CREATE TABLE IF NOT EXISTS ser_num(f_ser_num INTEGER, f_date REAL);"
       "CREATE TRIGGER refuse BEFORE INSERT ON ser_num BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");

  {
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // 00000065 is 101 in hex: the first number, which did reach the logger.
    EXPECT_NE(r.out.find("Serial number 00000065 written"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Database error\ndatabase or disk is full\nPlease check the next serial number"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(written(sim), 101u);
  }
  CliRun listed = Cli("serials", dir_);
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(test::SplitLines(listed.out).size(), 1u) << listed.out;
  // The number that could not be recorded is listed as still claimed.
  EXPECT_EQ(listed.out.rfind("00000065  claimed  ", 0), 0u) << listed.out;

  // Recording works again; the next run draws 102, because 101 stays claimed.
  exec("DROP TRIGGER refuse");
  {
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    const CliRun r = Cli("upload --master " + kCx3Sample, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(written(sim), 102u);
  }

  // 0x66 is 102, which is recorded, not claimed, so releasing it fails with 1. A non-hex number is
  // a refusal, status 2.
  EXPECT_EQ(Cli("serials --release 66", dir_).status, 1);  // recorded, not claimed
  EXPECT_EQ(Cli("serials --release zz", dir_).status, 2);
  const CliRun released = Cli("serials --release 65", dir_);
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(released.out, "Serial number 00000065 released\n");
  listed = Cli("serials", dir_);
  EXPECT_EQ(listed.status, 0);
  // The list is empty now even though 102 is recorded, so it shows only claimed numbers.
  EXPECT_EQ(listed.out, "");
}

}  // namespace
}  // namespace corvax
