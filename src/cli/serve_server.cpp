// corvax_cli serve: the HTTP side of the line dashboard (routes, token, event streams).
#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/csv_cell.hpp"
#include "cli/say.hpp"
#include "cli/serve.hpp"
#include "cli/serve_texts.hpp"
#include "common/sha256.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"
#include "serial/record_reader.hpp"

namespace corvax::cli {

// The page, its script and its style (generated from src/cli/dashboard/).
extern const std::string_view kDashboardHtml;
extern const std::string_view kDashboardJs;
extern const std::string_view kDashboardCss;

namespace {

using namespace dashboard;  // NOLINT: the page's texts, one level down

// Readers open at once for the answers; more requests wait for one.
constexpr std::size_t kReaderPoolSize = 4;
// Worker threads besides those an event stream holds.
constexpr std::size_t kRequestThreads = 32;
// Records one look at the store reads at most.
constexpr std::size_t kEventBatch = 200;
// Latest records kept as event texts for the streams.
constexpr std::size_t kRecentEvents = 1000;

// Every resource must come from this server's own origin, and nothing may frame the page. This
// matches the page, script, style and icon, which are all served from memory by the routes below.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr std::string_view kFavicon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#17324d"/>)"
    R"(<path d="M3 11l3-4 3 3 4-6" stroke="#4fd18b" stroke-width="2" fill="none"/></svg>)";

// --- readers ---

// A few read-only connections shared by the request threads; each is used by one at a time.
class ReaderPool {
 public:
  // Readers are opened lazily, up to kReaderPoolSize, and are reused after their lease ends. Idle
  // readers stay open until the pool is destroyed.
  explicit ReaderPool(std::string location) : location_(std::move(location)) {}

  // Returns its reader to the pool when destroyed, so a handler that returns early still frees its
  // slot.
  class Lease {
   public:
    Lease(ReaderPool& pool, std::unique_ptr<RecordReader> reader) : pool_(pool), reader_(std::move(reader)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.Return(std::move(reader_)); }
    [[nodiscard]] RecordReader* get() const { return reader_.get(); }

   private:
    ReaderPool& pool_;
    std::unique_ptr<RecordReader> reader_;
  };

  // A reader, or null with status filled when none could be opened.
  std::unique_ptr<Lease> Acquire(DbStatus& status) {
    std::unique_lock lock(mutex_);
    // A fifth concurrent request blocks here until a lease ends or a failed open gives back its
    // slot.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < kReaderPoolSize; });
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return std::make_unique<Lease>(*this, std::move(reader));
    }
    // The slot is counted before the lock is released, so concurrent acquirers cannot exceed the
    // cap while this one opens its reader outside the lock.
    ++open_;
    lock.unlock();
    std::unique_ptr<RecordReader> reader = OpenRecordReader(location_, status);
    if (reader == nullptr) {
      // On failure the slot is given back and one waiter is woken, so that waiter can try opening
      // a reader itself.
      lock.lock();
      --open_;
      cv_.notify_one();
      return nullptr;
    }
    return std::make_unique<Lease>(*this, std::move(reader));
  }

 private:
  void Return(std::unique_ptr<RecordReader> reader) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
    cv_.notify_one();
  }

  std::string location_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<RecordReader>> idle_;
  // Readers leased, idle or being opened, together; never above kReaderPoolSize.
  std::size_t open_ = 0;
};

// --- the server ---

class Dashboard {
 public:
  // config_ is a reference, so config must outlive the Dashboard. In Serve, config is the caller's
  // argument and outlives it.
  explicit Dashboard(const ServeConfig& config) : config_(config), pool_(config.location) {}

  int Run() {
    // Sets finished_ on every return from Run, early refusals included, so the retry loop in Stop
    // always ends.
    struct Finished {
      std::atomic<bool>& flag;
      ~Finished() { flag = true; }
    } finished{finished_};
    DbStatus status;
    // The store is checked once before anything listens: a wrong setting is said at once.
    if (auto lease = pool_.Acquire(status); lease == nullptr) {
      return Refuse(kExitFailed, "Cannot open the store: " + status.description);
    } else if (status = lease->get()->LatestId(latest_); !status.ok()) {
      return Refuse(kExitFailed, "Cannot read the store: " + status.description);
    }
    // The cache is empty but complete above latest_, so streams starting at the newest record are
    // served from it.
    recent_floor_ = latest_;
    // The poller has its own reader, outside the pool, so its looks at the store never wait behind
    // requests.
    poller_reader_ = OpenRecordReader(config_.location, status);
    if (poller_reader_ == nullptr) return Refuse(kExitFailed, "Cannot open the store: " + status.description);

    // Each event stream holds a worker for its whole life. Sizing the pool at 64 + 32 = 96 threads
    // keeps 32 workers free for ordinary requests even with every stream open.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kMaxEventClients + kRequestThreads); };
    Routes();
    // Port 0 lets bind_to_any_port choose a free port and return it. Otherwise the bool result of
    // bind_to_port becomes the configured port or -1.
    const int port = config_.listen.port == 0
                         ? server_.bind_to_any_port(config_.listen.host)
                         : (server_.bind_to_port(config_.listen.host, config_.listen.port) ? config_.listen.port : -1);
    if (port < 0) {
      return Refuse(kExitFailed, "Cannot listen on " + config_.listen.host + ":" + std::to_string(config_.listen.port));
    }
    const std::string host =
        config_.listen.host.find(':') != std::string::npos ? "[" + config_.listen.host + "]" : config_.listen.host;
    std::printf("Serving the line dashboard on http://%s:%d/\n", host.c_str(), port);
    std::fflush(stdout);

    std::thread poller([this] { Poll(); });
    // Blocks until Stop makes server_.stop() take effect, or the listen fails.
    const bool listened = server_.listen_after_bind();
    {
      // Ends the poller's loop and wakes every EventStep still waiting, so stream workers return
      // and the poller can be joined.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    poller.join();
    // A false result from the listen still counts as a clean stop when a signal asked for it.
    return listened || stop_requested_ ? kExitOk : kExitFailed;
  }

  // From the signal thread. The server may not be listening yet: asked again until Run ends.
  void Stop() {
    // Waiting event streams are woken first, so their workers end while the server is being
    // stopped.
    stop_requested_ = true;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    while (!finished_) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void Routes() {
    // A false result from Authorize makes the request Handled: the 401 or the redirect it filled
    // goes out and no route runs.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return Authorize(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
    });
    // Applied to routed answers. Cache-Control defaults to no-store, but only where a handler did
    // not set its own.
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("X-Frame-Options", "DENY");
      if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kDashboardHtml), "text/html; charset=utf-8");
    });
    server_.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kDashboardJs), "text/javascript; charset=utf-8");
    });
    server_.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kDashboardCss), "text/css; charset=utf-8");
    });
    server_.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kFavicon), "image/svg+xml");
    });
    server_.Get("/api/uploads",
                [this](const httplib::Request& req, httplib::Response& res) { Uploads(req, res, false); });
    server_.Get("/api/uploads.csv",
                [this](const httplib::Request& req, httplib::Response& res) { Uploads(req, res, true); });
    server_.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) { Yield(req, res); });
    server_.Get("/api/claims", [this](const httplib::Request& req, httplib::Response& res) { Claims(req, res); });
    server_.Get("/api/stations", [this](const httplib::Request& req, httplib::Response& res) { Stations(req, res); });
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
  }

  bool Authorize(const httplib::Request& req, httplib::Response& res) {
    if (config_.token.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    // "Bearer " is seven characters, so substr(7) is the token as sent.
    if (auth.starts_with("Bearer ") && SameSecret(auth.substr(7), config_.token)) return true;
    // The cookie holds CookieValue of the token, not the token itself; a cookie is accepted when
    // it equals that derived value.
    const std::string expected = CookieValue(config_.token);
    if (const auto cookie = CookieFrom(req.get_header_value("Cookie"), kTokenCookie);
        cookie && SameSecret(*cookie, expected)) {
      return true;
    }
    // A token given once in the address becomes a cookie, and the page is opened without it.
    if (req.has_param("token") && SameSecret(req.get_param_value("token"), config_.token)) {
      // The cookie is limited to this site's own requests and is hidden from the page's script.
      // The redirect reloads "/" without the token in the address.
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + expected + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);  // never an address taken from the request
      return false;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(R"({"error": "a token is needed"})", "application/json");
    return false;
  }

  static void BadRequest(httplib::Response& res, const std::string& text) {
    res.status = 400;
    res.set_content(Dump(Json{{"error", text}}), "application/json");
  }

  static void StoreFailed(httplib::Response& res, const DbStatus& status) {
    // The store's own words go to the log only; the answer says no more than that it failed.
    Warn("serve: the store could not be read: " + status.description);
    res.status = 503;
    res.set_content(R"({"error": "the store could not be read"})", "application/json");
  }

  // body returns the store's status. Both a reader that could not be leased and a failed body
  // become a 503 through StoreFailed; on success body has filled res itself.
  template <typename Body>
  void WithReader(httplib::Response& res, Body body) {
    DbStatus status;
    const auto lease = pool_.Acquire(status);
    if (lease == nullptr) return StoreFailed(res, status);
    if (status = body(*lease->get()); !status.ok()) StoreFailed(res, status);
  }

  void Uploads(const httplib::Request& req, httplib::Response& res, bool csv) {
    UploadQuery query;
    query.limit = kUploadsDefaultLimit;
    if (req.has_param("limit")) {
      const auto limit = ParseId(req.get_param_value("limit"));
      // A parsed value below 1 is refused and one above the maximum is clipped: limit=5000 gives
      // 1000, and no limit gives 100.
      if (!limit || *limit < 1) return BadRequest(res, "limit: not a positive whole number");
      query.limit = static_cast<std::size_t>(std::min<std::int64_t>(*limit, kUploadsMaxLimit));
    }
    // An empty serial= is treated like no serial at all.
    if (const std::string text = req.get_param_value("serial"); !text.empty()) {
      const auto serial = ParseSerialText(text);
      if (!serial) return BadRequest(res, "serial: not a serial number (1 to 8 hexadecimal digits)");
      query.serial = *serial;
    }
    // Only the parameter's presence is tested, so station= with an empty value still filters by
    // the empty station.
    if (req.has_param("station")) query.station = req.get_param_value("station");
    if (const std::string failed = req.get_param_value("failed"); !failed.empty()) {
      if (failed != "1" && failed != "0" && failed != "true" && failed != "false") {
        return BadRequest(res, "failed: 1 or 0");
      }
      // failed=0 or failed=false is accepted and leaves the filter off.
      query.failed_only = failed == "1" || failed == "true";
    }
    if (const std::string since = req.get_param_value("since"); !since.empty()) {
      // TimePrefix gives nothing for a malformed date, and that answers 400.
      query.since = TimePrefix(since);
      if (!query.since) return BadRequest(res, "since: not a date (YYYY-MM-DD[THH:MM[:SS]])");
    }
    if (req.has_param("before_id")) {
      query.before_id = ParseId(req.get_param_value("before_id"));
      if (!query.before_id) return BadRequest(res, "before_id: not a record id");
    }
    WithReader(res, [&](RecordReader& reader) {
      std::vector<StoredUpload> uploads;
      DbStatus st = reader.Uploads(query, uploads);
      if (!st.ok()) return st;
      if (csv) {
        res.set_header("Content-Disposition", "attachment; filename=\"uploads.csv\"");
        res.set_content(UploadsCsv(uploads), "text/csv; charset=utf-8");
        return st;
      }
      Json list = Json::array();
      for (const StoredUpload& u : uploads) list.push_back(UploadJson(u));
      res.set_content(Dump(Json{{"uploads", std::move(list)}}), "application/json");
      return st;
    });
  }

  void Yield(const httplib::Request& req, httplib::Response& res) {
    YieldBy by = YieldBy::Day;
    // Without by=, groups are made by day; any value other than day, firmware or station answers
    // 400.
    const std::string by_text = req.has_param("by") ? req.get_param_value("by") : "day";
    if (by_text == "firmware") {
      by = YieldBy::Firmware;
    } else if (by_text == "station") {
      by = YieldBy::Station;
    } else if (by_text != "day") {
      return BadRequest(res, "by: day, firmware or station");
    }
    std::optional<std::string> since;
    if (const std::string text = req.get_param_value("since"); !text.empty()) {
      since = TimePrefix(text);
      if (!since) return BadRequest(res, "since: not a date (YYYY-MM-DD)");
    }
    WithReader(res, [&](RecordReader& reader) {
      std::vector<YieldGroup> groups;
      DbStatus st = reader.Yield(by, since, groups);
      if (!st.ok()) return st;
      Json list = Json::array();
      for (const YieldGroup& g : groups) {
        Json j;
        j["key"] = g.key;
        // Firmware groups also carry the image file and its version, both as text and as the raw
        // word.
        if (by == YieldBy::Firmware) {
          j["file"] = g.file;
          j["version"] = VersionText(g.version);
          j["version_word"] = g.version;
        }
        j["jobs"] = g.jobs;
        j["passed"] = g.passed;
        j["failed"] = g.failed;
        list.push_back(std::move(j));
      }
      res.set_content(Dump(Json{{"groups", std::move(list)}}), "application/json");
      return st;
    });
  }

  void Claims(const httplib::Request&, httplib::Response& res) {
    WithReader(res, [&](RecordReader& reader) {
      std::vector<SerialClaim> claims;
      DbStatus st = reader.Claims(claims);
      if (!st.ok()) return st;
      Json list = Json::array();
      for (const SerialClaim& c : claims) {
        list.push_back(Json{{"serial", SerialText(c.number)},
                            {"station", c.station},
                            {"time", OleDateText(c.ole_date)},
                            {"state", c.state}});
      }
      res.set_content(Dump(Json{{"claims", std::move(list)}}), "application/json");
      return st;
    });
  }

  void Stations(const httplib::Request&, httplib::Response& res) {
    WithReader(res, [&](RecordReader& reader) {
      std::vector<StationSummary> stations;
      // TodayPrefix restricts the jobs_today and passed_today counts to the current day.
      DbStatus st = reader.Stations(TodayPrefix(), stations);
      if (!st.ok()) return st;
      Json list = Json::array();
      for (const StationSummary& s : stations) {
        list.push_back(Json{{"station", s.station},
                            {"last_time", s.last_time},
                            {"last_ok", s.last_ok},
                            {"jobs_today", s.jobs_today},
                            {"passed_today", s.passed_today}});
      }
      res.set_content(Dump(Json{{"stations", std::move(list)}}), "application/json");
      return st;
    });
  }

  // Each new record as it is committed: a stream starts after Last-Event-ID (a reconnecting
  // browser), after ?last_id= (the page, after what it has shown), else after the newest record.
  void Events(const httplib::Request& req, httplib::Response& res) {
    // The counter is raised before it is checked, so racing requests cannot slip past the cap.
    // While 64 streams are open, the next request sees 64, undoes its increment and gets 503. An
    // accepted stream releases its count in the provider's done callback.
    if (event_clients_.fetch_add(1) >= kMaxEventClients) {
      --event_clients_;
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content(R"({"error": "too many event streams"})", "application/json");
      return;
    }
    std::optional<std::int64_t> start;
    // Last-Event-ID wins over ?last_id=. An id that does not parse falls through to the next
    // source, and finally to the newest record.
    if (req.has_header("Last-Event-ID")) start = ParseId(req.get_header_value("Last-Event-ID"));
    if (!start && req.has_param("last_id")) start = ParseId(req.get_param_value("last_id"));
    if (!start) {
      std::lock_guard lock(mutex_);
      start = latest_;
    }
    // Shared so that the position and the greeting survive across the repeated calls of the
    // content provider.
    auto last = std::make_shared<std::int64_t>(*start);
    auto greeted = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last, greeted](std::size_t, httplib::DataSink& sink) { return EventStep(*last, *greeted, sink); },
        [this](bool) { --event_clients_; });
  }

  // One step of an event stream: sends what is new, or waits for it; false ends the stream.
  bool EventStep(std::int64_t& last, bool& greeted, httplib::DataSink& sink) {
    if (!greeted) {
      greeted = true;
      // The first step sends only the reconnect delay (1000 ms) and a comment, so the browser sees
      // the stream open at once.
      const std::string hello = "retry: 1000\n: corvax line dashboard\n\n";
      return sink.write(hello.data(), hello.size());
    }
    std::string text;
    {
      std::unique_lock lock(mutex_);
      // Waits at most kEventKeepAlive. It wakes on a stop, or when the poller has moved latest_
      // past this stream's position.
      const bool news = cv_.wait_for(lock, kEventKeepAlive, [&] { return stopping_ || latest_ > last; });
      // Returning false ends the stream, so its worker is free when the server stops.
      if (stopping_) return false;
      if (!news) {
        lock.unlock();
        constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
        return sink.write(kKeepAlive.data(), kKeepAlive.size());
      }
      // What the poller has read already serves every stream that is not far behind.
      if (last >= recent_floor_) {
        for (const auto& [id, event] : recent_) {
          if (id <= last) continue;
          text += event;
          last = id;
        }
      }
    }
    // Still empty after news means the stream is behind the cache.
    if (text.empty()) {
      // A stream resumed from before what is kept asks the store itself.
      std::vector<StoredUpload> uploads;
      DbStatus status;
      if (const auto lease = pool_.Acquire(status); lease != nullptr) {
        status = lease->get()->UploadsAfter(last, kEventBatch, uploads);
      }
      if (!status.ok()) {
        Warn("serve: the store could not be read: " + status.description);
        return false;  // the browser reconnects after its retry time, from the last id it has
      }
      for (const StoredUpload& u : uploads) {
        text += EventText(u);
        last = u.id;
      }
      // Nothing returned yet keeps the stream open. A stream far behind catches up at most
      // kEventBatch records per step, with last moved to the final id sent.
      if (uploads.empty()) return true;
    }
    // A failed write, such as a client that has left, returns false and ends the stream.
    return sink.write(text.data(), text.size());
  }

  // Reads the records committed since the last look, once for every stream, and wakes them.
  void Poll() {
    // The lock is held only to read and update the shared state. The store is read with it
    // released, so streams and Events are not blocked during the query.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const std::int64_t after = latest_;
      lock.unlock();
      std::vector<StoredUpload> uploads;
      // Reads only what follows the newest id taken so far. Event texts are built here, once,
      // instead of once per stream.
      const DbStatus status = poller_reader_->UploadsAfter(after, kEventBatch, uploads);
      std::vector<std::pair<std::int64_t, std::string>> events;
      for (const StoredUpload& u : uploads) events.emplace_back(u.id, EventText(u));
      lock.lock();
      if (!status.ok()) {
        // A run of failures is warned about once; poll_failed_ resets after the next good read.
        if (!poll_failed_) Warn("serve: the store could not be read: " + status.description);
        poll_failed_ = true;
      } else {
        poll_failed_ = false;
      }
      for (auto& event : events) {
        latest_ = event.first;
        recent_.push_back(std::move(event));
        // Capped at kRecentEvents. Dropping the front moves the floor to the dropped id: with 1001
        // entries and front id 42, the floor becomes 42, and every id above 42 is still held.
        if (recent_.size() > kRecentEvents) {
          recent_floor_ = recent_.front().first;
          recent_.pop_front();
        }
      }
      if (!events.empty()) cv_.notify_all();
      // A full batch means more are waiting: look again at once.
      if (uploads.size() < kEventBatch) cv_.wait_for(lock, kEventPollInterval, [&] { return stopping_; });
    }
  }

  const ServeConfig& config_;
  ReaderPool pool_;
  std::unique_ptr<RecordReader> poller_reader_;
  httplib::Server server_;
  std::mutex mutex_;  // latest_, recent_, recent_floor_, stopping_, poll_failed_
  std::condition_variable cv_;
  std::int64_t latest_ = 0;
  // The latest records as event texts, complete for every id above recent_floor_.
  std::deque<std::pair<std::int64_t, std::string>> recent_;
  std::int64_t recent_floor_ = 0;
  bool stopping_ = false;
  bool poll_failed_ = false;
  // Tells Run that a failed listen was caused by a requested stop.
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> event_clients_{0};
};

}  // namespace

// Port 0 is accepted and means any free port.
std::optional<ListenAddress> ParseListen(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  // Bracketed form, for example "[::1]:8470", gives host "::1" and port 8470.
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto value = ParseId(port);
  if (out.host.empty() || !value || *value > 65535) return std::nullopt;
  out.port = static_cast<int>(*value);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int Serve(const ServeConfig& config) {
  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM go to one thread that stops the server; every other thread blocks them.
  // A shell starts background commands with SIGINT ignored; the dashboard still stops on it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the Dashboard and its threads exist. Threads created later inherit this mask,
  // so the signals are taken only by the watcher's sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Dashboard dashboard(config);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // A signal that arrives after Run has ended does not call Stop.
    if (!done) dashboard.Stop();
  });
  const int status = dashboard.Run();
  done = true;
  // Run has returned, so only the watcher is left waiting. The blocked SIGTERM is taken by its
  // sigwait, which wakes it, and done makes it exit without calling Stop.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return status;
}

}  // namespace corvax::cli
