#include "common/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/config.hpp"

namespace corvax {
namespace trace_detail {
constinit std::atomic<bool> g_on{false};
}  // namespace trace_detail

namespace {

constexpr std::size_t kBytesPerRow = 16;
// Longest path taken from the settings file.
constexpr std::size_t kTraceFileMaxChars = 4096;

struct TraceState {
  TraceState() = default;
  TraceState(const TraceState&) = delete;
  TraceState& operator=(const TraceState&) = delete;
  // A link destroyed after this at exit (a process-wide port) must find tracing off.
  ~TraceState() { trace_detail::g_on.store(false, std::memory_order_relaxed); }

  std::mutex lock;
  std::unique_ptr<TraceSink> sink;
  std::chrono::steady_clock::time_point start;
};

TraceState& State() {
  static TraceState state;
  return state;
}

// "     12.345678 " for the time since the sink was installed.
void AppendTimestamp(std::string& out, std::chrono::steady_clock::time_point start) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%7lld.%06lld ", static_cast<long long>(us / 1'000'000),
                              static_cast<long long>(us % 1'000'000));
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

bool Printable(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }

class FileTraceSink final : public TraceSink {
 public:
  explicit FileTraceSink(std::FILE* file) : file_(file) {}
  ~FileTraceSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileTraceSink(const FileTraceSink&) = delete;
  FileTraceSink& operator=(const FileTraceSink&) = delete;

  void WriteLine(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
  }
  // Flushed event by event: a trace is wanted most when the program that writes it fails.
  void Flush() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<TraceSink> SetTraceSink(std::unique_ptr<TraceSink> sink) {
  TraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  state.start = std::chrono::steady_clock::now();
  std::swap(state.sink, sink);
  trace_detail::g_on.store(state.sink != nullptr, std::memory_order_relaxed);
  return sink;
}

std::unique_ptr<TraceSink> OpenTraceFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) *error = std::strerror(errno != 0 ? errno : EIO);
    return nullptr;
  }
  auto sink = std::make_unique<FileTraceSink>(file);
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  sink->WriteLine(std::string("# corvax_firm wire trace, started ") + date +
                  "; times in seconds since then; -> to the logger, <- from the logger");
  sink->Flush();
  return sink;
}

bool StartTraceFile(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  auto sink = OpenTraceFile(path, error);
  if (!sink) return false;
  SetTraceSink(std::move(sink));
  return true;
}

std::string TraceFileSetting(const std::string& config_dir) {
  if (const char* env = std::getenv(kTraceEnv); env != nullptr && *env != '\0') return env;
  if (config_dir.empty()) return {};
  std::string file = ReadIniString(config_dir + "cx_firm.ini", "trace", "file", "", kTraceFileMaxChars);
  if (!file.empty() && file.front() != '/') file = config_dir + file;
  return file;
}

namespace {

// Hooks sit between a failing call and the errno that reports it: they leave errno as it was.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

}  // namespace

void TraceBytes(TraceDirection direction, std::span<const std::uint8_t> bytes) {
  const KeepErrno keep;
  TraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  if (!state.sink || bytes.empty()) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (std::size_t row = 0; row < bytes.size(); row += kBytesPerRow) {
    const auto part = bytes.subspan(row, std::min(kBytesPerRow, bytes.size() - row));
    line.clear();
    AppendTimestamp(line, state.start);
    line += direction == TraceDirection::kToDevice ? "->" : "<-";
    for (const std::uint8_t b : part) {
      line += ' ';
      line += kHex[b >> 4];
      line += kHex[b & 0xF];
    }
    line.append(3 * (kBytesPerRow - part.size()) + 2, ' ');
    for (const std::uint8_t b : part) line += Printable(b) ? static_cast<char>(b) : '.';
    state.sink->WriteLine(line);
  }
  state.sink->Flush();
}

void TraceLine(std::string_view tag, std::string_view text) {
  const KeepErrno keep;
  TraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  if (!state.sink) return;
  std::string line;
  AppendTimestamp(line, state.start);
  line += tag;
  line += ' ';
  line += text;
  state.sink->WriteLine(line);
  state.sink->Flush();
}

std::string TraceErrorText(int code) {
  const KeepErrno keep;
  char buf[128];
  // The GNU strerror_r: thread-safe, returns the text (in buf or a static string).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return "error " + std::to_string(code) + " (" + (text != nullptr ? text : "?") + ")";
}

std::string TraceByteName(std::uint8_t byte) {
  char buf[8];
  if (Printable(byte) && byte != '\'') {
    std::snprintf(buf, sizeof buf, "'%c'", static_cast<char>(byte));
  } else {
    std::snprintf(buf, sizeof buf, "0x%02X", byte);
  }
  return buf;
}

}  // namespace corvax
