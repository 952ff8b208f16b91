// Kill soak: 8 factory stations run `corvax_cli upload --master` against simulated cx3 loggers
// (one corvax_sim per upload: each upload is a fresh logger), and about half of the uploads are
// killed with SIGKILL at a random moment (draw, claim, transfer, final checksum, record). At the
// end each logger's serial-number slot is read back and compared with the database:
//   duplicated  numbers found in two or more loggers (must be 0);
//   unaccounted numbers in a logger that are neither recorded nor claimed (must be 0);
//   open claims numbers claimed and never recorded (killed stations; a supervisor settles them);
//   gaps        numbers between the first and the last used that are not recorded.
//
// Usage: bench_kill_soak [uploads, default 1000] [stations, default 8]
// Runs on a SQLite file and, with CORVAX_PG_URI set (scripts/start-postgres), on PostgreSQL.

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef CORVAX_CLI_PATH
#define CORVAX_CLI_PATH CORVAX_BINARY_DIR "/src/cli/corvax_cli"
#endif
const char* const kImage = CORVAX_SOURCE_DIR "/samples/demo.cx3";
constexpr std::size_t kSlot = 0x140;

struct Outcome {
  bool killed = false;
  int status = -1;           // exit status when not killed
  std::uint32_t number = 0;  // in the logger's slot; 0: no block reached the logger
};

// Starts corvax_cli with the station's environment; returns its pid.
pid_t StartCli(const std::string& config_dir, const std::string& port) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("CORVAX_CONFIG_DIR=") || entry.starts_with("CORVAX_USB_PORTS=")) continue;
    env_text.push_back(entry);
  }
  env_text.push_back("CORVAX_CONFIG_DIR=" + config_dir);
  env_text.push_back("CORVAX_USB_PORTS=" + port);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cli = CORVAX_CLI_PATH, upload = "upload", master = "--master", image = kImage;
  char* argv[] = {cli.data(), upload.data(), master.data(), image.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

Outcome OneUpload(const std::string& config_dir, std::mt19937& rng, double kill_share, int max_kill_us) {
  corvax::test::SimProcess sim({"--gen", "cx3"});
  Outcome out;
  const pid_t pid = StartCli(config_dir, sim.link_path());
  if (std::uniform_real_distribution<double>(0, 1)(rng) < kill_share) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_kill_us)(rng)));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.killed = WIFSIGNALED(status);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<std::uint8_t> image = sim.Image();
  if (image.size() >= kSlot + 4) {
    out.number = std::uint32_t{image[kSlot]} | std::uint32_t{image[kSlot + 1]} << 8 |
                 std::uint32_t{image[kSlot + 2]} << 16 | std::uint32_t{image[kSlot + 3]} << 24;
  }
  return out;
}

std::vector<std::int64_t> SqliteColumn(const std::string& path, const char* sql) {
  std::vector<std::int64_t> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::int64_t> PgColumn(const std::string& uri, const std::string& sql) {
  std::vector<std::int64_t> out;
  PGconn* conn = PQconnectdb(uri.c_str());
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(res); ++i) out.push_back(std::atoll(PQgetvalue(res, i, 0)));
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

void Soak(const char* store, const std::string& location, const fs::path& dir, int uploads, int stations,
          const std::function<std::vector<std::int64_t>(const char*)>& column) {
  const std::string config_dir = dir.string() + "/";
  std::ofstream(dir / "cx_firm.ini") << "[database]\nfilename=" << location << "\n";

  // How long an upload takes without a kill: the random kill moments cover it, and a little more.
  std::mt19937 calibrate_rng(1);
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome probe = OneUpload(config_dir, calibrate_rng, 0.0, 0);
  const int upload_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  std::vector<Outcome> outcomes{probe};

  std::mutex m;
  std::atomic<int> next{1};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(1000 + s));
      while (next++ < uploads) {
        const Outcome o = OneUpload(config_dir, rng, 0.5, upload_us * 6 / 5);
        std::lock_guard lock(m);
        outcomes.push_back(o);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::vector<std::int64_t> recorded = column("SELECT f_ser_num FROM ser_num");
  const std::vector<std::int64_t> claimed = column("SELECT f_ser_num FROM ser_num_claim");
  const std::set<std::int64_t> recorded_set(recorded.begin(), recorded.end());
  const std::set<std::int64_t> claimed_set(claimed.begin(), claimed.end());

  std::map<std::uint32_t, int> loggers_per_number;
  int killed = 0, ok = 0, failed = 0, written = 0;
  for (const Outcome& o : outcomes) {
    killed += o.killed ? 1 : 0;
    ok += (!o.killed && o.status == 0) ? 1 : 0;
    failed += (!o.killed && o.status != 0) ? 1 : 0;
    if (o.number != 0) {
      ++written;
      ++loggers_per_number[o.number];
    }
  }
  int duplicated = 0, unaccounted = 0;
  for (const auto& [number, loggers] : loggers_per_number) {
    duplicated += loggers > 1 ? 1 : 0;
    if (recorded_set.count(number) == 0 && claimed_set.count(number) == 0) ++unaccounted;
  }
  std::int64_t highest = 100;
  for (const std::int64_t n : recorded) highest = std::max(highest, n);
  for (const std::int64_t n : claimed) highest = std::max(highest, n);
  const std::int64_t gaps = (highest - 100) - static_cast<std::int64_t>(recorded_set.size());

  std::printf("%-10s uploads %d (%d stations, %.1f s): killed %d, succeeded %d, failed %d, loggers with a number %d\n",
              store, static_cast<int>(outcomes.size()), stations, seconds, killed, ok, failed, written);
  std::printf("%-10s recorded %zu (%zu recorded twice), open claims %zu, gaps %lld, duplicated in loggers %d, "
              "in a logger but free %d\n",
              store, recorded.size(), recorded.size() - recorded_set.size(), claimed_set.size(),
              static_cast<long long>(gaps), duplicated, unaccounted);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int stations = argc > 2 ? std::atoi(argv[2]) : 8;
  ::signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("corvax_kill_soak_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "serials.db").string();
  std::ofstream(db).flush();
  Soak("sqlite", db, dir, uploads, stations, [&](const char* sql) { return SqliteColumn(db, sql); });

  const char* uri = std::getenv("CORVAX_PG_URI");
  if (uri == nullptr || *uri == '\0') {
    std::printf("postgresql: skipped (CORVAX_PG_URI is not set)\n");
  } else {
    const std::string schema = "corvax_soak_" + std::to_string(::getpid());
    PgColumn(uri, "CREATE SCHEMA " + schema);
    const std::string base = uri;
    const std::string location =
        base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
    Soak("postgresql", location, dir, uploads, stations, [&](const char* sql) { return PgColumn(location, sql); });
    PgColumn(uri, "DROP SCHEMA " + schema + " CASCADE");
  }
  fs::remove_all(dir);
  return 0;
}
