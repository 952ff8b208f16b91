// corvax_cli serve, the line dashboard's server, run as the program it is against both stores:
// every answer and filter, CSV cells a spreadsheet would run, the token rules, the read-only
// connection, and the event stream (a new record arrives; Last-Event-ID resumes). PostgreSQL cases
// run when CORVAX_PG_URI names a server; each works in a schema of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/csv_cell.hpp"
#include "common/message.hpp"
#include "serial/record_reader.hpp"
#include "serial/serial_database.hpp"
#include "support/cli_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_lines.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const char* PgUri() {
  const char* uri = std::getenv("CORVAX_PG_URI");
  return (uri != nullptr && *uri != '\0') ? uri : nullptr;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// corvax_cli serve as a child process on a port of its own choosing.
class ServeProcess {
 public:
  ServeProcess(std::vector<std::string> args, const fs::path& stderr_file,
               std::vector<std::pair<std::string, std::string>> env = {})
      : stderr_file_(stderr_file) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::close(out[0]);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(CORVAX_CLI_PATH), const_cast<char*>("serve")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The first line says where it listens; an exit before it ends the wait.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const auto colon = line.rfind(':');
    if (line.starts_with("Serving the line dashboard on http://127.0.0.1:") && colon != std::string::npos) {
      port_ = std::stoi(line.substr(colon + 1));
    }
  }
  ~ServeProcess() {
    if (!exited_) (void)Stop();
    ::close(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5s);
    return client;
  }
  [[nodiscard]] std::string Errors() const { return ReadFile(stderr_file_); }

  // The exit status after SIGTERM (or after the program ended by itself); -1 when it did not end
  // within 5 s.
  int Stop() {
    if (!exited_) ::kill(pid_, SIGTERM);
    return Wait(5s);
  }
  int Wait(std::chrono::milliseconds limit) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return status_ = -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path stderr_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

// The program run to its end (refusals before serving).
struct Finished {
  int status;
  std::string errors;
};
Finished RunServe(const std::vector<std::string>& args, const fs::path& dir) {
  ServeProcess p(args, dir / "stderr.txt");
  const int status = p.Wait(10s);
  return {status, p.Errors()};
}

UploadRecord Record(const std::string& time, const std::string& station, std::optional<std::uint32_t> serial,
                    int result, const std::string& file = "fw/logger.cx3",
                    const std::string& sha = std::string(64, 'a')) {
  UploadRecord r;
  std::tm tm{};
  std::istringstream(time) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  r.time = std::chrono::system_clock::from_time_t(timegm(&tm));
  r.station = station;
  r.user = "operator";
  r.tool_version = "2.14";
  r.front_end = "corvax_cli";
  r.port = "/dev/ttyUSB0";
  r.bridge_serial = "FT1234";
  r.file = file;
  r.file_size = 32768;
  r.sha256 = sha;
  r.version = 0x0214;
  r.device_code = 0x30;
  r.device_id = "CX3";
  r.serial = serial;
  r.serial_source = serial ? "database" : "none";
  r.result = result;
  r.last_line = result == 0 ? "Upload succeeded" : "The logger does not answer";
  r.duration_ms = 1200;
  return r;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

enum class Kind { Sqlite, Postgres };

// A store as the stations make it, holding a few records, served by corvax_cli serve.
class ServeTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    previous_sink_ = SetMessageSink([](std::string_view, std::string_view, MessageIcon) {});
    if (GetParam() == Kind::Sqlite) {
      location_ = (dir_.path() / "serials.db").string();
      std::ofstream(location_).flush();
    } else {
      if (PgUri() == nullptr) GTEST_SKIP() << "CORVAX_PG_URI is not set";
      schema_ = "corvax_serve_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
      AdminExec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
      const std::string uri = PgUri();
      location_ = uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
    }
    DbStatus status;
    station_ = OpenSerialStore(location_, status);
    ASSERT_NE(station_, nullptr) << status.description;
  }

  void TearDown() override {
    station_.reset();
    if (!schema_.empty()) AdminExec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    SetMessageSink(std::move(previous_sink_));
  }

  static void AdminExec(const std::string& sql) {
    PGconn* conn = PQconnectdb(PgUri());
    PGresult* res = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
  }

  void Add(const UploadRecord& r) { ASSERT_TRUE(station_->AddUpload(r).ok()); }

  // Ids 1..6: three stations over three days, two failures, one file name a spreadsheet would run.
  void AddFixture() {
    Add(Record("2026-12-01T08:00:00", "st-a", 0x101, 0));
    Add(Record("2026-12-01T09:00:00", "st-b", 0x102, 3));
    Add(Record("2026-12-02T08:00:00", "st-a", 0x103, 0, "=HYPERLINK(\"http://x\",\"y\")", std::string(64, 'b')));
    Add(Record("2026-12-02T10:30:00", "st-c", 0x101, 0));
    Add(Record("2026-12-03T07:00:00", "st-b", std::nullopt, 1, "<b>markup</b>.cx3"));
    Add(Record("2026-12-03T09:15:00", "st-a", 0x104, 0));
  }

  std::unique_ptr<ServeProcess> Serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--db", location_, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ServeProcess>(args, dir_.path() / "serve.err");
    EXPECT_NE(p->port(), 0) << p->Errors();
    return p;
  }

  static Json GetJson(const ServeProcess& server, const std::string& path, int expect_status = 200) {
    auto res = server.Client().Get(path);
    if (!res) {
      ADD_FAILURE() << path << ": no answer";
      return {};
    }
    EXPECT_EQ(res->status, expect_status) << path << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  }

  static std::vector<std::int64_t> Ids(const Json& uploads) {
    std::vector<std::int64_t> ids;
    for (const auto& u : uploads["uploads"]) ids.push_back(u["id"].get<std::int64_t>());
    return ids;
  }

  test::ScratchDir dir_{"corvax_serve"};
  std::string location_;
  std::string schema_;
  std::unique_ptr<SerialStore> station_;
  MessageSink previous_sink_;
  static inline std::atomic<int> counter_{0};
};

INSTANTIATE_TEST_SUITE_P(Stores, ServeTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& kind) { return kind.param == Kind::Sqlite ? "Sqlite" : "Postgres"; });

TEST_P(ServeTest, UploadsAreNewestFirstWithTheJournalsKeys) {
  AddFixture();
  auto server = Serve();
  const Json all = GetJson(*server, "/api/uploads");
  EXPECT_EQ(Ids(all), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
  const Json& first = all["uploads"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  const std::vector<std::string> expected{"id",
                                          "time",
                                          "station",
                                          "user",
                                          "tool_version",
                                          "front_end",
                                          "port",
                                          "bridge_serial",
                                          "file",
                                          "file_size",
                                          "sha256",
                                          "version",
                                          "version_word",
                                          "device_code",
                                          "device_id",
                                          "logger_device_code",
                                          "logger_version",
                                          "logger_version_word",
                                          "serial",
                                          "serial_source",
                                          "serial_not_recorded",
                                          "result",
                                          "ok",
                                          "last_line",
                                          "duration_ms",
                                          "label"};
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(first["serial"], "00000104");
  EXPECT_EQ(first["time"], "2026-12-03T09:15:00.000Z");
  EXPECT_EQ(first["version"], "02.14");
  EXPECT_EQ(first["ok"], true);
  EXPECT_TRUE(all["uploads"][1]["serial"].is_null());
  EXPECT_EQ(all["uploads"][1]["file"], "<b>markup</b>.cx3");  // text stays text
  EXPECT_EQ(all["uploads"][1]["ok"], false);
}

TEST_P(ServeTest, UploadFiltersCombine) {
  AddFixture();
  auto server = Serve();
  const struct {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"limit=2", {6, 5}},
      {"serial=101", {4, 1}},
      {"serial=00000103", {3}},
      {"station=st-a", {6, 3, 1}},
      {"failed=1", {5, 2}},
      {"failed=0", {6, 5, 4, 3, 2, 1}},
      {"since=2026-12-02", {6, 5, 4, 3}},
      {"since=2026-12-02T10:30", {6, 5, 4}},
      {"before_id=4", {3, 2, 1}},
      {"before_id=4&limit=1", {3}},
      {"station=st-a&since=2026-12-02&failed=0", {6, 3}},
      {"station=nobody", {}},
      {"station=st-a'%20OR%20'1'='1", {}},  // a value is a value, never SQL
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(GetJson(*server, "/api/uploads?" + c.query)), c.ids) << c.query;
  for (const std::string bad :
       {"limit=0", "limit=x", "serial=123456789", "serial=xyz", "since=yesterday", "before_id=-1", "failed=maybe"}) {
    const Json answer = GetJson(*server, "/api/uploads?" + bad, 400);
    EXPECT_TRUE(answer.contains("error")) << bad;
  }
}

TEST_P(ServeTest, LimitIsAtMostAThousand) {
  // 1,005 rows written the way a station's store takes them, in one statement.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO upload_record(f_time, f_station, f_result) SELECT '2026-12-01T00:00:00.000Z', 'st', 0 FROM n";
  if (GetParam() == Kind::Sqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  } else {
    AdminExec("SET search_path TO " + schema_ + "; " + sql);
  }
  auto server = Serve();
  EXPECT_EQ(GetJson(*server, "/api/uploads")["uploads"].size(), 100U);
  EXPECT_EQ(GetJson(*server, "/api/uploads?limit=5000")["uploads"].size(), 1000U);
}

TEST_P(ServeTest, CsvHasAHeaderAndNeutralisesFormulas) {
  AddFixture();
  auto server = Serve();
  auto res = server->Client().Get("/api/uploads.csv?station=st-a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  std::vector<std::string> lines;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4U) << res->body;
  EXPECT_TRUE(lines[0].starts_with("id,time,station,user,")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("6,2026-12-03T09:15:00.000Z,st-a,")) << lines[1];
  // The file name goes out as text: an apostrophe first, quoted for its comma and quotes.
  EXPECT_NE(lines[2].find(R"x(,"'=HYPERLINK(""http://x"",""y"")",)x"), std::string::npos) << lines[2];
}

TEST(CsvCellTest, NeutralisesWhatASpreadsheetWouldRun) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {" edge", "\" edge\""},
      {"mid=dle", "mid=dle"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::CsvCell(c.in), c.out) << c.in;
}

TEST_P(ServeTest, YieldGroupsByDayFirmwareAndStation) {
  AddFixture();
  auto server = Serve();
  const Json day = GetJson(*server, "/api/yield?by=day");
  EXPECT_EQ(day, Json::parse(R"({"groups": [
      {"key": "2026-12-01", "jobs": 2, "passed": 1, "failed": 1},
      {"key": "2026-12-02", "jobs": 2, "passed": 2, "failed": 0},
      {"key": "2026-12-03", "jobs": 2, "passed": 1, "failed": 1}]})"));
  EXPECT_EQ(GetJson(*server, "/api/yield?by=day&since=2026-12-03")["groups"].size(), 1U);

  const Json firmware = GetJson(*server, "/api/yield?by=firmware");
  ASSERT_EQ(firmware["groups"].size(), 2U);
  EXPECT_EQ(firmware["groups"][0]["key"], std::string(64, 'a'));
  EXPECT_EQ(firmware["groups"][0]["jobs"], 5);
  EXPECT_EQ(firmware["groups"][0]["failed"], 2);
  EXPECT_EQ(firmware["groups"][0]["file"], "fw/logger.cx3");  // the name of its latest job
  EXPECT_EQ(firmware["groups"][0]["version"], "02.14");
  EXPECT_EQ(firmware["groups"][1]["file"], "=HYPERLINK(\"http://x\",\"y\")");

  const Json station = GetJson(*server, "/api/yield?by=station&since=2026-12-02");
  EXPECT_EQ(station, Json::parse(R"({"groups": [
      {"key": "st-a", "jobs": 2, "passed": 2, "failed": 0},
      {"key": "st-b", "jobs": 1, "passed": 0, "failed": 1},
      {"key": "st-c", "jobs": 1, "passed": 1, "failed": 0}]})"));
  EXPECT_TRUE(GetJson(*server, "/api/yield?by=week", 400).contains("error"));
}

TEST_P(ServeTest, StationsShowTheirLastJobAndToday) {
  AddFixture();
  const std::string now = Today();
  Add(Record(now, "st-b", 0x200, 0));
  Add(Record(now, "st-b", 0x201, 2));
  auto server = Serve();
  const Json stations = GetJson(*server, "/api/stations")["stations"];
  ASSERT_EQ(stations.size(), 3U);
  EXPECT_EQ(stations[0], Json::parse(R"({"station": "st-a", "last_time": "2026-12-03T09:15:00.000Z",
      "last_ok": true, "jobs_today": 0, "passed_today": 0})"));
  EXPECT_EQ(stations[1]["station"], "st-b");
  EXPECT_EQ(stations[1]["last_time"], now + ".000Z");
  EXPECT_EQ(stations[1]["last_ok"], false);
  EXPECT_EQ(stations[1]["jobs_today"], 2);
  EXPECT_EQ(stations[1]["passed_today"], 1);
}

TEST_P(ServeTest, ClaimsListTheOpenNumbers) {
  // 46357.25: 2026-12-01 06:00 UTC.
  ASSERT_TRUE(station_->Claim(0xABC, "st-a:42", 46357.25).ok());
  ASSERT_TRUE(station_->Claim(0x10, "st-b:7", 46357.5).ok());
  auto server = Serve();
  EXPECT_EQ(GetJson(*server, "/api/claims"), Json::parse(R"({"claims": [
      {"serial": "00000010", "station": "st-b:7", "time": "2026-12-01T12:00:00.000Z", "state": "claimed"},
      {"serial": "00000ABC", "station": "st-a:42", "time": "2026-12-01T06:00:00.000Z", "state": "claimed"}]})"));
}

TEST_P(ServeTest, PageIsSelfContainedUnderAStrictPolicy) {
  auto server = Serve();
  auto client = server->Client();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
  // Nothing from another host, no inline script.
  EXPECT_EQ(page->body.find("http://"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  for (const std::string path : {"/app.js", "/app.css", "/favicon.svg"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  // The script never inserts markup.
  auto js = client.Get("/app.js");
  EXPECT_EQ(js->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(js->body.find("insertAdjacentHTML"), std::string::npos);
}

TEST_P(ServeTest, ServerConnectionCannotWrite) {
  AddFixture();
  if (GetParam() == Kind::Sqlite) {
    station_.reset();
    const std::string before = ReadFile(location_);
    {
      auto server = Serve();
      for (const std::string path :
           {"/api/uploads", "/api/uploads.csv", "/api/yield?by=firmware", "/api/claims", "/api/stations"}) {
        (void)GetJson(*server, path, 200);
      }
      EXPECT_EQ(server->Stop(), 0);
    }
    EXPECT_EQ(ReadFile(location_), before);
    EXPECT_FALSE(fs::exists(location_ + "-journal"));
    EXPECT_FALSE(fs::exists(location_ + "-wal"));
    // The very connection the server opens refuses a write.
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(SqliteReadOnlyUri(location_).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
        SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM upload_record", nullptr, nullptr, nullptr), SQLITE_READONLY);
    sqlite3_close(db);
    return;
  }
  // A session with the server's options refuses a write, also after asking for a writable
  // transaction's default back.
  const std::string options = PostgresReadOnlyOptions(location_);
  const char* keywords[] = {"dbname", "options", nullptr};
  const char* values[] = {location_.c_str(), options.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "DELETE FROM upload_record");
  EXPECT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
  EXPECT_NE(std::string(PQresultErrorMessage(res)).find("read-only"), std::string::npos);
  PQclear(res);
  PQfinish(conn);
  auto server = Serve();
  EXPECT_EQ(Ids(GetJson(*server, "/api/uploads?limit=1")), (std::vector<std::int64_t>{6}));  // the schema of the URI
}

TEST_P(ServeTest, EventStreamDeliversNewRecordsAndResumes) {
  AddFixture();
  auto server = Serve();
  // Reads one stream until `count` events came or the time is up; the events' ids and the time
  // the last one took to come.
  const auto read_events = [&](httplib::Headers headers, std::size_t count, const std::function<void()>& then,
                               std::chrono::milliseconds wait) {
    std::vector<std::int64_t> ids;
    std::mutex mutex;
    std::atomic<bool> opened{false};
    std::thread reader([&] {
      auto client = server->Client();
      client.set_read_timeout(wait);
      std::string buffer;
      (void)client.Get("/events", headers, [&](const char* data, std::size_t size) {
        opened = true;
        buffer.append(data, size);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string event = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          if (event.starts_with("id: ") && event.find("\nevent: upload\ndata: {") != std::string::npos) {
            const std::int64_t id = std::stoll(event.substr(4));
            const Json record = Json::parse(event.substr(event.find("data: ") + 6));
            EXPECT_EQ(record["id"], id);
            std::lock_guard lock(mutex);
            ids.push_back(id);
          }
        }
        std::lock_guard lock(mutex);
        return ids.size() < count;
      });
    });
    while (!opened) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    then();
    const auto deadline = start + wait;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ids.size() >= count || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    return std::make_pair(ids, took);
  };

  // A fresh stream starts after the newest record: the next one committed comes within 1 s
  // (measured here with room for a loaded machine).
  const auto fresh = read_events(
      {}, 1, [&] { Add(Record(Today(), "st-d", 0x300, 0)); }, 3s);
  EXPECT_EQ(fresh.first, (std::vector<std::int64_t>{7}));
  EXPECT_LT(fresh.second, 2s);
  // Records committed while no one listened come after Last-Event-ID, in order.
  Add(Record(Today(), "st-d", 0x301, 0));
  Add(Record(Today(), "st-d", 0x302, 1));
  EXPECT_EQ(read_events(
                {{"Last-Event-ID", "7"}}, 2, [] {}, 3s)
                .first,
            (std::vector<std::int64_t>{8, 9}));
  EXPECT_EQ(read_events(
                {}, 1, [] {}, 1s)
                .first,
            (std::vector<std::int64_t>{}));  // no id: nothing old comes
  EXPECT_EQ(server->Stop(), 0);              // clean stop with streams that were open
}

// --- the rules before serving (one store is enough) ---

class ServeRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_sink_ = SetMessageSink([](std::string_view, std::string_view, MessageIcon) {});
    store_ = (dir_.path() / "serials.db").string();
    std::ofstream(store_).flush();
    DbStatus status;
    auto station = OpenSerialStore(store_, status);
    ASSERT_NE(station, nullptr) << status.description;
    ASSERT_TRUE(station->AddUpload(Record("2026-12-01T08:00:00", "st-a", 0x101, 0)).ok());
  }
  void TearDown() override { SetMessageSink(std::move(previous_sink_)); }

  std::string TokenFile(const std::string& text, mode_t mode) {
    const fs::path path = dir_.path() / "token";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  test::ScratchDir dir_{"corvax_serve_rules"};
  std::string store_;
  MessageSink previous_sink_;
};

TEST_F(ServeRulesTest, RefusesWhatWouldExposeTheStore) {
  const std::string readable = TokenFile("secret-token\n", 0644);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, "needs --token-file"},
      {{"--listen", "192.0.2.1:0"}, "needs --token-file"},
      {{"--listen", "[::]:0"}, "needs --token-file"},
      {{"--listen", "0.0.0.0:0", "--token-file", readable}, "may be read by every user"},
      {{"--listen", "127.0.0.1:0", "--token-file", (dir_.path() / "missing").string()}, "cannot open"},
      {{"--listen", "nowhere"}, "not HOST:PORT"},
      {{"--listen", "127.0.0.1:99999"}, "not HOST:PORT"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--db", store_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished done = RunServe(args, dir_.path());
    EXPECT_EQ(done.status, 2) << c.args[1];
    EXPECT_NE(done.errors.find(c.says), std::string::npos) << c.args[1] << ": " << done.errors;
    EXPECT_EQ(done.errors.find("secret-token"), std::string::npos);
  }
  const Finished empty = RunServe({"--db", store_, "--token-file", TokenFile(" \n", 0600)}, dir_.path());
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.errors.find("holds no token"), std::string::npos) << empty.errors;
}

TEST_F(ServeRulesTest, TokenIsNeededByEveryRequest) {
  const std::string token = TokenFile("  s3cret-Token  \n", 0600);
  ServeProcess server({"--db", store_, "--listen", "127.0.0.1:0", "--token-file", token}, dir_.path() / "err.txt");
  ASSERT_NE(server.port(), 0) << server.Errors();
  auto client = server.Client();
  for (const std::string path :
       {"/", "/app.js", "/api/uploads", "/api/uploads.csv", "/api/yield", "/api/claims", "/api/stations", "/events"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->body.find("records"), std::string::npos);
  }
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Authorization", "Bearer s3cret-Token"}}, 200},  {{{"Authorization", "Bearer s3cret-token"}}, 401},
      {{{"Authorization", "Bearer s3cret-Token2"}}, 401}, {{{"Authorization", "Basic s3cret-Token"}}, 401},
      {{{"Cookie", "corvax_token=s3cret-Token"}}, 401},  // the cookie holds no plain token
  };
  for (const auto& c : cases) {
    auto res = client.Get("/api/uploads", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
  }
  // ?token= once: a cookie kept from scripts and other sites, and the address without the token.
  auto wrong = client.Get("/?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto once = client.Get("/?token=s3cret-Token");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 303);
  EXPECT_EQ(once->get_header_value("Location"), "/");
  const std::string cookie = once->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("s3cret"), std::string::npos) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto with_cookie = client.Get("/api/uploads", {{"Cookie", "other=1; " + pair}});
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 200);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Errors().find("s3cret"), std::string::npos);
}

TEST_F(ServeRulesTest, StoreComesFromTheSettingsFileAndItsPasswordIsNeverSaid) {
  // A relative file name is taken from the folder of the cx_firm.ini that names it.
  const fs::path config = dir_.path() / "config";
  fs::create_directories(config);
  fs::rename(store_, config / "line.db");
  std::ofstream(config / "cx_firm.ini") << "[database]\nfilename=line.db\n";
  {
    ServeProcess server({"--listen", "127.0.0.1:0"}, dir_.path() / "err.txt", {{"CORVAX_CONFIG_DIR", config.string()}});
    ASSERT_NE(server.port(), 0) << server.Errors();
    auto res = server.Client().Get("/api/uploads");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"st-a\""), std::string::npos);
  }
  // A store that cannot be opened: the reason, never the password.
  const Finished bad = RunServe({"--db", "postgresql://corvax:pa55word@127.0.0.1:1/none"}, dir_.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.errors.find("Cannot open the store"), std::string::npos) << bad.errors;
  EXPECT_EQ(bad.errors.find("pa55word"), std::string::npos) << bad.errors;
  const Finished missing = RunServe({"--db", (dir_.path() / "missing.db").string()}, dir_.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.db"));  // never created
}

// --- corvax_cli history --db: the same listing, from the store --------------------------------

// The shell quoting of a location (no single quotes in the ones the tests make).
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> Times(const std::string& json_lines) {
  std::vector<std::string> times;
  for (const std::string& line : test::SplitLines(json_lines)) {
    const Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    if (j.is_object()) times.push_back(j["time"].get<std::string>().substr(0, 16));
  }
  return times;
}

TEST_P(ServeTest, HistoryFromTheStoreTakesTheJournalsFiltersAndFormats) {
  AddFixture();
  const std::string db = "history --db " + Quoted(location_) + " ";
  // Oldest first, as the journal is listed.
  const struct {
    std::string args;
    std::vector<std::string> times;
  } cases[] = {
      {"",
       {"2026-12-01T08:00", "2026-12-01T09:00", "2026-12-02T08:00", "2026-12-02T10:30", "2026-12-03T07:00",
        "2026-12-03T09:15"}},
      {"--serial 101", {"2026-12-01T08:00", "2026-12-02T10:30"}},
      {"--failed", {"2026-12-01T09:00", "2026-12-03T07:00"}},
      {"--since 2026-12-02T10:30", {"2026-12-02T10:30", "2026-12-03T07:00", "2026-12-03T09:15"}},
      {"--since 2026-12-02 --failed --serial 102", {}},
  };
  for (const auto& c : cases) {
    const test::CliRun r = test::RunCliMerged(db + "--json " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.out;
    EXPECT_EQ(Times(r.out), c.times) << c.args;
  }

  // The store's row is the journal's line, field for field.
  const test::CliRun one = test::RunCliMerged(db + "--json --serial 104");
  EXPECT_EQ(one.out, RecordToJson(Record("2026-12-03T09:15:00", "st-a", 0x104, 0)) + "\n");

  const test::CliRun csv = test::RunCliMerged(db + "--csv --serial 103");
  EXPECT_EQ(csv.status, 0);
  const std::vector<std::string> csv_lines = test::SplitLines(csv.out);
  ASSERT_EQ(csv_lines.size(), 2u) << csv.out;
  EXPECT_EQ(csv_lines[0].rfind("time,station,", 0), 0u);
  EXPECT_NE(csv_lines[1].find(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","), std::string::npos) << csv_lines[1];

  const test::CliRun table = test::RunCliMerged(db + "--failed");
  EXPECT_EQ(table.status, 0);
  const std::vector<std::string> table_lines = test::SplitLines(table.out);
  ASSERT_EQ(table_lines.size(), 3u) << table.out;
  EXPECT_EQ(table_lines[0].rfind("time (UTC)", 0), 0u);
  EXPECT_EQ(table_lines[1].rfind("2026-12-01 09:00:00  st-b", 0), 0u) << table_lines[1];

  // Without a value: the store cx_firm.ini names (the journal is not read).
  std::ofstream(dir_.path() / "cx_firm.ini") << "[database]\nfilename=" << location_ << "\n";
  const test::ScopedEnv config("CORVAX_CONFIG_DIR", dir_.path().string() + "/");
  const test::ScopedEnv state("XDG_STATE_HOME", (dir_.path() / "state").string());
  const test::CliRun configured = test::RunCliMerged("history --json --failed --db");
  EXPECT_EQ(configured.status, 0) << configured.out;
  EXPECT_EQ(Times(configured.out), (std::vector<std::string>{"2026-12-01T09:00", "2026-12-03T07:00"}));
}

// Runs sql on the store under test, as a station would (not through the reader).
void StoreExec(const std::string& location, bool postgres, const std::string& sql) {
  if (postgres) {
    PGconn* conn = PQconnectdb(location.c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST_P(ServeTest, HistoryFromTheStoreReadsEveryPage) {
  // More rows than one page of the reader: one record, then copies numbered 1.. in id order.
  constexpr int kRows = 1234;
  Add(Record("2026-12-01T08:00:00", "st-a", 0, 0));
  StoreExec(location_, GetParam() == Kind::Postgres,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
                ") INSERT INTO upload_record(f_time, f_station, f_user, f_tool_version, f_front_end, f_port,"
                " f_bridge_serial, f_file, f_file_size, f_sha256, f_version, f_device_code, f_device_id, f_ser_num,"
                " f_serial_source, f_result, f_last_line, f_duration_ms) SELECT f_time, f_station, f_user,"
                " f_tool_version, f_front_end, f_port, f_bridge_serial, f_file, f_file_size, f_sha256, f_version,"
                " f_device_code, f_device_id, i, f_serial_source, f_result, f_last_line, f_duration_ms"
                " FROM upload_record, n ORDER BY i");
  const test::CliRun all = test::RunCliMerged("history --json --db " + Quoted(location_));
  ASSERT_EQ(all.status, 0) << all.out.substr(0, 500);
  const std::vector<std::string> lines = test::SplitLines(all.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(Json::parse(lines[static_cast<std::size_t>(i)])["serial"], FormatSerial(static_cast<std::uint32_t>(i)));
  }
}

TEST(HistoryStore, AStoreThatCannotBeOpenedIsAFailureAndNotTheJournal) {
  const test::ScratchDir dir("corvax_history_db");
  const test::CliRun r = test::RunCliMerged("history --db " + Quoted((dir.path() / "missing.db").string()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot open the store"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));  // read-only: nothing is created
}

}  // namespace
}  // namespace corvax
