/*
 * Wraps a pseudo-terminal pair. The constructor opens a raw master and can keep a non-blocking
 * slave descriptor open. Send and Receive move bytes through the master and retry calls that a
 * signal interrupts. WaitQueued counts the bytes waiting on the held slave, and HangUp closes the
 * master, which the destructor also does after closing the slave.
 */
#include "support/pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace corvax::test {
namespace {

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  // Adds one millisecond so that poll, which counts whole milliseconds, does not wake just before
  // the deadline. A deadline already past gives 0, and poll then returns at once.
  return left > 0 ? static_cast<int>(left) + 1 : 0;
}

}  // namespace

PtyPair::PtyPair(bool hold_slave) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  char name[128] = {};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return;
  }
  // The master stays raw so that the test sees exactly the bytes the slave side wrote.
  termios t{};
  if (::tcgetattr(master, &t) == 0) {
    ::cfmakeraw(&t);
    (void)::tcsetattr(master, TCSANOW, &t);
  }
  master_ = master;
  slave_path_ = name;
  // If this open fails, slave_ stays -1, and WaitQueued then always returns false.
  if (hold_slave) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) ::close(slave_);
  HangUp();
}

bool PtyPair::Send(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes or any other error stops here, and part of the bytes may already have
    // gone out.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PtyPair::Send(std::string_view text) { return Send(std::vector<std::uint8_t>(text.begin(), text.end())); }

std::vector<std::uint8_t> PtyPair::Receive(std::size_t n, int timeout_ms) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    // A timeout, an error or a hang-up without data ends the loop, so the result can hold fewer
    // than n bytes.
    if (r <= 0 || !(p.revents & POLLIN)) break;
    std::uint8_t buffer[512];
    // Asks for no more than the bytes still wanted, so nothing beyond n is taken off the master.
    const std::size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
    const ssize_t got = ::read(master_, buffer, want);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

bool PtyPair::WaitQueued(std::size_t n, int timeout_ms) {
  if (slave_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int queued = 0;
    if (::ioctl(slave_, FIONREAD, &queued) != 0) return false;
    // A negative count from the ioctl is treated as too few bytes.
    if (queued >= 0 && static_cast<std::size_t>(queued) >= n) return true;
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    if (queued > 0) {
      // Delivery arrives in chunks and poll already reports readable: pause between counts.
      ::usleep(500);
    } else {
      pollfd p{slave_, POLLIN, 0};
      (void)::poll(&p, 1, left);
    }
  }
}

termios PtyPair::Settings() const {
  termios t{};
  (void)::tcgetattr(slave_ >= 0 ? slave_ : master_, &t);
  return t;
}

void PtyPair::HangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

}  // namespace corvax::test
