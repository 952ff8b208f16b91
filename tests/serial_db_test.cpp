// The serial-number database on both stores: draws, reservations between stations, recording,
// failures, and several station processes at once. PostgreSQL cases run when CORVAX_PG_URI names
// a server (scripts/start-postgres); each case works in a schema of its own.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/message.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "serial/postgres_store.hpp"
#include "serial/serial_database.hpp"
#include "serial/serial_source.hpp"
#include "support/recording_front.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"
#include "support/store_fixture.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDisabled = "\nGeneration of serial keys will be disabled";

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool EndsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

using test::Kind;
using test::PgUri;
using test::RawDb;
using test::RawSqlite;
using test::StoreTest;

TEST_P(StoreTest, EmptyTablesStartAt101AndRedrawTakesTheSameRowAgain) {
  auto db = Station();
  EXPECT_EQ(db->NextSerialNumber(), 101u);
  EXPECT_EQ(TempRows(101), 1);
  // A second draw releases the station's own reservation first and takes the same number.
  EXPECT_EQ(db->NextSerialNumber(), 101u);
  EXPECT_EQ(TempRows(101), 1);
  EXPECT_TRUE(messages_.empty());
}

TEST_P(StoreTest, RecordingMovesTheBaseOn) {
  auto db = Station();
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(500, 45000.5)");
  ASSERT_EQ(db->NextSerialNumber(), 501u);
  const double before = OleAutomationDateNowUtc();
  ASSERT_EQ(db->MarkSerialUsed(501), 0);
  EXPECT_EQ(Recorded().back(), 501);
  const std::string date_sql = GetParam() == Kind::Sqlite
                                   ? "SELECT CAST(f_date * 86400 AS INTEGER) FROM ser_num WHERE f_ser_num = 501"
                                   : "SELECT CAST(f_date * 86400 AS BIGINT) FROM ser_num WHERE f_ser_num = 501";
  const auto stored_s = *Raw().Column(date_sql).at(0);
  EXPECT_NEAR(static_cast<double>(stored_s), before * 86400, 5.0);
  EXPECT_EQ(db->NextSerialNumber(), 502u);
  EXPECT_TRUE(db->Available());
  EXPECT_TRUE(messages_.empty());
}

TEST_P(StoreTest, FreeReservationRowIsReusedNotDuplicated) {
  auto db = Station();
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(500, 45000.5)");
  Raw().Exec("INSERT INTO ser_num_temp(f_ser_num) VALUES(501)");
  EXPECT_EQ(db->NextSerialNumber(), 501u);
  EXPECT_EQ(TempRows(501), 1);
}

TEST_P(StoreTest, NumberHeldByAnotherStationIsPassedOver) {
  auto a = Station();
  auto b = Station();
  EXPECT_EQ(a->NextSerialNumber(), 101u);
  EXPECT_EQ(b->NextSerialNumber(), 102u);
  EXPECT_EQ(a->NextSerialNumber(), 101u);
  // Once a station's store is gone, its number is free again.
  a.reset();
  EXPECT_EQ(b->NextSerialNumber(), 101u);
}

TEST_P(StoreTest, NumberRecordedByAnotherStationMeanwhileIsNotDrawnAgain) {
  auto a = Station();
  auto b = Station();
  ASSERT_EQ(a->NextSerialNumber(), 101u);
  ASSERT_EQ(b->NextSerialNumber(), 102u);
  ASSERT_EQ(b->MarkSerialUsed(102), 0);
  ASSERT_EQ(b->NextSerialNumber(), 103u);  // releases 102, holds 103
  ASSERT_EQ(a->MarkSerialUsed(101), 0);
  // Base 101 (the last row): 102 is recorded and 103 is held.
  EXPECT_EQ(a->NextSerialNumber(), 104u);
  const auto rows = Recorded();
  EXPECT_EQ(std::set(rows.begin(), rows.end()).size(), rows.size());
}

TEST_P(StoreTest, UnusableLastRowFailsTheDrawAndDisables) {
  const char* cases[] = {"NULL", "-5", "4294967296"};
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    messages_.clear();
    auto db = Station();
    Raw().Exec(std::string("INSERT INTO ser_num(f_ser_num, f_date) VALUES(") + value + ", 0)");
    EXPECT_EQ(db->NextSerialNumber(), 0u);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(StartsWith(messages_[0], "Database error\n")) << messages_[0];
    EXPECT_TRUE(EndsWith(messages_[0], kDisabled)) << messages_[0];
    EXPECT_FALSE(db->Available());
    EXPECT_FALSE(db->IsOpen());
    // Disabled until the end: later draws and records fail with their messages.
    EXPECT_EQ(db->NextSerialNumber(), 0u);
    EXPECT_NE(db->MarkSerialUsed(101), 0);
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_TRUE(StartsWith(messages_[1], "Database error\n"));
    EXPECT_TRUE(StartsWith(messages_[2], "Database error\n"));
    EXPECT_NE(messages_[2].find("\nPlease check the next serial number for consistency"), std::string::npos);
    Raw().Exec("DELETE FROM ser_num");
  }
}

// However many numbers other stations hold, the draw passes over them all to the next free one.
TEST_P(StoreTest, NumbersHeldElsewhereArePassedOverHoweverMany) {
  std::vector<std::unique_ptr<SerialStore>> holders;
  auto db = Station();
  for (std::int64_t n = 101; n <= 120; ++n) {
    DbStatus st;
    holders.push_back(OpenSerialStore(location_, st));
    ASSERT_NE(holders.back(), nullptr) << st.description;
    ASSERT_EQ(holders.back()->TryReserve(n, st), ReserveResult::Taken);
  }
  EXPECT_EQ(db->NextSerialNumber(), 121u);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_TRUE(db->Available());
}

// Only the end of the 32-bit range ends a draw.
TEST_P(StoreTest, DrawFailsOnlyAtTheEndOfTheRange) {
  auto db = Station();
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(4294967294, 1)");
  EXPECT_EQ(db->NextSerialNumber(), 4294967295u);
  ASSERT_EQ(db->ClaimSerial(4294967295u), 0);
  EXPECT_EQ(db->NextSerialNumber(), 0u);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Database error\nno free serial number could be reserved among 4294967295 to 4294967295" +
                              std::string(kDisabled));
  EXPECT_FALSE(db->Available());
}

TEST_P(StoreTest, FailedRecordShowsTheConsistencyMessageAndDisables) {
  auto db = Station();
  ASSERT_EQ(db->NextSerialNumber(), 101u);
  Raw().Exec("DROP TABLE ser_num");
  EXPECT_NE(db->MarkSerialUsed(101), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(StartsWith(messages_[0], "Database error\n"));
  EXPECT_TRUE(
      EndsWith(messages_[0],
               "\nPlease check the next serial number for consistency\nGeneration of serial keys will be disabled"));
  EXPECT_FALSE(db->Available());
}

TEST_P(StoreTest, ServerRefusesToRecordANumberTwice) {
  auto db = Station();
  ASSERT_EQ(db->NextSerialNumber(), 101u);
  ASSERT_EQ(db->MarkSerialUsed(101), 0);
  EXPECT_NE(db->MarkSerialUsed(101), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("f_ser_num"), std::string::npos) << messages_[0];
  EXPECT_EQ(Recorded(), (std::vector<std::optional<std::int64_t>>{101}));
}

// A station killed while it holds a reservation frees it.
TEST_P(StoreTest, KilledStationsReservationIsFreed) {
  const auto [child, child_number] = HoldingStation();
  ASSERT_GT(child, 0);
  ASSERT_EQ(child_number, 101u);

  auto db = Station();
  EXPECT_EQ(db->NextSerialNumber(), 102u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(ReservableWithin(101, std::chrono::seconds(5)));
  EXPECT_EQ(db->NextSerialNumber(), 101u);
}

// Stations in separate processes draw and record at once; some are killed while they hold a
// number. No number is recorded twice and the killed stations' numbers are free again.
TEST_P(StoreTest, ConcurrentStationsNeverRecordANumberTwice) {
  constexpr int kWorkers = 4;
  constexpr int kVictims = 2;
  constexpr int kCyclesPerWorker = 15;
  { auto create_tables = Station(); }

  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetMessageSink({});
      SerialDatabase db;
      if (db.OpenLocation(location_) != 0) ::_exit(2);
      for (int i = 0; i < kCyclesPerWorker; ++i) {
        const std::uint32_t n = db.NextSerialNumber();
        if (n == 0) ::_exit(3);
        if (db.MarkSerialUsed(n) != 0) ::_exit(4);
      }
      ::_exit(0);
    }
    workers.push_back(pid);
  }

  std::vector<std::pair<pid_t, std::uint32_t>> victims;
  for (int v = 0; v < kVictims; ++v) {
    const auto [pid, n] = HoldingStation();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    victims.emplace_back(pid, n);
  }

  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }
  for (const auto& [pid, n] : victims) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(n, 0u);
    EXPECT_TRUE(ReservableWithin(n, std::chrono::seconds(5))) << n;
  }

  const auto rows = Recorded();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kWorkers * kCyclesPerWorker));
  EXPECT_EQ(std::set(rows.begin(), rows.end()).size(), rows.size()) << "a number was recorded twice";
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::nullopt), 0);
}

// A claim outlives its station and keeps the number from every draw until the number is
// recorded (in the same transaction that ends the claim) or a supervisor releases it.
TEST_P(StoreTest, ClaimsHoldNumbersUntilRecordedOrReleased) {
  using Rows = std::vector<std::optional<std::int64_t>>;
  auto a = Station();
  ASSERT_EQ(a->NextSerialNumber(), 101u);
  ASSERT_EQ(a->ClaimSerial(101), 0);
  a.reset();  // the station dies: its reservation ends, its claim does not

  auto b = Station();
  EXPECT_EQ(b->NextSerialNumber(), 102u);
  EXPECT_EQ(Claimed(), (Rows{101}));
  {
    DbStatus st;
    auto store = OpenSerialStore(location_, st);
    ASSERT_NE(store, nullptr) << st.description;
    std::vector<SerialClaim> claims;
    ASSERT_TRUE(store->ListClaims(claims).ok());
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].number, 101);
    EXPECT_EQ(claims[0].station, StationName());
    EXPECT_EQ(claims[0].state, "claimed");
    EXPECT_NEAR(claims[0].ole_date, OleAutomationDateNowUtc(), 1.0 / 24);
  }

  ASSERT_EQ(b->ClaimSerial(102), 0);
  ASSERT_EQ(b->MarkSerialUsed(102), 0);
  EXPECT_EQ(Claimed(), (Rows{101}));
  EXPECT_EQ(Recorded(), (Rows{102}));
  EXPECT_EQ(b->NextSerialNumber(), 103u);

  b->ReleaseClaim(101);
  EXPECT_EQ(Claimed(), Rows{});
  EXPECT_TRUE(messages_.empty());

  // A recorded number cannot be claimed again.
  EXPECT_NE(b->ClaimSerial(102), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(StartsWith(messages_[0], "Database error\n")) << messages_[0];
  EXPECT_NE(messages_[0].find("102"), std::string::npos) << messages_[0];
  EXPECT_FALSE(b->Available());
}

// A failed record leaves the claim, so the number is never drawn again.
TEST_P(StoreTest, FailedRecordKeepsTheClaim) {
  auto a = Station();
  ASSERT_EQ(a->NextSerialNumber(), 101u);
  ASSERT_EQ(a->ClaimSerial(101), 0);
  Raw().Exec(GetParam() == Kind::Sqlite
                 ? "CREATE TRIGGER refuse BEFORE INSERT ON ser_num BEGIN SELECT RAISE(FAIL, 'disk full'); END"
                 : "ALTER TABLE ser_num ADD CONSTRAINT refuse CHECK (f_ser_num < 0) NOT VALID");
  EXPECT_NE(a->MarkSerialUsed(101), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("\nPlease check the next serial number for consistency"), std::string::npos);
  a.reset();
  auto b = Station();
  EXPECT_EQ(b->NextSerialNumber(), 102u);
  EXPECT_EQ(Claimed(), (std::vector<std::optional<std::int64_t>>{101}));
  EXPECT_TRUE(Recorded().empty());
}

// A store that fails while drawing ends the draw with its own text, not with ten retries.
TEST_P(StoreTest, StoreFailureEndsTheDrawWithItsOwnWords) {
  auto db = Station();
  Raw().Exec("DROP TABLE ser_num_temp");
  EXPECT_EQ(db->NextSerialNumber(), 0u);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(StartsWith(messages_[0], "Database error\n")) << messages_[0];
  EXPECT_NE(messages_[0].find("ser_num_temp"), std::string::npos) << messages_[0];
  EXPECT_EQ(messages_[0].find("no free serial number"), std::string::npos) << messages_[0];
  EXPECT_FALSE(db->Available());
}

// Stores made by older stations hold only the two tables; opening one adds what is missing and
// leaves the rows as they were.
TEST_P(StoreTest, OlderStoreIsCompletedWithoutChangingItsRows) {
  const bool sqlite = GetParam() == Kind::Sqlite;
  Raw().Exec(sqlite ? "CREATE TABLE ser_num(f_ser_num INTEGER, f_date REAL)"
                    : "CREATE TABLE ser_num(f_ser_num integer, f_date double precision)");
  Raw().Exec(sqlite ? "CREATE TABLE ser_num_temp(f_ser_num INTEGER)" : "CREATE TABLE ser_num_temp(f_ser_num integer)");
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(700, 1.5)");
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(500, 2.5)");
  Raw().Exec("INSERT INTO ser_num_temp(f_ser_num) VALUES(501)");
  const std::string rows_sql = "SELECT f_ser_num * 10 + CAST(f_date AS INTEGER) FROM ser_num ORDER BY f_date";
  const auto before = Raw().Column(rows_sql);

  auto db = Station();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(Raw().Column(rows_sql), before);
  EXPECT_EQ(Recorded(), (std::vector<std::optional<std::int64_t>>{700, 500}));  // append order kept
  ASSERT_EQ(db->NextSerialNumber(), 501u);
  ASSERT_EQ(db->ClaimSerial(501), 0);
  ASSERT_EQ(db->MarkSerialUsed(501), 0);
  EXPECT_NE(db->MarkSerialUsed(700), 0);  // the unique index is in place
  EXPECT_EQ(TempRows(501), 1);
  // The upload records' table is there, empty, and takes a record with the next number.
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM upload_record"), (std::vector<std::optional<std::int64_t>>{0}));
  auto next = Station();  // the failed record above disabled the first one
  ASSERT_EQ(next->NextSerialNumber(), 502u);
  ASSERT_EQ(next->ClaimSerial(502), 0);
  UploadRecord record;
  record.serial = 502;
  record.result = 0;
  ASSERT_EQ(next->MarkSerialUsed(502, &record), 0);
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record"), (std::vector<std::optional<std::int64_t>>{502}));
}

// A store of the claims' time (ser_num_claim, no upload_record) gains the table and keeps its claims.
TEST_P(StoreTest, StoreWithoutUploadRecordsGainsTheTable) {
  {
    auto create = Station();
    ASSERT_EQ(create->NextSerialNumber(), 101u);
    ASSERT_EQ(create->ClaimSerial(101), 0);
  }
  Raw().Exec("DROP TABLE upload_record");
  auto db = Station();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(Claimed(), (std::vector<std::optional<std::int64_t>>{101}));
  UploadRecord record;
  record.serial = 101;
  record.result = 0;
  ASSERT_EQ(db->MarkSerialUsed(101, &record), 0);
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record"), (std::vector<std::optional<std::int64_t>>{101}));
  EXPECT_TRUE(Claimed().empty());
}

// An older file may already hold a number twice: it opens with one message and works on, and no
// further duplicate gets in.
TEST_P(StoreTest, DuplicatesInAnOlderStoreAreReportedOnceAtOpen) {
  { auto create = Station(); }
  Raw().Exec("DROP INDEX ser_num_f_ser_num_key");
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(300, 1)");
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(300, 2)");
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(301, 3)");

  auto db = Station();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("more than once (300 appears 2 times)"), std::string::npos) << messages_[0];
  EXPECT_TRUE(db->Available());
  ASSERT_EQ(db->NextSerialNumber(), 302u);
  ASSERT_EQ(db->ClaimSerial(302), 0);
  ASSERT_EQ(db->MarkSerialUsed(302), 0);
  EXPECT_EQ(db->NextSerialNumber(), 303u);
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_NE(db->MarkSerialUsed(301), 0);
  const auto rows = Recorded();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), 301), 1);
}

// The reservations live in the database file itself: deleting files beside it (a lock file left
// by older stations, or anything else) cannot free a number another station holds.
TEST_P(StoreTest, DeletingFilesBesideTheDatabaseFreesNoReservation) {
  if (GetParam() != Kind::Sqlite) GTEST_SKIP() << "the server holds PostgreSQL's reservations";
  const fs::path dir = fs::path(location_).parent_path();
  std::ofstream(location_ + ".lock").flush();
  const auto [child, child_number] = HoldingStation();
  ASSERT_GT(child, 0);
  ASSERT_EQ(child_number, 101u);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != fs::path(location_)) fs::remove(entry.path());
  }
  auto db = Station();
  EXPECT_EQ(db->NextSerialNumber(), 102u);
  ASSERT_EQ(db->ClaimSerial(102), 0);
  ASSERT_EQ(db->MarkSerialUsed(102), 0);
  // The store made no file of its own.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  EXPECT_EQ(files, std::vector<fs::path>{fs::path(location_)});
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(db->NextSerialNumber(), 103u);
}

// Closing a descriptor ends every POSIX lock of the process on that file, SQLite's included: a
// store closed while another store of the process is open must not take SQLite's locks with it.
TEST_P(StoreTest, ClosingAStoreKeepsSqliteLocksOfTheProcess) {
  if (GetParam() != Kind::Sqlite) GTEST_SKIP() << "SQLite only";
  auto a = Station();
  auto b = Station();
  RawSqlite writer(location_);
  writer.Exec("BEGIN IMMEDIATE");
  writer.Exec("INSERT INTO ser_num_temp(f_ser_num) VALUES(1)");
  b.reset();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* other = nullptr;
    if (sqlite3_open_v2(location_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    ::_exit(rc == SQLITE_BUSY ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process could write during our transaction";
  writer.Exec("ROLLBACK");
  EXPECT_EQ(a->NextSerialNumber(), 101u);
}

// A stalled server cannot hold a station past the client's own time limit.
TEST_P(StoreTest, StalledServerCallEndsAtTheClientLimit) {
  if (GetParam() != Kind::Postgres) GTEST_SKIP() << "PostgreSQL only";
  { auto create = Station(); }
  constexpr int kLimitMs = 300;
  DbStatus st;
  auto store = OpenPostgresStore(location_, st, kLimitMs);
  ASSERT_NE(store, nullptr) << st.description;
  Raw().Exec("BEGIN");
  Raw().Exec("LOCK TABLE ser_num IN ACCESS EXCLUSIVE MODE");
  const auto t0 = std::chrono::steady_clock::now();
  LastRecorded last;
  st = store->ReadLastRecorded(last);
  const auto waited = std::chrono::steady_clock::now() - t0;
  Raw().Exec("ROLLBACK");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.description, "the database server did not answer within 300 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(kLimitMs));
  EXPECT_LT(waited, std::chrono::milliseconds(kLimitMs + 4000));
  // The connection is given up: later calls fail at once.
  bool recorded = false;
  EXPECT_FALSE(store->IsRecorded(101, recorded).ok());
}

// A factory station programming corvax_sim is killed at each phase of a job. Whatever the logger
// received is never free for another draw: its number is claimed (or recorded).
enum class KillAt { Draw, Upload, AfterChecksum, Record };

struct KillingFront : test::RecordingFront {
  KillAt at = KillAt::Draw;
  SerialSnapshot job;
  SerialSnapshot JobSerial() const override { return job; }
  void SetProgressPos(int pos) override {
    if (at == KillAt::Upload && pos > 0) ::raise(SIGKILL);  // a block is in the logger
  }
  void AddLogLine(std::string_view text) override {
    if (at == KillAt::AfterChecksum && text == "upload succeeded") ::raise(SIGKILL);
  }
};

TEST_P(StoreTest, StationKilledAtAnyPhaseLeavesNoWrittenNumberFree) {
  const fs::path config = fs::temp_directory_path() / ("corvax_kill_" + std::to_string(::getpid()));
  fs::create_directories(config);
  std::ofstream(config / "cx_firm.ini") << "[database]\nfilename=" << location_ << "\n";
  std::uint32_t previous = 0;
  for (const KillAt at : {KillAt::Draw, KillAt::Upload, KillAt::AfterChecksum, KillAt::Record}) {
    SCOPED_TRACE(static_cast<int>(at));
    test::SimProcess sim({"--gen", "cx3"});
    const test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
    int pipe_fds[2];
    int go_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::pipe(go_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      SetMessageSink({});
      SerialSource source(config.string() + "/");
      source.StartUp(true);
      const std::uint32_t drawn = source.Number();
      (void)!::write(pipe_fds[1], &drawn, sizeof drawn);
      if (at == KillAt::Draw) ::raise(SIGKILL);
      const std::optional<SerialSnapshot> job = source.StartJob();
      if (!job) ::_exit(3);
      KillingFront front;
      front.at = at;
      front.job = *job;
      front.path = CORVAX_SOURCE_DIR "/samples/demo.cx3";
      front.cx3 = true;
      front.info = ClassifyFirmware(front.path).info;
      if (RunStartedJob(front.Request(), front, DefaultJobDevices()).result != 0) ::_exit(4);
      char step = 'r';
      (void)!::write(pipe_fds[1], &step, 1);
      (void)!::read(go_fds[0], &step, 1);
      (void)source.OnJobFinished(*job, 0, front.logger_written);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ::close(go_fds[0]);
    std::uint32_t number = 0;
    ASSERT_EQ(::read(pipe_fds[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
    ASSERT_NE(number, 0u);
    if (at == KillAt::Record) {
      // Another connection holds the write lock, so the station is killed while its record
      // transaction waits for it.
      char step = 0;
      ASSERT_EQ(::read(pipe_fds[0], &step, 1), 1);
      Raw().Exec(GetParam() == Kind::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
      if (GetParam() == Kind::Postgres) Raw().Exec("LOCK TABLE ser_num IN EXCLUSIVE MODE");
      ASSERT_EQ(::write(go_fds[1], &step, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(pid, SIGKILL);
    }
    ::close(go_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (at == KillAt::Record) Raw().Exec(GetParam() == Kind::Sqlite ? "COMMIT" : "ROLLBACK");

    const std::vector<std::uint8_t> image = sim.Image();
    const auto claimed = Claimed();
    const bool is_claimed = std::find(claimed.begin(), claimed.end(), number) != claimed.end();
    if (at == KillAt::Draw) {
      EXPECT_TRUE(image.empty());
      EXPECT_FALSE(is_claimed);
    } else {
      ASSERT_GE(image.size(), 0x144u);
      EXPECT_EQ(image[0x140] | image[0x141] << 8 | image[0x142] << 16 | image[0x143] << 24, static_cast<int>(number));
      EXPECT_TRUE(is_claimed);
      EXPECT_NE(number, previous);
      previous = number;
      // Any station's next draw passes over it.
      auto other = Station();
      EXPECT_NE(other->NextSerialNumber(), number);
    }
  }
  EXPECT_TRUE(Recorded().empty());
  fs::remove_all(config);
}

// ---- upload records in the store ----

// A factory station on this test's database, its journal in the same folder.
class FactoryStation {
 public:
  explicit FactoryStation(const std::string& location) {
    std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << location
                                        << "\n[records]\njournal=" << (dir_ / "uploads.jsonl").string() << "\n";
    source_ = std::make_unique<SerialSource>(dir_.string() + "/");
    source_->StartUp(true);
  }
  FactoryStation(const FactoryStation&) = delete;
  FactoryStation& operator=(const FactoryStation&) = delete;

  SerialSource& source() { return *source_; }
  JournalContents Journal() const {
    JournalContents journal;
    std::string error;
    EXPECT_TRUE(ReadJournal((dir_ / "uploads.jsonl").string(), journal, error)) << error;
    return journal;
  }

 private:
  const test::ScratchDir scratch_{"corvax_rec"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<SerialSource> source_;  // ends before its folder is removed
};

UploadRecord JobRecord(const SerialSnapshot& job, int result) {
  UploadRecord r;
  r.time = std::chrono::system_clock::now();
  r.station = "line-3";
  r.user = "op";
  r.front_end = "corvax_cli";
  r.port = "/dev/ttyUSB1";
  r.file = "demo.cx3";
  r.sha256 = std::string(64, 'a');
  if (job.wanted) r.serial = job.number;
  r.serial_source = job.origin == SerialOrigin::Draw ? "database" : "manual";
  r.result = result;
  r.last_line = "upload \xff failed";  // a stray byte from a device: the row must still go in
  r.duration_ms = 1234;
  return r;
}

void RefuseUploadRecords(RawDb& raw, Kind kind) {
  if (kind == Kind::Sqlite) {
    raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON upload_record BEGIN SELECT RAISE(ABORT, 'records refused'); END");
  } else {
    raw.Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'records refused'; "
             "END$$; CREATE TRIGGER refuse BEFORE INSERT ON upload_record FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
}

// After success the number's row, the end of its claim and the upload record are one transaction:
// when the upload record cannot go in, neither does the number, and its claim stays.
TEST_P(StoreTest, SuccessRecordsTheNumberAndItsUploadTogether) {
  FactoryStation station(location_);
  const std::optional<SerialSnapshot> job = station.source().StartJob();
  ASSERT_TRUE(job);
  ASSERT_EQ(job->number, 101u);
  const UploadRecord record = JobRecord(*job, 0);
  EXPECT_EQ(station.source().OnJobFinished(*job, 0, true, &record), 0);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(Recorded(), (std::vector<std::optional<std::int64_t>>{101}));
  EXPECT_TRUE(Claimed().empty());
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record"), (std::vector<std::optional<std::int64_t>>{101}));
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM upload_record WHERE f_result = 0 AND f_serial_source = 'database' "
                         "AND f_station = 'line-3' AND f_sha256 = '" +
                         std::string(64, 'a') +
                         "' AND f_duration_ms = 1234 AND f_serial_not_recorded IS NULL AND f_logger_version IS NULL"),
            (std::vector<std::optional<std::int64_t>>{1}));

  RefuseUploadRecords(Raw(), GetParam());
  const std::optional<SerialSnapshot> next = station.source().StartJob();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->number, 102u);
  const UploadRecord second = JobRecord(*next, 0);
  EXPECT_NE(station.source().OnJobFinished(*next, 0, true, &second), 0);
  EXPECT_EQ(Recorded(), (std::vector<std::optional<std::int64_t>>{101}));
  EXPECT_EQ(Claimed(), (std::vector<std::optional<std::int64_t>>{102}));
  EXPECT_EQ(*Raw().Column("SELECT count(*) FROM upload_record").at(0), 1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(StartsWith(messages_[0], "Database error\n")) << messages_[0];
  EXPECT_NE(messages_[0].find("records refused"), std::string::npos) << messages_[0];
  EXPECT_NE(messages_[0].find("could not be written to the database either"), std::string::npos) << messages_[0];
  EXPECT_FALSE(station.source().DbAvailable());
  // The journal says that the number went into a logger without being recorded.
  const JournalContents journal = station.Journal();
  ASSERT_EQ(journal.records.size(), 1u);
  EXPECT_EQ(journal.records[0].serial, 102u);
  EXPECT_NE(journal.records[0].serial_not_recorded.find("records refused"), std::string::npos);
}

// A number that could not be recorded for another reason still leaves its upload record, saying so.
TEST_P(StoreTest, UnrecordedNumberStillLeavesItsUploadRecord) {
  FactoryStation station(location_);
  const std::optional<SerialSnapshot> job = station.source().StartJob();
  ASSERT_TRUE(job);
  // Another station recorded the number meanwhile (an operator's hand, an older station).
  Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(" + std::to_string(job->number) + ", 1)");
  const UploadRecord record = JobRecord(*job, 0);
  EXPECT_NE(station.source().OnJobFinished(*job, 0, true, &record), 0);
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM upload_record WHERE f_serial_not_recorded IS NOT NULL AND f_ser_num = " +
                         std::to_string(job->number)),
            (std::vector<std::optional<std::int64_t>>{1}));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].find("either"), std::string::npos) << messages_[0];
  EXPECT_EQ(station.Journal().records.size(), 1u);
}

// Every other job of a factory station leaves its upload record; only a typed number (factory mode, store
// open) is recorded, as a drawn one is.
TEST_P(StoreTest, OtherJobsWriteTheirUploadRecordOnly) {
  struct Case {
    const char* name;
    bool typed;
    int result;
    bool written;
    bool claim_stays;
  };
  const Case cases[] = {
      {"failed before writing", false, 1, false, false},
      {"failed after writing", false, 4, true, true},
      {"typed number", true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryStation station(location_);
    if (c.typed) {
      ASSERT_EQ(station.source().CheckManualSerial("ABCD"), 0);
      station.source().OnSerialManual();
    }
    const std::optional<SerialSnapshot> job = station.source().StartJob();
    ASSERT_TRUE(job);
    const auto before = *Raw().Column("SELECT count(*) FROM upload_record").at(0);
    const UploadRecord record = JobRecord(*job, c.result);
    EXPECT_EQ(station.source().OnJobFinished(*job, c.result, c.written, &record), 0);
    EXPECT_EQ(*Raw().Column("SELECT count(*) FROM upload_record").at(0), before + 1);
    EXPECT_EQ(Raw().Column("SELECT f_result FROM upload_record ORDER BY id DESC LIMIT 1"),
              (std::vector<std::optional<std::int64_t>>{c.result}));
    EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record ORDER BY id DESC LIMIT 1"),
              (std::vector<std::optional<std::int64_t>>{job->number}));
    const auto claimed = Claimed();
    EXPECT_EQ(std::find(claimed.begin(), claimed.end(), job->number) != claimed.end(), c.claim_stays);
    EXPECT_TRUE(station.Journal().records.empty());  // the job's own line is RunUploadJob's
  }
  // A typed number in factory mode is claimed and recorded like a drawn one.
  EXPECT_EQ(Recorded(), (std::vector<std::optional<std::int64_t>>{0xABCD}));
  EXPECT_TRUE(messages_.empty()) << messages_.front();

  // A record the store refuses is reported; the numbering goes on.
  RefuseUploadRecords(Raw(), GetParam());
  FactoryStation station(location_);
  const std::optional<SerialSnapshot> job = station.source().StartJob();
  ASSERT_TRUE(job);
  const UploadRecord record = JobRecord(*job, 1);
  EXPECT_EQ(station.source().OnJobFinished(*job, 1, false, &record), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(StartsWith(messages_[0], "Upload record not written to the serial keys database\n")) << messages_[0];
  EXPECT_NE(messages_[0].find("records refused"), std::string::npos) << messages_[0];
  EXPECT_TRUE(station.source().DbAvailable());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return param_info.param == Kind::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

// ---- SQLite only: the file must exist.

class SqliteOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_sink_ = SetMessageSink([this](std::string_view caption, std::string_view text, MessageIcon) {
      captions_.emplace_back(caption);
      messages_.emplace_back(text);
    });
  }
  void TearDown() override { SetMessageSink(std::move(previous_sink_)); }
  const test::ScratchDir scratch_{"corvax_open"};
  const fs::path& dir_ = scratch_.path();
  std::vector<std::string> messages_, captions_;

 private:
  MessageSink previous_sink_;
};

TEST_F(SqliteOpenTest, MissingEmptyOrNonDatabasePathFailsToOpenWithoutCreatingAFile) {
  { std::ofstream(dir_ / "notes.txt") << "this is not a database, just some text that is long enough\n"; }
  const std::string cases[] = {
      "",
      (dir_ / "missing.db").string(),
      (dir_ / "no_such_dir" / "serials.db").string(),
      dir_.string(),
      (dir_ / "notes.txt").string(),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    messages_.clear();
    SerialDatabase db;
    EXPECT_NE(db.OpenLocation(path), 0);
    EXPECT_FALSE(db.Available());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(StartsWith(messages_[0], "Cannot open serial keys database \n")) << messages_[0];
    EXPECT_TRUE(EndsWith(messages_[0], kDisabled)) << messages_[0];
    EXPECT_GT(messages_[0].size(), std::string("Cannot open serial keys database \n").size() + kDisabled.size());
    EXPECT_EQ(captions_.back(), kAppName);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  EXPECT_FALSE(fs::exists(dir_ / "no_such_dir"));
}

TEST_F(SqliteOpenTest, EmptyExistingFileGetsItsTables) {
  const fs::path path = dir_ / "serials.db";
  std::ofstream(path).flush();
  SerialDatabase db;
  ASSERT_EQ(db.OpenLocation(path.string()), 0);
  EXPECT_TRUE(db.Available());
  EXPECT_EQ(db.NextSerialNumber(), 101u);
  EXPECT_TRUE(messages_.empty());
}

// ---- PostgreSQL: the password never reaches a message.

TEST(RedactPassword, MasksThePasswordInEverySpelling) {
  struct Case {
    const char* text;
    const char* uri;
    const char* want;
  };
  const Case cases[] = {
      {"connection to postgresql://bob:s3cr%40t@db:5432/x failed", "postgresql://bob:s3cr%40t@db/x",
       "connection to postgresql://bob:****@db:5432/x failed"},
      {"password s3cr@t rejected", "postgresql://bob:s3cr%40t@db/x", "password **** rejected"},
      {"bad option password=hunter22 host=db", "postgresql://db/x?password=hunter22",
       "bad option password=**** host=db"},
      {"role \"bob\" does not exist", "postgresql://bob@db/x", "role \"bob\" does not exist"},
      {"at postgres://u:p4ss@h/d", "postgresql://h/d", "at postgres://u:****@h/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactPassword(c.text, c.uri), c.want) << c.text;
  }
}

TEST(PostgresOpen, RefusedLoginShowsNoPassword) {
  const char* base = PgUri();
  if (base == nullptr) GTEST_SKIP() << "CORVAX_PG_URI is not set";
  std::vector<std::string> messages;
  MessageSink previous =
      SetMessageSink([&](std::string_view, std::string_view text, MessageIcon) { messages.emplace_back(text); });
  // The test server's address with a wrong password, and an unknown database.
  std::string uri = base;
  const auto at = uri.find('@');
  const auto scheme = uri.find("://") + 3;
  const std::string host_and_db = at == std::string::npos ? uri.substr(scheme) : uri.substr(at + 1);
  const std::string bad_uri = "postgresql://corvax_test:Wr0ngPassw0rdXyz@" + host_and_db;
  SerialDatabase db;
  EXPECT_NE(db.OpenLocation(bad_uri), 0);
  EXPECT_NE(db.OpenLocation(bad_uri + "_no_such_db"), 0);
  SetMessageSink(std::move(previous));
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& m : messages) {
    EXPECT_TRUE(StartsWith(m, "Cannot open serial keys database \n")) << m;
    EXPECT_EQ(m.find("Wr0ngPassw0rdXyz"), std::string::npos) << m;
  }
}

TEST(OleAutomationDate, CountsDaysFrom1899WithTheTimeAsFraction) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(OleAutomationDate(system_clock::time_point{}), 25569.0);
  // 2000-01-01 18:00 UTC
  EXPECT_DOUBLE_EQ(OleAutomationDate(system_clock::time_point{seconds{946749600}}), 36526.75);
}

}  // namespace
}  // namespace corvax
