// Upload records: what the job records for each outcome, the journal's line format and its
// safety under concurrent appends, and where the journal lives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/config.hpp"
#include "common/sha256.hpp"
#include "common/trace.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "record/record_hook.hpp"
#include "record/upload_record.hpp"
#include "support/cx3_builder.hpp"
#include "support/in_child.hpp"
#include "support/recording_front.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::SimProcess;

// Keeps every record it is given; fails on request.
struct CaptureWriter final : UploadRecordWriter {
  // Every record passed to Write, kept in call order. The job tests expect exactly one entry per
  // job.
  std::vector<UploadRecord> records;
  // When set, Write stores nothing and returns false with a fixed reason. This lets the job's
  // handling of a store that refuses records be checked.
  bool fail = false;
  bool Write(const UploadRecord& record, std::string& error) override {
    if (fail) {
      error = "store is read-only";
      return false;
    }
    records.push_back(record);
    return true;
  }
};

// Reads the whole file in binary and returns its SHA-256 as hex text, for comparison with the
// record's sha256 field.
std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Sha256Of takes a byte span, so the string's chars are viewed as uint8_t without copying.
  return Sha256Hex(Sha256Of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// A record with every field filled, including awkward text: a comma and double quotes in the file
// path, and bytes in device_id that are not valid UTF-8. The JSON writer must cope with both for
// the line to parse.
UploadRecord SampleRecord() {
  UploadRecord r;
  // A count of milliseconds since the epoch. Its last three digits, 123, must appear as ".123" in
  // the written time, so milliseconds are not dropped.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'400'000'123));
  r.station = "line-3";
  r.user = "op";
  r.tool_version = "2.14";
  r.front_end = "corvax_cli";
  r.port = "/dev/ttyUSB1";
  r.bridge_serial = "FT12AB";
  r.file = "/srv/fw/logger, \"v2\".cx3";
  r.file_size = 4000;
  r.sha256 = std::string(64, 'a');
  r.version = 0x0216;
  r.device_code = 5;
  r.device_id = "CX3 \xff\xfe logger";  // not UTF-8: taken from a file
  r.logger_device_code = 5;
  r.logger_version = 0x0215;
  r.serial = 0x1A2B;
  r.serial_source = "database";
  // A non-zero result is a failed job; it is written as "ok": false.
  r.result = 1;
  r.last_line = "not compared; upload fialed";
  r.duration_ms = 1234;
  return r;
}

TEST(UploadRecord, JsonLineIsValidAndReadsBack) {
  const UploadRecord r = SampleRecord();
  const std::string line = RecordToJson(r);
  // One record per line: a line feed inside the text would split the record over two journal
  // lines, so none may appear even though last_line could hold one.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(line);  // throws on invalid JSON or UTF-8
  // The time is written in UTC with millisecond precision and a trailing Z.
  EXPECT_EQ(json["time"], "2026-12-16T05:46:40.123Z");
  // Serial 0x1A2B is written as eight upper-case hex digits with leading zeros: "00001A2B".
  EXPECT_EQ(json["serial"], "00001A2B");
  // Version 0x0215 is split into its high byte and low byte, each as two hex digits, joined by a
  // dot: "02.15".
  EXPECT_EQ(json["logger_version"], "02.15");
  EXPECT_EQ(json["ok"], false);

  // RecordFromJson returns an empty optional on failure. On success it must turn the text forms
  // back into numbers, e.g. "00001A2B" into 0x1A2B.
  const auto back = RecordFromJson(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, r.time);
  EXPECT_EQ(back->file, r.file);
  EXPECT_EQ(back->serial, r.serial);
  EXPECT_EQ(back->logger_device_code, r.logger_device_code);
  EXPECT_EQ(back->logger_version, r.logger_version);
  EXPECT_EQ(back->version, r.version);
  EXPECT_EQ(back->result, 1);
  EXPECT_EQ(back->last_line, r.last_line);
  EXPECT_EQ(back->duration_ms, 1234);

  // Unset optional fields must read back as unset, not as zero.
  UploadRecord none = r;
  none.serial.reset();
  none.logger_version.reset();
  const auto back_none = RecordFromJson(RecordToJson(none));
  ASSERT_TRUE(back_none);
  EXPECT_FALSE(back_none->serial);
  EXPECT_FALSE(back_none->logger_version);
  // An unset serial_not_recorded must not turn into text. The key is either absent or null, and
  // indexing a missing key of a non-const nlohmann object also yields null.
  EXPECT_TRUE(nlohmann::json::parse(RecordToJson(none))["serial_not_recorded"].is_null());

  UploadRecord unrecorded = r;
  // A database error kept as the reason the serial was not stored must come back unchanged.
  unrecorded.serial_not_recorded = "UNIQUE constraint failed: ser_num.f_ser_num";
  const auto back_unrecorded = RecordFromJson(RecordToJson(unrecorded));
  ASSERT_TRUE(back_unrecorded);
  EXPECT_EQ(back_unrecorded->serial_not_recorded, unrecorded.serial_not_recorded);

  // Each input must be rejected: empty text, a cut-off object, an array, an unparsable time, and a
  // valid time without a result. Time and result are therefore both required.
  for (const char* bad :
       {"", "{", "[]", "{\"time\":\"yesterday\",\"result\":0}", "{\"time\":\"2026-12-16T05:46:40.123Z\"}"}) {
    EXPECT_FALSE(RecordFromJson(bad)) << bad;
  }
}

// Each test gets its own scratch folder. dir_ is a reference into scratch_, so scratch_ must stay
// declared first, because members are initialised in declaration order.
class JournalTest : public ::testing::Test {
 protected:
  const test::ScratchDir scratch_{"corvax_journal"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(JournalTest, ConcurrentAppendsKeepEveryLineWhole) {
  // The folders state/corvax_firm do not exist yet, so the writer must create the missing parents
  // on its first write.
  const std::string path = (dir_ / "state" / "corvax_firm" / "uploads.jsonl").string();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  {
    // The jthreads join when this block ends, so every write has finished before the journal is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Everything is captured by reference except t, which each thread copies to keep its own
      // letter and serial range.
      threads.emplace_back([&, t] {
        JournalWriter writer(path);  // each station its own writer on the same file
        UploadRecord r = SampleRecord();
        r.last_line = std::string(2000, static_cast<char>('a' + t));  // long lines tear first
        for (int i = 0; i < kPerThread; ++i) {
          // Serials t*1000+i never collide, because i stays below 50 and so below 1000. A lost
          // line shows up in the count below, and a doubled line shows up in the uniqueness check.
          r.serial = static_cast<std::uint32_t>(t * 1000 + i);
          std::string error;
          EXPECT_TRUE(writer.Write(r, error)) << error;
        }
      });
    }
  }
  JournalContents journal;
  std::string error;
  ASSERT_TRUE(ReadJournal(path, journal, error)) << error;
  // A torn or interleaved line would fail to parse and be counted here rather than in records.
  EXPECT_EQ(journal.unreadable_lines, 0u);
  ASSERT_EQ(journal.records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<std::uint32_t> serials;
  for (const UploadRecord& r : journal.records) serials.push_back(*r.serial);
  std::sort(serials.begin(), serials.end());
  // std::unique returns end() only if no two neighbouring sorted serials are equal.
  EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
}

TEST_F(JournalTest, UnwritableJournalIsAFailureWithItsReason) {
  // A regular file stands where a folder is needed, so the journal's parent path can never be
  // created.
  std::ofstream(dir_ / "file") << "x";
  std::string error;
  EXPECT_FALSE(JournalWriter((dir_ / "file" / "uploads.jsonl").string()).Write(SampleRecord(), error));
  // The error must name the blocking path so an operator can find it.
  EXPECT_NE(error.find((dir_ / "file").string()), std::string::npos) << error;
  error.clear();
  // An empty path must also fail, with some reason, rather than write nowhere and report success.
  EXPECT_FALSE(JournalWriter("").Write(SampleRecord(), error));
  EXPECT_FALSE(error.empty());
}

TEST_F(JournalTest, OnlyARegularFileTakesRecordsAndNoneHoldsTheStation) {
  const fs::path fifo = dir_ / "fifo";
  const fs::path read_fifo = dir_ / "read-fifo";
  // This FIFO has no reader: a blocking open for writing would wait forever, which is what "held
  // the station" refers to below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  // Someone reads this one: a record would vanish into it.
  const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // Opened non-blocking so that opening without a writer does not wait.
  ASSERT_GE(reader, 0);
  fs::create_directories(dir_ / "folder");
  const fs::path socket_path = dir_ / "socket";
  // Binding leaves a socket node at socket_path, another non-regular file type.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Every path here is a non-regular node. The writer must refuse each one by its type, with the
  // exact message, before any byte is written.
  std::vector<fs::path> refused = {fifo, read_fifo, dir_ / "folder", socket_path};
  // mknod of a character device needs root, so the device-node case is added only when running as
  // root.
  if (::geteuid() == 0) {
    // A node of the null device, made here: /dev/null itself is never touched.
    const fs::path null_node = dir_ / "null";
    ASSERT_EQ(::mknod(null_node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    refused.push_back(null_node);
  }
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.string());
    // Run in a child so that a writer blocked on the FIFO open shows up as an unfinished run
    // instead of hanging the test.
    const test::ChildRun run = test::RunInChild(
        [&](std::string& text) { return JournalWriter(path.string()).Write(SampleRecord(), text) ? 0 : 1; });
    ASSERT_TRUE(run.finished) << "the journal held the station";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.text, path.string() + " is not a regular file");
  }
  char byte = 0;
  // Nothing reached the FIFO that has a reader: a non-blocking read returns 0 or -1, never a byte.
  EXPECT_LT(::read(reader, &byte, 1), 1);
  ::close(reader);
  ::close(sock);
  // A symbolic link to a regular file is written through.
  const fs::path journal = dir_ / "uploads.jsonl";
  // The link points at a file that does not exist yet. The write must create it through the link
  // and leave the link in place.
  fs::create_symlink(journal, dir_ / "link.jsonl");
  std::string error;
  EXPECT_TRUE(JournalWriter((dir_ / "link.jsonl").string()).Write(SampleRecord(), error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.jsonl"));
  EXPECT_GT(fs::file_size(journal), 0u);
}

TEST_F(JournalTest, ARecordCutByAFullDiskDoesNotSwallowTheNextOne) {
  const std::string path = (dir_ / "uploads.jsonl").string();
  std::string error;
  ASSERT_TRUE(JournalWriter(path).Write(SampleRecord(), error)) << error;
  const auto size = fs::file_size(path);
  // The disk is full 100 bytes further on (a file-size limit in a child stands for it).
  const test::ChildRun cut = test::RunInChild([&](std::string& text) {
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the child. With the signal ignored,
    // the write comes back short and the writer must report that.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is the current size plus 100, so the second record is cut after exactly 100 bytes,
    // as the message below states.
    const rlimit limit{size + 100, size + 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return JournalWriter(path).Write(SampleRecord(), text) ? 0 : 1;
  });
  ASSERT_TRUE(cut.finished);
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.text.find("the disk took only part of the record (100 of "), std::string::npos) << cut.text;
  // The 100 bytes stay in the file; the writer does not cut the file back to its old size.
  EXPECT_EQ(fs::file_size(path), size + 100);

  UploadRecord next = SampleRecord();
  next.last_line = "the next job";
  // The next record must begin on a line of its own. Joined onto the fragment, it would also be
  // unreadable, and the check expects two records with only one unreadable line.
  ASSERT_TRUE(JournalWriter(path).Write(next, error)) << error;
  JournalContents journal;
  ASSERT_TRUE(ReadJournal(path, journal, error)) << error;
  ASSERT_EQ(journal.records.size(), 2u);
  EXPECT_EQ(journal.records[1].last_line, "the next job");
  EXPECT_EQ(journal.unreadable_lines, 1u);  // the cut one
}

TEST_F(JournalTest, ReadingSkipsLinesThatAreNotRecords) {
  const fs::path path = dir_ / "uploads.jsonl";
  // After the first record come a torn line and an empty line. The torn line counts as unreadable,
  // while the empty line is neither a record nor counted.
  std::ofstream(path) << RecordToJson(SampleRecord()) << "\n{\"torn\n\n" << RecordToJson(SampleRecord()) << "\n";
  JournalContents journal;
  std::string error;
  ASSERT_TRUE(ReadJournal(path.string(), journal, error));
  EXPECT_EQ(journal.records.size(), 2u);
  EXPECT_EQ(journal.unreadable_lines, 1u);
  // A missing journal is a success with no records. It also clears the records left in the reused
  // journal object.
  ASSERT_TRUE(ReadJournal((dir_ / "missing.jsonl").string(), journal, error));
  EXPECT_TRUE(journal.records.empty());
}

TEST_F(JournalTest, PathFromSettingsThenXdgStateHomeThenHome) {
  // The settings folder is given with a trailing slash.
  const std::string config = dir_.string() + "/";
  {
    const ScopedEnv state("XDG_STATE_HOME", "/var/state");
    const ScopedEnv home("HOME", "/home/op");
    // An absolute XDG_STATE_HOME takes precedence over HOME, with corvax_firm/uploads.jsonl
    // appended.
    EXPECT_EQ(JournalPath(config), "/var/state/corvax_firm/uploads.jsonl");
  }
  {
    // A relative XDG_STATE_HOME is ignored, and HOME/.local/state is used in its place.
    const ScopedEnv state("XDG_STATE_HOME", "relative/is/ignored");
    const ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(JournalPath(config), "/home/op/.local/state/corvax_firm/uploads.jsonl");
  }
  // A journal key in the [records] section of cx_firm.ini overrides both environment variables.
  std::ofstream(dir_ / "cx_firm.ini") << "[records]\njournal=/srv/share/uploads.jsonl\n";
  const ScopedEnv state("XDG_STATE_HOME", "/var/state");
  EXPECT_EQ(JournalPath(config), "/srv/share/uploads.jsonl");
}

TEST_F(JournalTest, ARelativePathIsBesideTheSettingsFileThatNamesIt) {
  fs::create_directories(dir_ / "conf");
  std::ofstream(dir_ / "conf" / "cx_firm.ini") << "[records]\njournal=records/uploads.jsonl\n";
  const std::string beside = (dir_ / "conf" / "records" / "uploads.jsonl").string();
  // The relative value is resolved against the folder that holds cx_firm.ini: conf plus
  // records/uploads.jsonl, not the current folder.
  EXPECT_EQ(JournalPath((dir_ / "conf").string() + "/"), beside);
  // Through the lookup, as the front ends ask, whatever the current folder.
  const ScopedEnv config(kConfigDirEnv, (dir_ / "conf").string());
  // ConfigDir takes the folder from kConfigDirEnv, and the result must equal the direct call
  // above.
  EXPECT_EQ(JournalPath(ConfigDir()), beside);
}

TEST_F(JournalTest, ReadingStreamsAndSkipsALineLongerThanAnyRecord) {
  const fs::path path = dir_ / "uploads.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    out << RecordToJson(SampleRecord()) << "\n";
    // 3U << 20 is 3 MiB of non-JSON. It counts as one unreadable line while the records around it
    // still read.
    out << std::string(3U << 20, 'x') << "\n";  // a damaged line of 3 MiB
    // A CR LF line ending must still parse as a record.
    out << RecordToJson(SampleRecord()) << "\r\n";
    out << RecordToJson(SampleRecord());  // no final line feed
  }
  std::size_t seen = 0;
  std::size_t unreadable = 0;
  std::string error;
  ASSERT_TRUE(ForEachJournalRecord(
      path.string(),
      [&](UploadRecord&& r) {
        EXPECT_EQ(r.last_line, SampleRecord().last_line);
        // Returning false stops the walk. ++seen < 2 is true after the first record and false
        // after the second, so the third is never handed over.
        return ++seen < 2;  // stops after the second
      },
      unreadable, error))
      << error;
  EXPECT_EQ(seen, 2u);
  // The damaged line lies between the first and second record, so it is counted before the walk
  // stops.
  EXPECT_EQ(unreadable, 1u);
  JournalContents journal;
  ASSERT_TRUE(ReadJournal(path.string(), journal, error)) << error;
  // Without a stop, all three records are read, including the one without a final line feed.
  EXPECT_EQ(journal.records.size(), 3u);
  EXPECT_EQ(journal.unreadable_lines, 1u);
  // A journal path that is a folder is an error, not an empty journal.
  EXPECT_FALSE(ReadJournal(dir_.string(), journal, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// --- what the job records ----------------------------------------------------------------------

struct JobCase {
  const char* name;
  std::vector<std::string> sim_args;  // empty: no logger attached
  // Device code written into the image. The simulated logger reports 5, so 7 makes the job refuse
  // the device.
  std::uint32_t image_device_code;
  // Removes the image after it has been classified and before the job runs.
  bool delete_file;
  // The expected job result: 0 for success, 1 for failure.
  int result;
  const char* last_line;
};

class RecordedJob : public ::testing::TestWithParam<JobCase> {};

TEST_P(RecordedJob, EveryOutcomeIsRecordedOnce) {
  const JobCase& c = GetParam();
  std::optional<SimProcess> sim;
  // A simulator runs only when arguments are given. Otherwise CORVAX_USB_PORTS is empty and no
  // port is probed.
  if (!c.sim_args.empty()) sim.emplace(c.sim_args);
  const ScopedEnv ports("CORVAX_USB_PORTS", sim ? sim->link_path() : "");
  test::Cx3TempDir dir;
  test::Cx3Image spec;
  spec.device_code = c.image_device_code;
  spec.size = 2000;
  const std::string path = dir.Write("job.cx3", test::BuildCx3(spec)).string();
  // The hash is taken before the file may be deleted, so the record's hash can be checked in the
  // FileGone case too.
  const std::string sha = FileSha256(path);

  test::RecordingFront front;
  front.path = path;
  front.cx3 = true;
  // Classifying the file here does what the front end does when the operator selects it.
  front.info = ClassifyFirmware(path).info;
  ASSERT_EQ(front.info.device_code, c.image_device_code);
  if (c.delete_file) fs::remove(path);
  front.mode = SerialMode::Manual;
  front.serial = 0xC0FFEE;
  JobDevices devices = DefaultJobDevices();
  // The capture writer replaces the journal so the test can inspect the record in memory.
  auto writer = std::make_shared<CaptureWriter>();
  devices.records = writer;

  const JobOutcome outcome = RunStartedJob(front.Request(), front, devices);
  EXPECT_EQ(outcome.result, c.result);
  ASSERT_EQ(writer->records.size(), 1u);
  // Comparing the JSON forms checks every written field of the returned record against the stored
  // one at once.
  EXPECT_EQ(RecordToJson(outcome.record), RecordToJson(writer->records.front()));  // the one record, handed back
  const UploadRecord& r = writer->records.front();
  EXPECT_EQ(r.result, c.result);
  // A deleted file ends the job with "Cannot open " plus the path, so that case's own last_line is
  // empty.
  EXPECT_EQ(r.last_line, c.delete_file ? "Cannot open " + path : std::string(c.last_line));
  EXPECT_EQ(r.file, path);
  EXPECT_EQ(r.sha256, sha);  // the selected file's, even when it is gone by the time the job starts
  EXPECT_EQ(r.serial, std::optional<std::uint32_t>(0xC0FFEE));
  EXPECT_EQ(r.serial_source, "manual");
  EXPECT_EQ(r.tool_version, ToolVersion());
  EXPECT_FALSE(r.station.empty());
  EXPECT_FALSE(r.user.empty());
  EXPECT_EQ(r.front_end, "corvax_tests");
  // A logger was reached only if a simulator ran and the job got past opening the file.
  if (sim && !c.delete_file) {
    EXPECT_EQ(r.port, sim->link_path());
    EXPECT_EQ(r.logger_device_code, std::optional<std::uint8_t>(5));
    // The record keeps the logger's reported version 0xFFFF as it was reported.
    EXPECT_EQ(r.logger_version, std::optional<std::uint16_t>(0xFFFF));
  } else {
    // When no logger was reached, the port is recorded as "auto" and no logger device code is
    // recorded.
    EXPECT_EQ(r.port, "auto");
    EXPECT_FALSE(r.logger_device_code);
  }
}

// Each instance is named after JobCase::name by the last argument.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordedJob,
    ::testing::Values(
        JobCase{"Success", {"--gen", "cx3"}, 5, false, 0, "Serial number 00C0FFEE written"},
        JobCase{"NoLogger", {}, 5, false, 1, "corvax not found"},
        JobCase{"OtherDevice", {"--gen", "cx3"}, 7, false, 1, "this software is not compatible with device"},
        JobCase{
            "WrongChecksum", {"--gen", "cx3", "--fault", "wrong-checksum"}, 5, false, 1, "not compared; upload fialed"},
        JobCase{"FileGone", {"--gen", "cx3"}, 5, true, 1, ""}),
    [](const ::testing::TestParamInfo<JobCase>& param_info) { return std::string(param_info.param.name); });

// A trace sink whose disk is full.
class FullTraceSink final : public TraceSink {
 public:
  // Discards every line; only Failure matters to this test.
  void WriteLine(std::string_view) override {}
  // A non-empty Failure is reported once the job has ended.
  [[nodiscard]] std::string Failure() const override { return "cannot write /mnt/full/wire.txt: No space left"; }
};

TEST(RecordedJobWrite, ATraceThatCouldNotBeWrittenIsSaidAtTheEndOfTheJob) {
  test::RecordingFront front;  // HEX path with no serial port at all
  front.path = "/nonexistent.hex";
  JobDevices devices = DefaultJobDevices();
  devices.list_serial_ports = [] { return std::vector<std::string>{}; };
  devices.records = std::make_shared<CaptureWriter>();
  // The sink is process-wide, so it is reset to nullptr right after the job to keep later tests
  // free of it.
  SetTraceSink(std::make_unique<FullTraceSink>());
  const JobOutcome outcome = RunStartedJob(front.Request(), front, devices);
  SetTraceSink(nullptr);
  const std::optional<UploadRecord> seen = outcome.record;

  EXPECT_EQ(outcome.result, 1);
  ASSERT_FALSE(front.lines.empty());
  // The trace failure comes last, after the job's own lines, and is prefixed.
  EXPECT_EQ(front.lines.back(), "Wire trace not written completely: cannot write /mnt/full/wire.txt: No space left");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_line, "If device is blinking reset it and try again");  // the job's own
}

TEST(RecordedJobWrite, FailureToStoreTheRecordIsALogLineAndKeepsTheResult) {
  test::RecordingFront front;  // HEX path with no serial port at all
  front.path = "/nonexistent.hex";
  JobDevices devices = DefaultJobDevices();
  // An empty port list makes the HEX path fail without any device I/O.
  devices.list_serial_ports = [] { return std::vector<std::string>{}; };
  auto writer = std::make_shared<CaptureWriter>();
  writer->fail = true;
  devices.records = writer;

  const JobOutcome outcome = RunStartedJob(front.Request(), front, devices);
  const std::optional<UploadRecord> seen = outcome.record;
  EXPECT_EQ(outcome.result, 1);
  ASSERT_FALSE(front.lines.empty());
  // The store failure becomes the last log line, while the job result stays 1.
  EXPECT_EQ(front.lines.back(), "Upload record not written: store is read-only");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_line, "If device is blinking reset it and try again");
  // This front asked for no serial, so the source is "none" and no serial is recorded.
  EXPECT_EQ(seen->serial_source, "none");
  EXPECT_FALSE(seen->serial);
}

// --- the record hook ----------------------------------------------------------------------------

std::string ReadText(const fs::path& path) {
  // Reads a whole file. A missing file gives empty text, which ProcessGone relies on.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The shell quoting of a path the tests build (no single quotes in it).
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

UploadRecord HookRecord() {
  UploadRecord r;
  r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'400'000));
  r.station = "st1";
  // Texts a shell would act on if the record ever went into the command line.
  r.file = "$(touch pwned); `reboot`.cx3";
  // An apostrophe, double quotes and a line feed: text that breaks naive shell quoting and needs
  // JSON escaping.
  r.last_line = "it's \"done\"\n";
  r.serial = 0x1234;
  r.result = 0;
  return r;
}

TEST(RecordHook, TheCommandReadsTheRecordsJsonLineOnItsInput) {
  const test::ScratchDir dir("corvax_record_hook");
  const fs::path out = dir.path() / "record.json";
  // The command copies its standard input to out, so the hook must feed the record's JSON line
  // plus a line feed on stdin.
  CommandRecordHook hook("cat > " + Quoted(out) + "; cd " + Quoted(dir.path()));
  std::string error;
  ASSERT_TRUE(hook.Run(HookRecord(), error)) << error;
  EXPECT_EQ(ReadText(out), RecordToJson(HookRecord()) + "\n");
  // No file named pwned means the $(...) in the record's file name was never run by a shell.
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(RecordHook, FailuresAreReportedWithTheirReason) {
  const struct {
    const char* command;
    bool ok;
    const char* error;
  } cases[] = {
      {"exit 0", true, ""},
      {"true", true, ""},  // does not read its input: that is no failure, and no SIGPIPE here
      {"exec 0<&-; sleep 0.2", true, ""},
      {"exit 3", false, "exit status 3"},
      {"kill -TERM $$", false, "ended by signal 15"},
      {"/nonexistent/program", false, "exit status 127"},
  };
  // Both the return value and the exact error text are checked; a success leaves error empty.
  for (const auto& c : cases) {
    CommandRecordHook hook(c.command);
    std::string error;
    EXPECT_EQ(hook.Run(HookRecord(), error), c.ok) << c.command;
    EXPECT_EQ(error, c.error) << c.command;
  }
}

// The /proc/<pid>/stat line reads "pid (name) state ...". Searching from the end for ')' copes
// with a ')' inside the name, and the state letter sits two characters after it.
bool ProcessGone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // No stat text means the process no longer exists.
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(RecordHook, ACommandThatDoesNotEndIsKilledWithWhatItStartedAtTheLimit) {
  const test::ScratchDir dir("corvax_record_hook");
  const fs::path pid_file = dir.path() / "child.pid";
  constexpr auto kLimit = std::chrono::milliseconds(300);
  // A child of its own that outlives the shell unless the whole group goes; the shell writes its
  // number and waits for it.
  CommandRecordHook hook("sleep 60 & echo $! > " + Quoted(pid_file) + "; wait", kLimit);
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(hook.Run(HookRecord(), error));
  const auto took = std::chrono::steady_clock::now() - started;
  // The message gives the limit in milliseconds.
  EXPECT_EQ(error, "no end after 300 ms: killed");
  EXPECT_GE(took, kLimit);
  // A generous upper bound that still proves the hook did not wait for sleep 60.
  EXPECT_LT(took, kLimit + std::chrono::seconds(5));

  // The shell wrote the background job's pid to this file before waiting.
  const pid_t child = static_cast<pid_t>(std::stol(ReadText(pid_file)));
  bool gone = false;
  // Polls up to 200 times 10 ms, about 2 s, since a killed process may take a moment to disappear.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ProcessGone(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "pid " << child;
}

TEST(RecordHook, TheCommandComesFromTheHooksSection) {
  const test::ScratchDir dir("corvax_record_hook");
  const std::string config = dir.path().string() + "/";
  // Without a settings file there is no command and no hook object.
  EXPECT_EQ(RecordHookCommand(config), "");
  EXPECT_EQ(SettingsRecordHook(config), nullptr);
  std::ofstream(dir.path() / "cx_firm.ini")
      << "[records]\non_record=no\n[hooks]\non_record = /usr/bin/mes-send --line 3\n";
  // Only on_record in [hooks] counts; the same key in [records] is ignored. Spaces around the '='
  // are trimmed.
  EXPECT_EQ(RecordHookCommand(config), "/usr/bin/mes-send --line 3");
  EXPECT_NE(SettingsRecordHook(config), nullptr);
}

// Counts its runs and fails as it is told.
struct ScriptedHook final : RecordHook {
  // Each record it ran for, as its JSON line.
  std::vector<std::string> seen;
  std::string fail;
  bool Run(const UploadRecord& record, std::string& error) override {
    seen.push_back(RecordToJson(record));
    // error is set even on success, and is then empty.
    error = fail;
    return fail.empty();
  }
};

TEST(RecordedJobWrite, TheHookGetsTheRecordAndItsFailureIsALogLineThatKeepsTheResult) {
  // Four jobs: each upload result combined with a hook that succeeds or fails.
  for (const int result : {0, 1}) {
    for (const bool fail : {false, true}) {
      test::RecordingFront front;
      front.path = "/nonexistent.hex";
      JobDevices devices = DefaultJobDevices();
      devices.records = std::make_shared<CaptureWriter>();
      // Replaces the upload step with one that returns the chosen result.
      devices.upload = [&](JobSession&) { return result; };
      auto hook = std::make_shared<ScriptedHook>();
      if (fail) hook->fail = "exit status 3";
      devices.record_hook = hook;

      const JobOutcome outcome = RunStartedJob(front.Request(), front, devices);
      EXPECT_EQ(outcome.result, result);
      ASSERT_EQ(hook->seen.size(), 1u);
      // The hook receives the same record the job returns.
      EXPECT_EQ(hook->seen.front(), RecordToJson(outcome.record));
      // The failure line is the last line only when the hook failed; a successful hook adds no
      // line.
      const bool said = !front.lines.empty() && front.lines.back() == "Record hook failed: exit status 3";
      EXPECT_EQ(said, fail) << result;
    }
  }
}

TEST(RecordedJobWrite, TheSettingsHookRunsAfterAJobOfAnyFrontEnd) {
  const test::ScratchDir dir("corvax_record_hook");
  const fs::path out = dir.path() / "record.json";
  // The settings hook appends stdin to out with >>, so each run adds exactly one line.
  std::ofstream(dir.path() / "cx_firm.ini") << "[hooks]\non_record=cat >> " << Quoted(out) << "\n";
  // No hook is set in devices, so the job must build the hook from the settings in this folder.
  const ScopedEnv config("CORVAX_CONFIG_DIR", dir.path().string() + "/");
  test::RecordingFront front;
  front.path = "/nonexistent.hex";
  JobDevices devices = DefaultJobDevices();
  devices.records = std::make_shared<CaptureWriter>();
  devices.upload = [](JobSession&) { return 1; };
  const JobOutcome outcome = RunStartedJob(front.Request(), front, devices);
  EXPECT_EQ(outcome.result, 1);
  // Exactly one JSON line was appended, equal to the returned record.
  EXPECT_EQ(ReadText(out), RecordToJson(outcome.record) + "\n");
}

}  // namespace
}  // namespace corvax
