#pragma once
// Monotonic milliseconds and pure waits. Protocols take a Clock so that tests can run their
// deadlines on virtual time; the links' own waits always use the real clock.

#include <chrono>
#include <cstdint>

namespace corvax {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale (any origin).
  [[nodiscard]] virtual std::int64_t NowMs() = 0;
  // Microseconds on the same scale; clocks without a finer tick give NowMs() * 1000.
  [[nodiscard]] virtual std::int64_t NowUs() { return NowMs() * 1000; }
  // Blocks the calling thread for ms milliseconds (ms <= 0 returns at once).
  virtual void SleepMs(std::int64_t ms) = 0;
};

// The process's steady clock. Thread-safe.
Clock& SystemClock();

// The steady-clock instant `ms` milliseconds from now, for the links' real-time waits; a wait of
// zero or less ends now.
[[nodiscard]] inline std::chrono::steady_clock::time_point DeadlineAfterMs(std::int64_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace corvax
