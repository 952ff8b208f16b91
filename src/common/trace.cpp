#include "common/trace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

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

// Writes through the descriptor itself (no stdio buffer), so that a failed write is seen at the
// event that failed and nothing half-written stays behind in a buffer.
class FileTraceSink final : public TraceSink {
 public:
  FileTraceSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileTraceSink() override {
    // The disk may have room again by now: the trace should say that it is incomplete.
    if (!failure_.empty() && !noted_) NoteFailure();
    ::close(fd_);  // also ends the lock
  }
  FileTraceSink(const FileTraceSink&) = delete;
  FileTraceSink& operator=(const FileTraceSink&) = delete;

  void WriteLine(std::string_view line) override {
    if (!failure_.empty()) return;
    pending_.append(line);
    pending_ += '\n';
  }
  // Written event by event: a trace is wanted most when the program that writes it fails.
  void Flush() override {
    if (failure_.empty() && !pending_.empty()) {
      std::string_view rest(pending_);
      while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failure_ = "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
          break;
        }
        at_line_start_ = rest[static_cast<std::size_t>(n) - 1] == '\n';
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (!failure_.empty()) NoteFailure();
    }
    pending_.clear();
  }
  [[nodiscard]] std::string Failure() const override { return failure_; }

 private:
  // The last line says why the trace ends there, when the file takes it. Tried when the failure
  // happens and again at the end if nothing of it could be written then.
  void NoteFailure() {
    const std::string note = std::string(at_line_start_ ? "" : "\n") + "# trace incomplete: " + failure_ + "\n";
    ssize_t n = 0;
    do {
      n = ::write(fd_, note.data(), note.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      noted_ = true;
      at_line_start_ = note[static_cast<std::size_t>(n) - 1] == '\n';
    }
  }

  int fd_;
  std::string path_;
  std::string pending_;        // the lines of the event being written
  std::string failure_;        // why the trace is incomplete; empty while it is not
  bool at_line_start_ = true;  // the file ends in a line feed (or is empty)
  bool noted_ = false;
};

std::string ErrnoText(int err) { return std::strerror(err != 0 ? err : EIO); }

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
  auto fail = [error](std::string why) -> std::unique_ptr<TraceSink> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  // Only a regular file (or a new one) is a trace: a FIFO without a reader would hold the upload
  // before its first byte, a device would take the lines. Looked at before opening, as opening a
  // serial port or a terminal changes its lines; the descriptor is checked again after.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kTraceNotRegular);
  // Not emptied yet: a trace another upload is still writing must stay as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno == ENXIO ? std::string(kTraceNotRegular) : ErrnoText(errno));
  auto sink = std::make_unique<FileTraceSink>(fd, path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kTraceNotRegular);
  // One upload per trace file: lines of two would be spliced into one file. The lock lasts as
  // long as the descriptor, so a station that dies leaves the file free. A file system without
  // locks still gets its trace.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
    return fail(errno == EWOULDBLOCK ? std::string(kTraceInUse) : ErrnoText(errno));
  }
  if (::ftruncate(fd, 0) != 0) return fail(ErrnoText(errno));
  char date[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  sink->WriteLine(std::string("# corvax_firm wire trace, started ") + date +
                  "; times in seconds since then; -> to the logger, <- from the logger");
  sink->Flush();
  if (std::string failure = sink->Failure(); !failure.empty()) return fail(std::move(failure));
  return sink;
}

bool StartTraceFile(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  auto sink = OpenTraceFile(path, error);
  if (!sink) return false;
  SetTraceSink(std::move(sink));
  return true;
}

std::string TraceFailure() {
  TraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  return state.sink ? state.sink->Failure() : std::string();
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
