/*
 * Backs Clock with std::chrono::steady_clock, counting from that clock's epoch, and gives every
 * caller one shared instance.
 */
#include "common/clock.hpp"

#include <chrono>
#include <thread>

namespace corvax {
namespace {

class SteadyClock final : public Clock {
 public:
  std::int64_t NowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  std::int64_t NowUs() override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void SleepMs(std::int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& SystemClock() {
  // A function-local static is built once, thread-safely, on first call; the clock holds no state.
  static SteadyClock clock;
  return clock;
}

}  // namespace corvax
