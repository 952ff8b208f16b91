// Serial-number database throughput: 1, 8 and 32 concurrent lanes (one process each, as many
// lanes as a line runs on one store) draw, claim and record numbers as fast as they can on each
// store (one cycle = what one factory job costs the store; each lane holds its number's
// reservation from its draw to its record, as a running job does). Reported: draws per second in
// all, refused draws or records (there must be none), then the recorded numbers are checked for
// duplicates (there must be none) and left claims (there must be none: every cycle records its
// claim).
// Then the cost of one upload record on each store, one station: a draw+claim+record cycle
// without and with the job's upload record in the record's transaction, and an upload record
// written on its own (a failed job's).
//
// Usage: bench_serial_db [seconds per run, default 2]
// The PostgreSQL runs need CORVAX_PG_URI (scripts/start-postgres); each run uses a fresh schema.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/message.hpp"
#include "sample_record.hpp"
#include "serial/serial_database.hpp"

namespace {

namespace fs = std::filesystem;
using corvax::SerialDatabase;

struct Counts {
  long cycles = 0;    // draws followed by a claim and a record
  long failures = 0;  // draws or records that failed
};

// One station: opens, waits for the start, then draws and records until the time is up.
[[noreturn]] void Station(const std::string& location, int go_fd, int report_fd, double seconds) {
  // A station's failure message goes to standard error, one line.
  corvax::SetMessageSink([](std::string_view, std::string_view text, corvax::MessageIcon) {
    std::string line(text);
    for (char& ch : line) ch = ch == '\n' ? ' ' : ch;
    std::fprintf(stderr, "station %d: %s\n", static_cast<int>(::getpid()), line.c_str());
  });
  Counts counts;
  {
    SerialDatabase db;
    const bool opened = db.OpenLocation(location) == 0;
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) ::_exit(1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (opened && db.Available() && std::chrono::steady_clock::now() < end) {
      const std::uint32_t n = db.NextSerialNumber();
      if (n == 0 || db.ClaimSerial(n) != 0 || db.MarkSerialUsed(n) != 0) {
        ++counts.failures;
        break;
      }
      ++counts.cycles;
    }
    if (!opened) ++counts.failures;
  }
  (void)!::write(report_fd, &counts, sizeof counts);
  ::_exit(0);
}

corvax::UploadRecord BenchRecord() { return corvax::bench::SampleRecord("bench-station", "bench_serial_db"); }

struct RecordCost {
  double cycle_us = 0;         // draw + claim + record
  double cycle_record_us = 0;  // the same with the upload record in the record's transaction
  double record_us = 0;        // one upload record on its own
  long failures = 0;
};

// Each of the three runs for a third of seconds.
RecordCost MeasureRecordCost(const std::string& location, double seconds) {
  RecordCost cost;
  SerialDatabase db;
  if (db.OpenLocation(location) != 0) {
    cost.failures = 1;
    return cost;
  }
  corvax::UploadRecord record = BenchRecord();
  const auto timed = [&](auto&& step) {
    long count = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds / 3);
    while (std::chrono::steady_clock::now() < end) {
      if (!step()) {
        ++cost.failures;
        break;
      }
      ++count;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return count > 0 ? us / static_cast<double>(count) : 0.0;
  };
  const auto cycle = [&](bool with_record) {
    const std::uint32_t n = db.NextSerialNumber();
    record.serial = n;
    return n != 0 && db.ClaimSerial(n) == 0 && db.MarkSerialUsed(n, with_record ? &record : nullptr) == 0;
  };
  cost.cycle_us = timed([&] { return cycle(false); });
  cost.cycle_record_us = timed([&] { return cycle(true); });
  record.result = 1;
  cost.record_us = timed([&] { return db.WriteUploadRecord(record) == 0; });
  return cost;
}

void ReportCost(const char* store, const RecordCost& c) {
  std::printf("%-10s %16.0f %20.0f %14.0f %18.0f %7ld\n", store, c.cycle_us, c.cycle_record_us,
              c.cycle_record_us - c.cycle_us, c.record_us, c.failures);
  std::fflush(stdout);
}

Counts RunStations(const std::string& location, int stations, double seconds) {
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) std::exit(1);
  std::vector<pid_t> pids;
  for (int i = 0; i < stations; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      Station(location, go[0], report[1], seconds);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  // Let every station open its database before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string starts(static_cast<std::size_t>(stations), 'g');
  (void)!::write(go[1], starts.data(), starts.size());
  Counts total;
  for (int i = 0; i < stations; ++i) {
    Counts c;
    if (::read(report[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      total.cycles += c.cycles;
      total.failures += c.failures;
    } else {
      ++total.failures;
    }
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ::close(go[1]);
  ::close(report[0]);
  return total;
}

struct Tally {
  long rows = -1, dups = -1, claims = -1;
};

constexpr const char* kTallySql =
    "SELECT count(*), count(*) - count(DISTINCT f_ser_num), (SELECT count(*) FROM ser_num_claim) FROM ser_num";

Tally TallySqlite(const std::string& path) {
  sqlite3* db = nullptr;
  Tally t;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kTallySql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      t.rows = sqlite3_column_int64(stmt, 0);
      t.dups = sqlite3_column_int64(stmt, 1);
      t.claims = sqlite3_column_int64(stmt, 2);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return t;
}

std::string PgCommand(const std::string& uri, const std::string& sql) {
  PGconn* conn = PQconnectdb(uri.c_str());
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out;
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) {
    for (int col = 0; col < PQnfields(res); ++col) out += std::string(col ? " " : "") + PQgetvalue(res, 0, col);
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

Tally TallyPostgres(const std::string& location) {
  Tally t;
  const std::string out = PgCommand(location, kTallySql);
  std::sscanf(out.c_str(), "%ld %ld %ld", &t.rows, &t.dups, &t.claims);
  return t;
}

void Report(const char* store, int stations, double seconds, const Counts& c, const Tally& tally) {
  std::printf("%-10s %8d %20.0f %8ld %8ld %8ld %10ld %7ld\n", store, stations, static_cast<double>(c.cycles) / seconds,
              c.cycles, c.failures, tally.rows, tally.dups, tally.claims);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int station_counts[] = {1, 8, 32};
  std::printf("%-10s %8s %20s %8s %8s %8s %10s %7s\n", "store", "lanes", "draws/s (+claim+rec)", "cycles", "refused",
              "rows", "duplicates", "claims");

  const fs::path dir = fs::temp_directory_path() / ("corvax_bench_db_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int stations : station_counts) {
    const std::string path = (dir / ("serials_" + std::to_string(stations) + ".db")).string();
    std::ofstream(path).flush();
    const Counts c = RunStations(path, stations, seconds);
    Report("sqlite", stations, seconds, c, TallySqlite(path));
  }

  const char* uri = std::getenv("CORVAX_PG_URI");
  const bool postgres = uri != nullptr && *uri != '\0';
  const auto pg_location = [&](const std::string& schema) {
    const std::string base = uri;
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  };

  std::printf("\nupload record cost, one station (microseconds per operation)\n");
  std::printf("%-10s %16s %20s %14s %18s %7s\n", "store", "draw+claim+record", "...+upload record", "record in txn",
              "upload record alone", "failed");
  {
    corvax::SetMessageSink([](std::string_view, std::string_view text, corvax::MessageIcon) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    });
    const std::string path = (dir / "records.db").string();
    std::ofstream(path).flush();
    ReportCost("sqlite", MeasureRecordCost(path, seconds));
    if (postgres) {
      const std::string schema = "corvax_bench_rec_" + std::to_string(::getpid());
      PgCommand(uri, "CREATE SCHEMA " + schema);
      ReportCost("postgresql", MeasureRecordCost(pg_location(schema), seconds));
      PgCommand(uri, "DROP SCHEMA " + schema + " CASCADE");
    }
  }
  fs::remove_all(dir);

  if (!postgres) {
    std::printf("postgresql: skipped (CORVAX_PG_URI is not set)\n");
    return 0;
  }
  for (int stations : station_counts) {
    const std::string schema = "corvax_bench_" + std::to_string(::getpid()) + "_" + std::to_string(stations);
    PgCommand(uri, "CREATE SCHEMA " + schema);
    const std::string location = pg_location(schema);
    const Counts c = RunStations(location, stations, seconds);
    Report("postgresql", stations, seconds, c, TallyPostgres(location));
    PgCommand(uri, "DROP SCHEMA " + schema + " CASCADE");
  }
  return 0;
}
