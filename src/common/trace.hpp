#pragma once
// The wire trace: every byte that crosses a link in either direction, every change of the line
// (open, close, rate, format, break, purge) and the outcome of every protocol step, one line each
// with a microsecond timestamp, for the operator who has a logger that fails and can send us a
// file. One process-wide sink, replaceable at any time, switched on by CORVAX_TRACE=FILE, by
// `corvax_cli upload --trace FILE` or by "cx_firm.ini" [trace] file for the window.
//
// Off (no sink installed), every hook costs one relaxed load and a branch that is not taken:
//
//   if (TraceOn()) TraceBytes(TraceDirection::kToDevice, bytes);
//
// Thread-safe: the sink is called under one lock, so its lines never interleave and a sink need
// not be thread-safe itself; lines are written in the order of their timestamps.
//
// Line format (times in seconds since the sink was installed):
//
//       0.012345 -> 6B                                               k
//       0.012990 <- 6C                                               l
//       0.013001 step await 'l' within 50 ms: ok after 0.6 ms
//       0.013010 line rate 115200
//
// "->" bytes to the logger, "<-" bytes from it (16 per line, hexadecimal, then the printable
// ones), "line" a change of line settings, "step" a protocol step's outcome, "note" a remark of
// the protocol code (a phase, a block number).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvax {

inline constexpr const char* kTraceEnv = "CORVAX_TRACE";

// Where trace lines go. Called under the trace lock, one complete line at a time (no line feed);
// Flush after the last line of each event (a write's bytes may take several lines).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  virtual void Flush() {}
  // Why lines were lost (the disk refused a write): an operator text, empty while none was.
  [[nodiscard]] virtual std::string Failure() const { return {}; }
};

namespace trace_detail {
extern std::atomic<bool> g_on;
}  // namespace trace_detail

// True while a sink is installed. Callers test it before building anything to trace.
[[nodiscard]] inline bool TraceOn() noexcept { return trace_detail::g_on.load(std::memory_order_relaxed); }

// Installs sink (nullptr switches tracing off) and returns the previous one. The clock of the
// timestamps starts again at 0. Thread-safe: waits for a line being written to the old sink.
std::unique_ptr<TraceSink> SetTraceSink(std::unique_ptr<TraceSink> sink);

// Reasons OpenTraceFile gives.
inline constexpr const char* kTraceNotRegular = "not a regular file";
inline constexpr const char* kTraceInUse = "another upload is still writing its wire trace there";

// A sink that writes to the file at path (created, or emptied when it exists), each event
// written as it happens so that the file is complete up to a failure. Starts with a header line
// giving the date. Only a regular file or a new one is taken, without waiting (a FIFO, a device,
// a socket or a folder is refused); the sink holds an exclusive lock (flock) on the file while it
// lives, and a file another sink holds is refused, not emptied. A write the disk refuses ends
// the trace: Failure() says why from then on, and the file's last line says so ("# trace
// incomplete: ...") when the disk takes it, at once or when the sink is closed. nullptr when the
// file cannot be used; *error then holds why.
std::unique_ptr<TraceSink> OpenTraceFile(const std::string& path, std::string* error);

// Installs OpenTraceFile(path). Empty path: nothing happens and the result is true. False (and
// *error) when the file cannot be created; tracing then stays as it was.
bool StartTraceFile(const std::string& path, std::string* error);

// The installed sink's Failure(): why the trace is incomplete, empty when it is not (or is off).
[[nodiscard]] std::string TraceFailure();

// The trace file the window and the command line start with: CORVAX_TRACE when set and not
// empty, else "cx_firm.ini" [trace] file in config_dir (a relative path is taken from
// config_dir), else "" (no trace). config_dir ends in '/' or is empty (no settings file).
std::string TraceFileSetting(const std::string& config_dir);

enum class TraceDirection { kToDevice, kFromDevice };

// The hooks. Each returns at once when tracing is off (callers test TraceOn() first anyway).
void TraceBytes(TraceDirection direction, std::span<const std::uint8_t> bytes);
void TraceLine(std::string_view tag, std::string_view text);
inline void TraceLineSetting(std::string_view text) { TraceLine("line", text); }
inline void TraceStep(std::string_view text) { TraceLine("step", text); }
inline void TraceNote(std::string_view text) { TraceLine("note", text); }

// "error 5 (Input/output error)" for an errno value or driver status.
std::string TraceErrorText(int code);

// How a protocol byte is written in trace texts: 'k' for printable ASCII, 0x6B otherwise.
std::string TraceByteName(std::uint8_t byte);

}  // namespace corvax
