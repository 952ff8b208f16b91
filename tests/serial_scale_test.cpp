// The serial-number database at line scale, on both stores: many lanes holding numbers at once,
// gang stations and single stations drawing together, and the release of a claim only when its
// station is provably gone (recorded in audit_log), through the store and through corvax_cli.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "serial/serial_database.hpp"
#include "support/cli_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/store_fixture.hpp"
#include "support/text_lines.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::optional<std::int64_t>>;

class ScaleTest : public test::StoreTest {
 protected:
  // A station in a child process that draws a number, claims it and works on it until it is
  // killed. Returns the child's pid (-1 when it could not start) and the number (0: failed).
  [[nodiscard]] std::pair<pid_t, std::uint32_t> WorkingStation() const {
    int ready[2];
    if (::pipe(ready) != 0) return {-1, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      SetMessageSink({});
      SerialDatabase db;
      std::uint32_t n = db.OpenLocation(location_) == 0 ? db.NextSerialNumber() : 0;
      if (n != 0 && db.ClaimSerial(n) != 0) n = 0;
      (void)!::write(ready[1], &n, sizeof n);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    std::uint32_t n = 0;
    if (pid < 0 || ::read(ready[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
    ::close(ready[0]);
    return {pid, n};
  }

  static void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  std::unique_ptr<SerialStore> Store() {
    DbStatus st;
    auto store = OpenSerialStore(location_, st);
    EXPECT_NE(store, nullptr) << st.description;
    return store;
  }

  void ExpectNoDuplicates() {
    const Rows rows = Recorded();
    EXPECT_EQ(std::set(rows.begin(), rows.end()).size(), rows.size()) << "a number was recorded twice";
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::nullopt), 0);
  }
};

// Sixteen lanes of one gang station, each holding its number for its whole job.
TEST_P(ScaleTest, SixteenLanesOnOneStoreAllGetNumbers) {
  constexpr std::size_t kLanes = 16;
  std::vector<std::unique_ptr<SerialDatabase>> lanes;
  std::set<std::uint32_t> numbers;
  for (std::size_t i = 0; i < kLanes; ++i) {
    lanes.push_back(Station());
    const std::uint32_t n = lanes.back()->NextSerialNumber();
    ASSERT_NE(n, 0u) << "lane " << i + 1 << ": " << (messages_.empty() ? "" : messages_.back());
    ASSERT_EQ(lanes.back()->ClaimSerial(n), 0);
    numbers.insert(n);
  }
  EXPECT_EQ(numbers.size(), kLanes);
  EXPECT_EQ(*numbers.begin(), 101u);
  EXPECT_EQ(*numbers.rbegin(), 116u);
  for (std::size_t i = 0; i < kLanes; ++i) ASSERT_EQ(lanes[i]->MarkSerialUsed(static_cast<std::uint32_t>(101 + i)), 0);
  EXPECT_EQ(Recorded().size(), kLanes);
  EXPECT_TRUE(Claimed().empty());
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// Above the base, numbers recorded out of order by other stations and open claims form islands; each
// draw lands on the next gap, never on a number in use.
TEST_P(ScaleTest, DrawsFillTheGapsBetweenNumbersInUseAboveTheBase) {
  auto db = Station();
  for (const int n : {502, 503, 504, 510, 500}) {  // 500 last: the base
    Raw().Exec("INSERT INTO ser_num(f_ser_num, f_date) VALUES(" + std::to_string(n) + ", 1)");
  }
  Raw().Exec("INSERT INTO ser_num_claim(f_ser_num, f_station, f_date, f_state) VALUES(505, 'far:1', 1, 'claimed')");
  std::vector<std::uint32_t> drawn;
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t n = db->NextSerialNumber();
    ASSERT_NE(n, 0u) << messages_.back();
    ASSERT_EQ(db->ClaimSerial(n), 0);
    drawn.push_back(n);
  }
  EXPECT_EQ(drawn, (std::vector<std::uint32_t>{501, 506, 507, 508, 509, 511}));
}

// Two gang stations of eight lanes and eight single stations, all drawing at once, in processes of
// their own: no draw is refused and no number goes out twice.
TEST_P(ScaleTest, TwoGangsOfEightAndEightBusyStationsNeverFailOrRepeat) {
  constexpr int kGangs = 2;
  constexpr int kLanesPerGang = 8;
  constexpr int kGangRounds = 3;
  constexpr int kStations = 8;
  constexpr int kStationCycles = 10;
  { auto create_tables = Station(); }

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const auto spawn = [&](auto&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      SetMessageSink({});
      char start = 0;
      if (::read(go[0], &start, 1) != 1) ::_exit(10);
      ::_exit(body());
    }
    return pid;
  };
  const std::string location = location_;
  std::vector<pid_t> children;
  for (int g = 0; g < kGangs; ++g) {
    children.push_back(spawn([&location]() -> int {
      std::vector<std::unique_ptr<SerialDatabase>> lanes;
      for (int i = 0; i < kLanesPerGang; ++i) {
        lanes.push_back(std::make_unique<SerialDatabase>());
        if (lanes.back()->OpenLocation(location) != 0) return 2;
      }
      for (int round = 0; round < kGangRounds; ++round) {
        // Every lane draws and claims, then all run at once, then each records its own.
        std::vector<std::uint32_t> numbers;
        for (auto& lane : lanes) {
          const std::uint32_t n = lane->NextSerialNumber();
          if (n == 0) return 3;
          if (lane->ClaimSerial(n) != 0) return 4;
          numbers.push_back(n);
        }
        for (std::size_t i = 0; i < lanes.size(); ++i) {
          if (lanes[i]->MarkSerialUsed(numbers[i]) != 0) return 5;
        }
      }
      return 0;
    }));
  }
  for (int s = 0; s < kStations; ++s) {
    children.push_back(spawn([&location]() -> int {
      SerialDatabase db;
      if (db.OpenLocation(location) != 0) return 2;
      for (int i = 0; i < kStationCycles; ++i) {
        const std::uint32_t n = db.NextSerialNumber();
        if (n == 0) return 3;
        if (db.ClaimSerial(n) != 0) return 4;
        if (db.MarkSerialUsed(n) != 0) return 5;
      }
      return 0;
    }));
  }
  ::close(go[0]);
  const std::string starts(children.size(), 'g');
  ASSERT_EQ(::write(go[1], starts.data(), starts.size()), static_cast<ssize_t>(starts.size()));
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(Recorded().size(),
            static_cast<std::size_t>(kGangs * kLanesPerGang * kGangRounds + kStations * kStationCycles));
  ExpectNoDuplicates();
  EXPECT_TRUE(Claimed().empty());
}

// A station keeps the reservation of a claimed number while its job runs, also when it draws the
// next number meanwhile (the window's "From database" during a job), until the number is recorded
// or its claim released.
TEST_P(ScaleTest, ClaimedNumberStaysReservedUntilRecordedOrReleased) {
  auto station = Station();
  auto observer = Store();
  ASSERT_NE(observer, nullptr);
  const auto reserved = [&](std::int64_t n) {
    bool held = false;
    EXPECT_TRUE(observer->IsReservedElsewhere(n, held).ok());
    return held;
  };
  ASSERT_EQ(station->NextSerialNumber(), 101u);
  ASSERT_EQ(station->ClaimSerial(101), 0);
  ASSERT_EQ(station->NextSerialNumber(), 102u);  // drawn during the job of 101
  EXPECT_TRUE(reserved(101));
  EXPECT_TRUE(reserved(102));
  ASSERT_EQ(station->MarkSerialUsed(101), 0);
  EXPECT_FALSE(reserved(101));
  EXPECT_TRUE(reserved(102));

  // A job that wrote nothing releases its claim and keeps the drawn number for the next job.
  ASSERT_EQ(station->ClaimSerial(102), 0);
  station->ReleaseClaim(102);
  EXPECT_TRUE(reserved(102));
  EXPECT_TRUE(Claimed().empty());
  // Released under a newer draw, the number goes back to the other stations.
  ASSERT_EQ(station->ClaimSerial(102), 0);
  ASSERT_EQ(station->NextSerialNumber(), 103u);
  station->ReleaseClaim(102);
  EXPECT_FALSE(reserved(102));
  EXPECT_EQ(Station()->NextSerialNumber(), 102u);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// Whether a claim's station may still be working on it, for each way of knowing.
TEST_P(ScaleTest, StationIsAliveWhileItHoldsTheNumberOrItsProcessRunsHere) {
  const std::string self = StationName();
  const std::string host = self.substr(0, self.rfind(':'));
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  struct Case {
    std::string station;
    bool reserved;  // another store holds the number's reservation
    bool alive;
  };
  const Case cases[] = {
      {"far-away-host:4242", true, true},
      {"far-away-host:4242", false, false},
      {host + ":" + std::to_string(::getpid()), false, true},
      {host + ":" + std::to_string(dead), false, false},
      {host + ":" + std::to_string(dead), true, true},
      {host + ":not-a-pid", false, true},  // this host, but no process to ask: in doubt
      {host, false, true},
  };
  auto store = Store();
  ASSERT_NE(store, nullptr);
  auto holder = Store();
  ASSERT_NE(holder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station + (c.reserved ? " reserved" : ""));
    DbStatus st;
    if (c.reserved) {
      ASSERT_EQ(holder->TryReserve(200, st), ReserveResult::Taken);
    }
    SerialClaim claim;
    claim.number = 200;
    claim.station = c.station;
    bool alive = !c.alive;
    ASSERT_TRUE(StationAlive(*store, claim, alive).ok());
    EXPECT_EQ(alive, c.alive);
    holder->ReleaseReservation(200);
  }
}

// ---- corvax_cli serials

using test::CliRun;

// Runs corvax_cli in folder cwd with the arguments (shell-quoted by the caller).
CliRun Cli(const std::string& args, const fs::path& cwd) {
  return test::RunShell(std::string(CORVAX_CLI_PATH) + " " + args, cwd, cwd);
}

// A supervisor cannot release the number of a station that is still working on it; once the
// station is gone the release goes through and is recorded, also in a store made before the log.
TEST_P(ScaleTest, ReleaseWaitsUntilTheStationIsGoneAndIsAudited) {
  const test::ScratchDir scratch("corvax_serials");
  std::ofstream(scratch.path() / "cx_firm.ini") << "[database]\nfilename=" << location_ << "\n";
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", scratch.path().string());
  { auto create = Station(); }
  Raw().Exec("DROP TABLE audit_log");

  const auto [pid, number] = WorkingStation();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(number, 101u);
  const std::string self = StationName();
  const std::string child = self.substr(0, self.rfind(':')) + ":" + std::to_string(pid);

  CliRun listed = Cli("serials", scratch.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(test::SplitLines(listed.out).size(), 1u) << listed.out;
  EXPECT_EQ(listed.out.rfind("00000065  claimed  ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("  " + child + "  alive\n"), std::string::npos) << listed.out;

  const CliRun refused = Cli("serials --release 65", scratch.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("station " + child + " is still working on it"), std::string::npos) << refused.err;
  EXPECT_EQ(Claimed(), (Rows{101}));
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM audit_log"), (Rows{0}));

  Kill(pid);
  listed = Cli("serials", scratch.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("  " + child + "  gone\n"), std::string::npos) << listed.out;
  const CliRun released = Cli("serials --release 65", scratch.path());
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(released.out, "Serial number 00000065 released\n");
  EXPECT_TRUE(Claimed().empty());

  EXPECT_EQ(Raw().Column("SELECT count(*) FROM audit_log WHERE f_action = 'release' AND f_station LIKE '%:%'"
                         " AND f_user <> '' AND f_time LIKE '____-__-__T__:__:__.___Z'"
                         " AND f_details LIKE '{\"serial\":\"00000065\",\"claim_station\":\"" +
                         child + "\",\"claim_time\":\"____-__-__T__:__:__.___Z\"%'"),
            (Rows{1}));
  // Released once: a second release finds no claim and writes nothing.
  EXPECT_EQ(Cli("serials --release 65", scratch.path()).status, 1);
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM audit_log"), (Rows{1}));
  // Released, the number is free again: nothing lies above it in ser_num.
  EXPECT_EQ(Station()->NextSerialNumber(), 101u);
}

// serials takes the store of the cx_firm.ini that upload takes: a relative file name from that
// file's folder, whatever the current folder.
TEST_P(ScaleTest, SerialsFindsARelativeStoreBesideItsSettingsFile) {
  if (GetParam() != test::Kind::Sqlite) GTEST_SKIP() << "a file path";
  const fs::path conf = fs::path(location_).parent_path();
  std::ofstream(conf / "cx_firm.ini") << "[database]\nfilename=" << fs::path(location_).filename().string() << "\n";
  const test::ScratchDir elsewhere("corvax_serials_cwd");
  std::ofstream(elsewhere.path() / fs::path(location_).filename()).close();  // must stay untouched
  const auto [pid, number] = WorkingStation();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(number, 101u);
  Kill(pid);

  const test::ScopedEnv config("CORVAX_CONFIG_DIR", conf.string());
  const CliRun listed = Cli("serials", elsewhere.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("00000065  claimed  ", 0), 0u) << listed.out;
  const CliRun released = Cli("serials --release 65", elsewhere.path());
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_TRUE(Claimed().empty());
  EXPECT_EQ(fs::file_size(elsewhere.path() / fs::path(location_).filename()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScaleTest, ::testing::Values(test::Kind::Sqlite, test::Kind::Postgres),
                         [](const ::testing::TestParamInfo<test::Kind>& param_info) {
                           return param_info.param == test::Kind::Sqlite ? std::string("Sqlite")
                                                                         : std::string("Postgres");
                         });

}  // namespace
}  // namespace corvax
