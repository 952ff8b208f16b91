// bench_serve: the line dashboard over a SQLite store of 1,000,000 upload records. Times the
// answers a page asks for (the latest 100, one serial number, yield by day over 30 days, and for
// reference the stations and the yield per firmware), then holds 50 event streams open while 20
// requests run at once and one new record is committed, and reads the server's memory.
// Usage: bench_serve [records]   (default 1000000)
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/message.hpp"
#include "serial/serial_database.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts to milliseconds as a double, so sub-millisecond fractions survive for the timing
// tables.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Formats t in UTC as ISO 8601 with a three-digit millisecond part and a trailing Z; t = 0 with ms
// = 5 gives "1970-01-01T00:00:00.005Z". The %03d only pads, so callers keep ms within 0 to 999.
std::string UtcText(std::time_t t, int ms) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, ms);
  return out;
}

// Rows spread evenly over the last 60 days: 8 stations, 5 firmware files, one job in 20 failed.
bool Fill(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // All rows go into one transaction with synchronous writes off, so a million inserts are
  // committed once. The upload_record table must already exist; main has OpenSerialStore create it
  // first.
  sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // One prepared statement serves every row. The fixed columns are literals in the SQL, and only
  // the seven numbered parameters change per row.
  sqlite3_prepare_v2(db,
                     "INSERT INTO upload_record(f_time, f_station, f_user, f_tool_version, f_front_end, f_port, "
                     "f_bridge_serial, f_file, f_file_size, f_sha256, f_version, f_device_code, f_device_id, "
                     "f_ser_num, f_serial_source, f_result, f_last_line, f_duration_ms) "
                     "VALUES(?1, ?2, 'operator', '2.14', 'corvax_firm', '/dev/ttyUSB0', 'FT1000', ?3, 32768, ?4, "
                     "532, 48, 'CX3', ?5, 'database', ?6, ?7, 10500)",
                     -1, &stmt, nullptr);
  const std::time_t now = std::time(nullptr);
  const std::time_t start = now - 60L * 86400;
  std::vector<std::string> stations, files, hashes;
  for (int i = 0; i < 8; ++i)
    stations.push_back("line" + std::to_string(i / 4 + 1) + "-station" + std::to_string(i % 4 + 1));
  for (int i = 0; i < 5; ++i) {
    files.push_back("fw/cx3-logger-2." + std::to_string(10 + i) + ".cx3");
    // Each firmware file gets a distinct 64-character hash: 63 'a' followed by its digit.
    hashes.push_back(std::string(63, 'a') + static_cast<char>('0' + i));
  }
  for (long i = 0; i < rows; ++i) {
    // Times are spaced evenly from start. With 1,000,000 rows each row is 5.184 s after the
    // previous one, and row 500,000 falls 30 days in.
    const std::time_t t =
        start + static_cast<std::time_t>((60.0 * 86400.0) * static_cast<double>(i) / static_cast<double>(rows));
    // Exactly one row in each 20 fails: rows 7, 27, 47 and so on.
    const bool failed = i % 20 == 7;
    const std::string time = UtcText(t, static_cast<int>(i % 1000));
    sqlite3_bind_text(stmt, 1, time.c_str(), -1, SQLITE_TRANSIENT);
    // The station changes every row over 8 values. File and hash change together every 1000 rows
    // over 5 values, so a file always carries its own hash.
    sqlite3_bind_text(stmt, 2, stations[static_cast<std::size_t>(i % 8)].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, files[static_cast<std::size_t>(i / 1000 % 5)].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, hashes[static_cast<std::size_t>(i / 1000 % 5)].c_str(), -1, SQLITE_STATIC);
    // Serial numbers are 0x1000 plus the row index, unique for every row.
    sqlite3_bind_int64(stmt, 5, 0x1000 + i);
    sqlite3_bind_int(stmt, 6, failed ? 3 : 0);
    sqlite3_bind_text(stmt, 7, failed ? "The logger does not answer" : "Upload succeeded", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      return false;
    }
    // The reset lets the statement run again. All seven parameters are rebound on the next pass.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  // ANALYZE after the commit gives the query planner statistics for the station's indexes. The
  // fill counts as good only if both statements succeed.
  const bool ok = sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Port 0 means the server did not start or its port was not read.
struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server StartServer(const std::string& store, const fs::path& dir) {
  int out[2];
  // A failed pipe returns pid -1 and port 0, which main reports as a server that did not start.
  if (::pipe(out) != 0) return {};
  Server s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int err = ::open((dir / "serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::execl(CORVAX_CLI_PATH, CORVAX_CLI_PATH, "serve", "--db", store.c_str(), "--listen", "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto deadline = Clock::now() + 30s;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    // The 100 ms poll timeout lets the 30 s deadline be checked while the child is silent.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file or a read error means the child closed its stdout, so no port line is coming.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (const auto colon = line.rfind(':'); colon != std::string::npos) s.port = std::atoi(line.c_str() + colon + 1);
  return s;
}

// Returns the text after "key:" with leading blanks removed; for VmRSS this is something like
// "12345 kB". Returns "?" when the key is absent or the file cannot be read.
std::string ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      const auto first = line.find_first_not_of(" \t", key.size() + 1);
      return line.substr(first);
    }
  }
  return "?";
}

// Median and worst of `runs` answers to path.
void Time(int port, const std::string& name, const std::string& path, int runs, double goal_ms) {
  // One client is reused for every run. The first non-200 status or missing answer prints FAILED
  // and abandons the remaining runs. bytes reports the size of the last answer.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30s);
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto res = client.Get(path);
    times.push_back(Ms(Clock::now() - t0));
    if (!res || res->status != 200) {
      std::printf("%-28s FAILED (%s)\n", name.c_str(), res ? std::to_string(res->status).c_str() : "no answer");
      return;
    }
    bytes = res->body.size();
  }
  std::sort(times.begin(), times.end());
  // The median is the middle element after sorting; for 21 runs it is index 10, the eleventh
  // fastest.
  const double median = times[times.size() / 2];
  // A goal_ms of 0 prints timings only, with no verdict.
  std::printf("%-28s median %8.1f ms  worst %8.1f ms  (%zu bytes)%s\n", name.c_str(), median, times.back(), bytes,
              goal_ms > 0 ? (median < goal_ms ? "  goal met" : "  GOAL MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  corvax::SetMessageSink([](std::string_view, std::string_view text, corvax::MessageIcon) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  });
  const fs::path dir = fs::temp_directory_path() / ("corvax_bench_serve_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string store = (dir / "line.db").string();
  std::ofstream(store).flush();
  {
    corvax::DbStatus status;
    // The handle lives only in this block, so it goes out of scope before Fill opens its own
    // connection.
    auto station = corvax::OpenSerialStore(store, status);  // the tables and indexes, as a station makes them
    if (station == nullptr) {
      std::fprintf(stderr, "cannot open the store: %s\n", status.description.c_str());
      return 1;
    }
  }
  auto t0 = Clock::now();
  if (!Fill(store, rows)) return 1;
  std::printf("store: %ld upload records written in %.1f s (%.0f MiB)\n", rows, Ms(Clock::now() - t0) / 1000.0,
              static_cast<double>(fs::file_size(store)) / 1048576.0);

  const Server server = StartServer(store, dir);
  if (server.port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::time_t month_ago = std::time(nullptr) - 30L * 86400;
  // Only the date part is kept, YYYY-MM-DD of 30 days ago.
  const std::string since = UtcText(month_ago, 0).substr(0, 10);
  Time(server.port, "latest 100", "/api/uploads", 21, 200);
  // With 1,000,000 rows this asks for serial 0x1000 + 41255 = 45351, the serial of row 41255.
  Time(server.port, "one serial number", "/api/uploads?serial=" + std::to_string(0x1000 + rows / 2 % 0xFFFF), 21, 200);
  Time(server.port, "yield by day, 30 days", "/api/yield?by=day&since=" + since, 5, 1000);
  Time(server.port, "yield by firmware, 30 days", "/api/yield?by=firmware&since=" + since, 5, 0);
  Time(server.port, "stations", "/api/stations", 5, 0);
  Time(server.port, "failed, one station", "/api/uploads?failed=1&station=line1-station2", 5, 0);
  Time(server.port, "CSV, 1000 records", "/api/uploads.csv?limit=1000", 5, 0);

  // 50 event streams, then 20 requests at once and one new record.
  constexpr int kStreams = 50;
  constexpr int kRequests = 20;
  std::atomic<int> opened{0}, delivered{0};
  std::atomic<bool> stop{false};
  std::vector<double> latency(kStreams, -1);
  // committed is written before has_commit is set, and stream threads read it only after seeing
  // has_commit true. The atomic store and load order the two.
  Clock::time_point committed{};
  std::atomic<bool> has_commit{false};
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(15s);
      bool counted = false;
      (void)client.Get("/events", [&](const char* data, std::size_t size) {
        if (!counted) {
          counted = true;
          ++opened;
        }
        // Upload events seen before the commit is flagged are ignored, so a latency is always
        // measured from this commit.
        if (std::string_view(data, size).find("event: upload") != std::string_view::npos && has_commit) {
          latency[static_cast<std::size_t>(i)] = Ms(Clock::now() - committed);
          ++delivered;
          return false;
        }
        return !stop;
      });
    });
  }
  // Waits up to 10 s for every stream to receive its first chunk; the count is reported either
  // way.
  for (auto deadline = Clock::now() + 10s; opened < kStreams && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  std::printf("event streams open: %d of %d\n", opened.load(), kStreams);

  std::atomic<int> answered{0};
  std::vector<std::thread> requests;
  t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(30s);
      // Requests alternate between the two endpoints, ten each.
      auto res = client.Get(i % 2 == 0 ? "/api/uploads" : "/api/stations");
      if (res && res->status == 200) ++answered;
    });
  }
  {
    corvax::DbStatus status;
    auto station = corvax::OpenSerialStore(store, status);
    corvax::UploadRecord r;
    r.time = std::chrono::system_clock::now();
    r.station = "bench-station";
    r.result = 0;
    // The clock starts before AddUpload, so each latency includes the write itself.
    committed = Clock::now();
    has_commit = true;
    if (station == nullptr || !station->AddUpload(r).ok()) std::fprintf(stderr, "the new record was not written\n");
  }
  for (auto& t : requests) t.join();
  std::printf("parallel requests answered: %d of %d in %.0f ms (with %d streams open)\n", answered.load(), kRequests,
              Ms(Clock::now() - t0), opened.load());
  // Waits up to 5 s for the record to reach every stream that opened.
  for (auto deadline = Clock::now() + 5s; delivered < opened && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  std::vector<double> got;
  for (const double l : latency) {
    if (l >= 0) got.push_back(l);
  }
  std::sort(got.begin(), got.end());
  std::printf("new record delivered to %zu of %d streams: median %.0f ms, worst %.0f ms after its commit\n", got.size(),
              kStreams, got.empty() ? -1.0 : got[got.size() / 2], got.empty() ? -1.0 : got.back());
  // VmHWM is the peak resident size over the server's life, VmRSS the current one.
  std::printf("server memory: VmRSS %s, VmHWM %s, threads %s\n", ProcStatus(server.pid, "VmRSS").c_str(),
              ProcStatus(server.pid, "VmHWM").c_str(), ProcStatus(server.pid, "Threads").c_str());

  // stop makes any stream still open end at its next chunk. The exit status is -1 when the server
  // ended on a signal rather than by exiting.
  stop = true;
  t0 = Clock::now();
  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::printf("stopped on SIGTERM in %.0f ms, exit status %d\n", Ms(Clock::now() - t0),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Streams are joined only after the server is gone, so a stream still waiting ends when its
  // connection closes.
  for (auto& t : streams) t.join();
  fs::remove_all(dir);
  return 0;
}
