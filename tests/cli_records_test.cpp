// corvax_cli's production commands as a line's software drives them: upload --json events,
// --port pinning a bridge, gang mode against four simulated loggers, and history over the journal.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "record/upload_record.hpp"
#include "support/cli_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"
#include "support/text_lines.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ScopedEnv;
using test::SimProcess;

// The macro and the literal join at compile time, so the sample is read from the source tree
// wherever the test binary runs.
const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";

using test::CliRun;

// Standard error arrives in the same text as standard output, so tests look for error messages in
// `out`.
CliRun Cli(const std::string& args, const fs::path& cwd = {}) { return test::RunCliMerged(args, cwd); }

// Every line must be a JSON object; a stray text line fails the test.
std::vector<Json> Events(const std::string& out) {
  // Parsing with exceptions turned off gives a discarded value instead of throwing, so one bad
  // line fails the test without aborting it. Discarded lines are left out of the result.
  std::vector<Json> events;
  for (const std::string& line : test::SplitLines(out)) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(!j.is_discarded() && j.is_object()) << "not a JSON object: " << line;
    if (!j.is_discarded()) events.push_back(std::move(j));
  }
  return events;
}

// Each test gets its own scratch folder. The settings folder and the state folder both point into
// it, so the settings file, the serial database and the upload journal are all the test's own.
class CliRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings folder is given with a trailing slash; the state folder is the scratch folder's
    // `state` subfolder.
    config_ = std::make_unique<ScopedEnv>("CORVAX_CONFIG_DIR", dir_.string() + "/");
    state_ = std::make_unique<ScopedEnv>("XDG_STATE_HOME", (dir_ / "state").string());
  }
  // The two variables are released in the reverse order of SetUp.
  void TearDown() override {
    state_.reset();
    config_.reset();
  }
  // The journal under the state folder where the CLI writes by default; tests that set no journal
  // path read it here.
  [[nodiscard]] fs::path Journal() const { return dir_ / "state" / "corvax_firm" / "uploads.jsonl"; }
  // Fails the test if the journal cannot be read or if any line of it is unreadable. Records come
  // back in journal order, which is the order of the runs, so tests index them by run.
  [[nodiscard]] std::vector<UploadRecord> Records() const {
    JournalContents journal;
    std::string error;
    EXPECT_TRUE(ReadJournal(Journal().string(), journal, error)) << error;
    EXPECT_EQ(journal.unreadable_lines, 0u);
    return journal.records;
  }

  // `dir_` refers into `scratch_`, so `scratch_` must be declared first. Members are built in
  // declaration order, and the other order would bind the reference to an object not yet built.
  const test::ScratchDir scratch_{"corvax_cli_records"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<ScopedEnv> config_;
  std::unique_ptr<ScopedEnv> state_;
};

// Two simulated loggers are attached, and `--port` pins the second, so the test can check that the
// first is never opened.
TEST_F(CliRecords, UploadJsonEventsAndThePinnedBridge) {
  SimProcess first({"--gen", "cx3"});
  SimProcess second({"--gen", "cx3"});
  // The bridge list is colon-separated, in the order given.
  const ScopedEnv ports("CORVAX_USB_PORTS", first.link_path() + ":" + second.link_path());

  // The number is typed in lower case; the end event shows it as eight upper-case hex digits, so
  // 1a2b becomes 00001A2B.
  const CliRun r = Cli("upload " + kCx3Sample + " --serial 1a2b --json --port " + second.link_path());
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<Json> events = Events(r.out);
  // At least a start event, one event in between and an end event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["port"], second.link_path());
  const Json& end = events.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["result"], 0);
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["serial"], "00001A2B");
  EXPECT_EQ(end["port"], second.link_path());
  EXPECT_EQ(end["firmware_version"], "02.16");
  // A SHA-256 digest written in hex is 64 characters long.
  EXPECT_EQ(end["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(end["duration_ms"].is_number_integer());

  std::vector<std::string> logs;
  // Starting at -1 lets the first progress event pass the non-decreasing check even when `done` is
  // 0. With no progress events at all, -1 never equals `total` (0), so the check at the end also
  // requires at least one.
  long long last_done = -1;
  long long total = 0;
  for (const Json& e : events) {
    if (e["event"] == "log") logs.push_back(e["text"]);
    if (e["event"] == "progress") {
      EXPECT_GE(e["done"].get<long long>(), last_done);
      last_done = e["done"];
      total = e["total"];
    }
  }
  EXPECT_EQ(last_done, total);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "using USB bridge " + second.link_path()), logs.end());
  // The number's confirmation must be the last log line of the run.
  EXPECT_EQ(logs.back(), "Serial number 00001A2B written");

  // The other bridge was never opened, and the one used carries the number.
  EXPECT_TRUE(first.Events().empty());
  EXPECT_FALSE(second.Image().empty());

  // A bridge that is not attached: nothing else is tried.
  const CliRun missing = Cli("upload " + kCx3Sample + " --port /dev/corvax-no-such-bridge");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("no USB bridge /dev/corvax-no-such-bridge"), std::string::npos) << missing.out;
  // A `usb-serial:` prefix names the bridge by its serial number instead of by its path.
  const CliRun unknown_serial = Cli("upload " + kCx3Sample + " --port usb-serial:NO-SUCH-BRIDGE");
  EXPECT_EQ(unknown_serial.status, 1);
  EXPECT_NE(unknown_serial.out.find("no USB bridge with serial number NO-SUCH-BRIDGE"), std::string::npos)
      << unknown_serial.out;
  // Neither failed pin fell back to the unpinned bridge.
  EXPECT_TRUE(first.Events().empty());

  // Three runs give three records: the success, then one for each failed pin. Runs that fail with
  // status 1 are journalled too.
  const std::vector<UploadRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].port, second.link_path());
  // The serial is stored as a number, not as the typed text.
  EXPECT_EQ(records[0].serial, std::optional<std::uint32_t>(0x1A2B));
  EXPECT_EQ(records[0].front_end, "corvax_cli");
  EXPECT_EQ(records[1].result, 1);
  EXPECT_EQ(records[1].port, "/dev/corvax-no-such-bridge");
}

// Four lanes, with the third logger simulating a wrong checksum. `--master` draws each lane's
// number from the database named in the settings.
TEST_F(CliRecords, GangProgramsFourLoggersWithTheirOwnNumbers) {
  SimProcess a({"--gen", "cx3"});
  SimProcess b({"--gen", "cx3"});
  SimProcess faulty({"--gen", "cx3", "--fault", "wrong-checksum"});
  SimProcess d({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS",
                        a.link_path() + ":" + b.link_path() + ":" + faulty.link_path() + ":" + d.link_path());
  const fs::path db = dir_ / "serials.db";
  // An empty file is enough for the database; the factory-mode test in the CLI tests gets its
  // first number from an equally empty file.
  std::ofstream(db).close();
  // The settings file sits in the folder the settings variable names, and points the CLI at this
  // database.
  std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << db.string() << "\n";

  const CliRun r = Cli("upload " + kCx3Sample + " --master --gang");
  // One failed lane makes the whole run exit with 1.
  EXPECT_EQ(r.status, 1) << r.out;
  // The summary: a header and one row per lane, the faulty lane failed.
  const std::vector<std::string> lines = test::SplitLines(r.out);
  // The summary ends the output: header, then one row per lane in lane order. With five lines at
  // the end, the header is at size-5, lane 1 at size-4, lane 2 at size-3, the faulty lane 3 at
  // size-2 and lane 4 at size-1.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[lines.size() - 5].rfind("lane", 0), 0u) << r.out;
  EXPECT_NE(lines[lines.size() - 2].find("failed: not compared; upload fialed"), std::string::npos) << r.out;

  const std::vector<UploadRecord> records = Records();
  ASSERT_EQ(records.size(), 4u);
  // Keying by port, and requiring four keys, proves that each lane was journalled under its own
  // port.
  std::map<std::string, UploadRecord> by_port;
  for (const UploadRecord& rec : records) by_port[rec.port] = rec;
  ASSERT_EQ(by_port.size(), 4u);
  EXPECT_EQ(by_port[faulty.link_path()].result, 1);
  std::set<std::uint32_t> good;
  for (const SimProcess* sim : {&a, &b, &d}) {
    const UploadRecord& rec = by_port[sim->link_path()];
    EXPECT_EQ(rec.result, 0);
    ASSERT_TRUE(rec.serial);
    EXPECT_EQ(rec.serial_source, "database");
    good.insert(*rec.serial);
  }
  // The three good lanes got three different numbers.
  EXPECT_EQ(good.size(), 3u);
  // The faulty lane's record carries a number too, and it is none of the three that went into
  // loggers.
  EXPECT_EQ(good.count(*by_port[faulty.link_path()].serial), 0u);

  // The database recorded exactly the three numbers that went into loggers.
  sqlite3* handle = nullptr;
  // The database is opened read-only, so the check cannot change it.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::set<std::uint32_t> recorded;
  sqlite3_exec(
      handle, "SELECT f_ser_num FROM ser_num",
      [](void* out, int, char** values, char**) {
        // The callback gets each row's column as text; `out` is the set passed as the callback
        // argument. Returning 0 lets the query go on to the next row.
        static_cast<std::set<std::uint32_t>*>(out)->insert(static_cast<std::uint32_t>(std::stoul(values[0])));
        return 0;
      },
      &recorded, nullptr);
  sqlite3_close(handle);
  // Equality with `good` shows that the faulty lane's drawn number was not recorded.
  EXPECT_EQ(recorded, good);
}

// The JSON events of a run, leaving out the messages of standard error that Cli() mixes in.
std::vector<Json> JsonEvents(const std::string& out) {
  // Unlike Events, lines that do not start with '{' are skipped without failing, and lines that
  // fail to parse are dropped.
  std::vector<Json> events;
  for (const std::string& line : test::SplitLines(out)) {
    // `rfind` with position 0 checks only whether the line starts with '{'.
    if (line.rfind('{', 0) != 0) continue;
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) events.push_back(std::move(j));
  }
  return events;
}

// A number that went into a logger but not into the store is no success on any output: the end
// events, the summary and the table say so, and the exit status agrees.
TEST_F(CliRecords, UnrecordedNumberIsNoSuccessOnAnyOutput) {
  // A table with the expected name, plus a trigger that aborts every insert with the given
  // message. Recording a number always fails, while the uploads themselves can go through.
  const fs::path db = dir_ / "serials.db";
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(handle,
                     "CREATE TABLE ser_num(f_ser_num INTEGER, f_date REAL);"
                     "CREATE TRIGGER refuse BEFORE INSERT ON ser_num BEGIN SELECT RAISE(FAIL, 'disk is full'); END;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(handle);
  }
  std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << db.string() << "\n";
  SimProcess a({"--gen", "cx3"});
  SimProcess b({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS", a.link_path() + ":" + b.link_path());
  // Two `--port` options, one per lane, reused by the gang runs below.
  const std::string lanes = " --port " + a.link_path() + " --port " + b.link_path();

  // Options and the file may come in either order.
  const CliRun one = Cli("upload --master --json --port " + a.link_path() + " " + kCx3Sample);
  EXPECT_EQ(one.status, 1) << one.out;
  const std::vector<Json> events = JsonEvents(one.out);
  ASSERT_FALSE(events.empty()) << one.out;
  EXPECT_EQ(events.back()["event"], "end") << one.out;
  EXPECT_EQ(events.back()["status"], "not recorded") << one.out;
  EXPECT_NE(events.back()["result"], 0) << one.out;
  EXPECT_FALSE(a.Image().empty());

  const CliRun gang = Cli("upload --master --gang --json" + lanes + " " + kCx3Sample);
  EXPECT_EQ(gang.status, 1) << gang.out;
  int ends = 0;
  for (const Json& e : JsonEvents(gang.out)) {
    if (e["event"] == "end") {
      ++ends;
      EXPECT_EQ(e["status"], "not recorded") << e.dump();
      EXPECT_NE(e["result"], 0) << e.dump();
    } else if (e["event"] == "summary") {
      // Both lanes are counted as failed, and both for the same reason: 0 + 2 lanes, and
      // `not_recorded` equals `failed`.
      EXPECT_EQ(e["succeeded"], 0) << e.dump();
      EXPECT_EQ(e["failed"], 2) << e.dump();
      EXPECT_EQ(e["not_recorded"], 2) << e.dump();
    }
  }
  EXPECT_EQ(ends, 2) << gang.out;

  // The same gang run without `--json` prints the table.
  const CliRun table = Cli("upload --master --gang" + lanes + " " + kCx3Sample);
  EXPECT_EQ(table.status, 1) << table.out;
  int rows = 0;
  for (const std::string& line : test::SplitLines(table.out)) {
    if (line.find("number not recorded") != std::string::npos) ++rows;
    // No line anywhere may show a success cell, not only the two lane rows.
    EXPECT_EQ(line.find("| success"), std::string::npos) << line;
  }
  EXPECT_EQ(rows, 2) << table.out;
}

// With --json a refused upload (exit 2) ends with an event that names the refusal and the message
// shown for it; after a store failure that message is the store's.
TEST_F(CliRecords, RefusalUnderJsonIsAnEvent) {
  // This file is never created, so the first case cannot open it.
  const std::string missing = (dir_ / "missing.cx3").string();
  struct Case {
    std::string args;
    std::string message;  // the start of the event's message
  };
  // Each case is refused before any logger is used: a missing file, a number with a non-hex digit,
  // one number for a gang, and a database that cannot be opened.
  const Case cases[] = {
      {"upload " + missing, "Cannot open " + missing},
      {"upload " + kCx3Sample + " --serial 12G4", "Wrong serial number"},
      {"upload " + kCx3Sample + " --gang --serial 12", "--serial: one serial number cannot go into several loggers"},
      {"upload --master " + kCx3Sample, "Cannot open serial keys database"},
  };
  // The database path lies in a folder that does not exist. Only the `--master` case reads it.
  std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << (dir_ / "gone" / "serials.db").string() << "\n";
  // No bridge is listed, so none of the cases has a logger to reach.
  const ScopedEnv ports("CORVAX_USB_PORTS", "");
  for (const Case& c : cases) {
    // Labels any failure in this iteration with the case's arguments.
    SCOPED_TRACE(c.args);
    const CliRun r = Cli(c.args + " --json");
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<Json> events = JsonEvents(r.out);
    // A refusal gives exactly one JSON event: no start and no progress.
    ASSERT_EQ(events.size(), 1u) << r.out;
    const Json& end = events.back();
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["status"], "refused");
    EXPECT_EQ(end["result"], 2);
    // A prefix test, since the message may go on past the expected start.
    EXPECT_EQ(end["message"].get<std::string>().rfind(c.message, 0), 0u) << end.dump();
  }
}

// The second lane's logger never answers, so that lane fails while the first succeeds.
TEST_F(CliRecords, GangJsonEventsCarryTheirLane) {
  SimProcess a({"--gen", "cx3"});
  SimProcess silent({"--gen", "cx3", "--fault", "silent"});
  const ScopedEnv ports("CORVAX_USB_PORTS", a.link_path() + ":" + silent.link_path());

  const CliRun r =
      Cli("upload " + kCx3Sample + " --gang --json --port " + a.link_path() + " --port " + silent.link_path());
  // One failed lane makes the exit status 1.
  EXPECT_EQ(r.status, 1);
  std::map<int, std::string> end_status;
  for (const Json& e : Events(r.out)) {
    // Only the summary event has no lane.
    if (e["event"] == "summary") {
      EXPECT_EQ(e["succeeded"], 1);
      EXPECT_EQ(e["failed"], 1);
      continue;
    }
    ASSERT_TRUE(e.contains("lane")) << e.dump();
    // Lanes are numbered from 1 in the order of the `--port` options.
    if (e["event"] == "end") end_status[e["lane"].get<int>()] = e["status"];
  }
  EXPECT_EQ(end_status, (std::map<int, std::string>{{1, "success"}, {2, "failed"}}));
  const std::size_t events_before = a.Events().size();

  // Status 2, not the 1 of a missing bridge: these are argument refusals, even though "a" and "b"
  // name no bridge.
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --gang --serial 12").status, 2);
  EXPECT_EQ(Cli("upload " + kCx3Sample + " --port a --port b").status, 2);

  // A preset number is one number too: no lane starts, no logger is touched.
  std::ofstream(dir_ / "sn.ini") << "[serial]\nsn1=0000ABCD\n";
  const CliRun preset = Cli("upload " + kCx3Sample + " --gang --port " + a.link_path());
  EXPECT_EQ(preset.status, 2);
  EXPECT_NE(preset.out.find("one serial number cannot go into several loggers"), std::string::npos) << preset.out;
  EXPECT_EQ(a.Events().size(), events_before);
}

TEST_F(CliRecords, HistoryFiltersAndFormats) {
  using std::chrono::system_clock;
  // Reads the text as a UTC time: `timegm`, unlike `mktime`, ignores the local time zone.
  auto at = [](const char* iso) {
    std::tm tm{};
    EXPECT_NE(::strptime(iso, "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    return system_clock::from_time_t(::timegm(&tm));
  };
  struct Row {
    const char* time;
    std::optional<std::uint32_t> serial;
    int result;
    const char* last_line;
  };
  // The last row's text holds quotes and a comma, for the CSV quoting below. Rows 1 and 3 carry
  // the same serial, 0x102.
  const std::vector<Row> rows = {
      {"2026-12-01T08:00:00", 0x101, 0, "upload succeeded"},
      {"2026-12-02T09:30:00", 0x102, 1, "not compared; upload fialed"},
      {"2026-12-03T10:00:00", std::nullopt, 1, "corvax not found"},
      {"2026-12-03T11:00:00", 0x102, 0, "he said \"ok\", then left"},
  };
  // Writes straight into the journal that `history` reads by default.
  JournalWriter writer(Journal().string());
  for (const Row& row : rows) {
    UploadRecord r;
    r.time = at(row.time);
    r.station = "st1";
    r.port = "/dev/ttyUSB0";
    r.file = "demo.cx3";
    r.serial = row.serial;
    r.result = row.result;
    r.last_line = row.last_line;
    std::string error;
    ASSERT_TRUE(writer.Write(r, error)) << error;
  }

  // Which rows each filter keeps, by their last lines, through --json.
  struct Filter {
    std::string args;
    std::vector<std::string> kept;
  };
  // Each expected list is in journal order. `--serial` is read as hex, so 102 and 00000101 match
  // 0x102 and 0x101. `--failed` keeps non-zero results. `--since` with only a day keeps rows from
  // that day's start; with a time of day, only rows at or after it. Several filters must all hold.
  const std::vector<Filter> filters = {
      {"", {rows[0].last_line, rows[1].last_line, rows[2].last_line, rows[3].last_line}},
      {"--serial 102", {rows[1].last_line, rows[3].last_line}},
      {"--serial 00000101", {rows[0].last_line}},
      {"--failed", {rows[1].last_line, rows[2].last_line}},
      {"--since 2026-12-03", {rows[2].last_line, rows[3].last_line}},
      {"--since 2026-12-03T10:30", {rows[3].last_line}},
      {"--since 2026-12-02 --failed --serial 102", {rows[1].last_line}},
  };
  for (const Filter& f : filters) {
    const CliRun r = Cli("history --json " + f.args);
    EXPECT_EQ(r.status, 0) << f.args;
    std::vector<std::string> kept;
    for (const Json& e : Events(r.out)) kept.push_back(e["last_line"]);
    EXPECT_EQ(kept, f.kept) << f.args;
  }

  // Header plus the two failed rows gives three lines; the earlier failure comes first, with its
  // time shown in UTC.
  const CliRun table = Cli("history --failed");
  EXPECT_EQ(table.status, 0);
  const std::vector<std::string> table_lines = test::SplitLines(table.out);
  ASSERT_EQ(table_lines.size(), 3u) << table.out;
  EXPECT_EQ(table_lines[0].rfind("time (UTC)", 0), 0u);
  EXPECT_EQ(table_lines[1].rfind("2026-12-02 09:30:00", 0), 0u);

  // Header plus the one row that matches both filters. The quoted text is wrapped in quotes, with
  // each inner quote doubled.
  const CliRun csv = Cli("history --csv --serial 102 --since 2026-12-03");
  EXPECT_EQ(csv.status, 0);
  const std::vector<std::string> csv_lines = test::SplitLines(csv.out);
  ASSERT_EQ(csv_lines.size(), 2u) << csv.out;
  EXPECT_EQ(csv_lines[0].rfind("time,station,", 0), 0u);
  EXPECT_NE(csv_lines[1].find(",\"he said \"\"ok\"\", then left\","), std::string::npos) << csv_lines[1];

  // Texts from a station or a file name that a spreadsheet would run as a formula stay text.
  UploadRecord formula;
  formula.time = at("2026-12-04T08:00:00");
  formula.station = "@st2";
  formula.file = "=HYPERLINK(\"http://example.invalid\",\"x\").cx3";
  formula.serial = 0x103;
  formula.result = -1;
  formula.last_line = "+1 more";
  std::string error;
  ASSERT_TRUE(writer.Write(formula, error)) << error;
  const CliRun neutral = Cli("history --csv --serial 103");
  EXPECT_EQ(neutral.status, 0);
  const std::vector<std::string> neutral_lines = test::SplitLines(neutral.out);
  ASSERT_EQ(neutral_lines.size(), 2u) << neutral.out;
  EXPECT_NE(neutral_lines[1].find(",'@st2,"), std::string::npos) << neutral_lines[1];
  EXPECT_NE(neutral_lines[1].find(",\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"x\"\").cx3\","), std::string::npos)
      << neutral_lines[1];
  EXPECT_NE(neutral_lines[1].find(",-1,'+1 more,"), std::string::npos) << neutral_lines[1];

  // Refused: a non-hex digit, nine digits, words, a one-digit day, and both output formats at
  // once. Then dates and times that cannot exist: month 13 or 0, day 0, the 30th of February, the
  // 29th of February in a year that is not a leap year (including a century year not divisible by
  // 400), the 31st of a 30-day month, hour 25 or 24, minute 60 and second 60.
  for (const char* bad :
       {"--serial 12G", "--serial 123456789", "--since yesterday", "--since 2026-12-3", "--json --csv",
        // Dates and times that do not exist.
        "--since 2026-13-45", "--since 2026-00-10", "--since 2026-02-30", "--since 2026-02-29", "--since 2100-02-29",
        "--since 2026-04-31", "--since 2026-12-00", "--since 2026-12-01T25:61", "--since 2026-12-01T24:00",
        "--since 2026-12-01T23:60", "--since 2026-12-01T23:59:60"}) {
    EXPECT_EQ(Cli(std::string("history ") + bad).status, 2) << bad;
  }
  // Accepted: a leap day in a leap year, a leap day in a century year divisible by 400, and a
  // year's last second.
  for (const char* good : {"--since 2028-02-29", "--since 2000-02-29", "--since 2026-12-31T23:59:59"}) {
    EXPECT_EQ(Cli(std::string("history ") + good).status, 0) << good;
  }
}

TEST_F(CliRecords, HistoryTableOfALongJournalKeepsItsColumns) {
  // More rows than the table takes its widths from: the later ones are printed as they are read.
  const fs::path journal = Journal();
  // The journal is written with a plain stream here, so its folder has to be made first.
  fs::create_directories(journal.parent_path());
  {
    std::ofstream out(journal);
    UploadRecord r;
    r.station = "st1";
    r.port = "/dev/ttyUSB0";
    r.file = "demo.cx3";
    r.result = 0;
    for (int i = 0; i < 1500; ++i) {
      // One record per second, with serials 0 to 1499, each written as one JSON line.
      r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'400'000 + i));
      r.serial = static_cast<std::uint32_t>(i);
      out << RecordToJson(r) << "\n";
    }
  }
  const CliRun table = Cli("history");
  ASSERT_EQ(table.status, 0) << table.out.substr(0, 500);
  const std::vector<std::string> lines = test::SplitLines(table.out);
  // Header plus 1500 rows.
  ASSERT_EQ(lines.size(), 1501u);
  // Rows 1, 1000 and 1500 hold serials 0, 999 and 1499. Each serial must start at the header's
  // column, including rows past the ones the widths were taken from.
  const std::size_t serial_column = lines[0].find("serial");
  for (const std::size_t row : {std::size_t{1}, std::size_t{1000}, std::size_t{1500}}) {
    EXPECT_EQ(lines[row].find(FormatSerial(static_cast<std::uint32_t>(row - 1))), serial_column) << lines[row];
  }
}

TEST_F(CliRecords, HistoryReadsTheJournalBesideTheSettingsFileWhateverTheCurrentFolder) {
  // A relative journal path in the settings file.
  std::ofstream(dir_ / "cx_firm.ini") << "[records]\njournal=records/uploads.jsonl\n";
  UploadRecord r;
  r.last_line = "beside the settings";
  std::string error;
  ASSERT_TRUE(JournalWriter((dir_ / "records" / "uploads.jsonl").string()).Write(r, error)) << error;
  fs::create_directories(dir_ / "elsewhere" / "records");
  r.last_line = "in the current folder";
  ASSERT_TRUE(JournalWriter((dir_ / "elsewhere" / "records" / "uploads.jsonl").string()).Write(r, error)) << error;

  // The current folder holds a journal at the same relative path; only the one beside the settings
  // file may be read.
  const CliRun history = Cli("history --json", dir_ / "elsewhere");
  EXPECT_EQ(history.status, 0) << history.out;
  const std::vector<Json> events = Events(history.out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["last_line"], "beside the settings");
}

TEST_F(CliRecords, AJournalThatCannotBeWrittenIsReported) {
  SimProcess sim({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  // A plain file where the journal's folder should be, so the folder cannot be created.
  std::ofstream(dir_ / "blocker") << "a file where the journal's folder should be";
  std::ofstream(dir_ / "cx_firm.ini") << "[records]\njournal=" << (dir_ / "blocker" / "uploads.jsonl").string() << "\n";

  const CliRun r = Cli("upload " + kCx3Sample);
  EXPECT_EQ(r.status, 0);  // the logger was programmed; the record's failure is reported beside it
  // The message names the path that could not be created.
  EXPECT_NE(r.out.find("Upload record not written: cannot create " + (dir_ / "blocker").string()), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace corvax
