#pragma once
// corvax_cli serve: the line dashboard, a small web server over the factory store. It reads the
// store only (see serial/record_reader.hpp); the page, its script and its style are built into
// the program. Answers:
//   GET /                 the page (with /app.js and /app.css; nothing from another host)
//   GET /api/uploads      {"uploads": [...]}, newest first (filters limit, serial, station,
//                         failed, since, before_id)
//   GET /api/uploads.csv  the same as CSV with a header line
//   GET /api/yield        {"groups": [...]} by day, firmware or station
//   GET /api/claims       {"claims": [...]}
//   GET /api/stations     {"stations": [...]}
//   GET /events           server-sent events: each new upload record as event "upload"
// With a token every request needs "Authorization: Bearer TOKEN" or the cookie that "?token=TOKEN"
// sets once; 401 otherwise.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvax::cli {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8470";
// Event-stream clients served at once; one more is answered 503.
inline constexpr std::size_t kMaxEventClients = 64;
// How often the store is asked for new records, for the event streams.
inline constexpr std::chrono::milliseconds kEventPollInterval{300};
// A comment line goes to an idle event stream this often, so a gone client is noticed.
inline constexpr std::chrono::seconds kEventKeepAlive{10};
// Records an answer gives at most, and by default.
inline constexpr std::size_t kUploadsMaxLimit = 1000;
inline constexpr std::size_t kUploadsDefaultLimit = 100;
// The cookie that keeps a token given once as ?token=.
inline constexpr std::string_view kTokenCookie = "corvax_token";

struct ListenAddress {
  std::string host;
  int port = 0;
};
// "HOST:PORT" or "[V6]:PORT"; nothing when malformed.
[[nodiscard]] std::optional<ListenAddress> ParseListen(std::string_view text);
// True for "localhost", 127.0.0.0/8 and ::1.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

struct ServeConfig {
  ListenAddress listen;
  std::string token;     // empty: no token asked for
  std::string location;  // the store: an SQLite path or a PostgreSQL URI (never shown)
};

// Serves until SIGINT or SIGTERM; the exit status (0 after a clean stop). Prints the address it
// listens on ("Serving the line dashboard on http://HOST:PORT/") once it does.
int Serve(const ServeConfig& config);

}  // namespace corvax::cli
