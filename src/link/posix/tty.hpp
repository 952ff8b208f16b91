#pragma once
// The POSIX terminal layer under CComPort and CUsbPort: exclusive open, raw line settings,
// queue counts, event-driven waits and complete writes. Works alike on real serial ports, the
// kernel's USB-serial ttys and pseudo-terminals. Every function returns 0 or an errno value
// (never 0 for a failure) unless stated otherwise; none of them prints or shows anything.
// Not thread-safe: one thread uses a terminal at a time.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvax::posix {

using Deadline = std::chrono::steady_clock::time_point;

// Owns one file descriptor; closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the terminal at path for reading and writing (O_NOCTTY, O_NONBLOCK, O_CLOEXEC) and takes
// it exclusively: an advisory flock(LOCK_EX | LOCK_NB) plus TIOCEXCL. A terminal that another
// program (or another link of this process) holds fails with EBUSY. Reads and writes on the
// result never block; use WaitReadable / WriteAll to wait.
[[nodiscard]] int OpenExclusive(const std::string& path, UniqueFd* out);

// Clears TIOCEXCL (it would otherwise outlive the close while anybody else still has the device
// open, and lock out our own reopen) and closes. Harmless on an invalid descriptor.
void CloseExclusive(UniqueFd* fd);

// Turns settings into a raw 8-bit-clean line: no echo, no signals, no translation of CR, NL or
// any other byte, no software or hardware flow control, receiver on, modem lines ignored.
// A received break does not enter the data (IGNBRK).
void MakeRaw(termios* settings);

// Sets both speeds to baud (any of the standard rates 50 .. 4000000); EINVAL for other rates.
[[nodiscard]] int SetSpeed(termios* settings, std::uint32_t baud);

// Character format with the codes the links take: data bits 5..8; stop bits 0 one, 1 one and a
// half (only with 5 data bits, where the UART makes 1.5 of the 2-stop-bit setting), 2 two;
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space. EINVAL for anything else, settings unchanged.
[[nodiscard]] int SetFormat(termios* settings, std::uint8_t data_bits, std::uint8_t stop_bits, std::uint8_t parity);

// Flow-control modes of the bridge interface: none, RTS/CTS, XON/XOFF (with the given
// characters). EINVAL for a mode this platform has no counterpart for (DTR/DSR).
inline constexpr std::uint16_t kFlowNone = 0x0000;
inline constexpr std::uint16_t kFlowRtsCts = 0x0100;
inline constexpr std::uint16_t kFlowDtrDsr = 0x0200;
inline constexpr std::uint16_t kFlowXonXoff = 0x0400;
[[nodiscard]] int SetFlow(termios* settings, std::uint16_t mode, std::uint8_t xon, std::uint8_t xoff);

// tcgetattr / tcsetattr (TCSANOW). Set also reads the settings back and fails with EINVAL when
// the driver did not take the speed, since tcsetattr succeeds on partial application. (The
// character format is not checked: a pty always reports 8 bits without parity.)
[[nodiscard]] int GetSettings(int fd, termios* settings);
[[nodiscard]] int SetSettings(int fd, const termios& settings);

// Number of received bytes waiting (FIONREAD).
[[nodiscard]] int QueuedBytes(int fd, std::size_t* count);

// Reads at most max of the bytes already received; *got is 0 when none were waiting.
[[nodiscard]] int ReadAvailable(int fd, std::uint8_t* buffer, std::size_t max, std::size_t* got);

enum class WaitResult {
  kReadable,  // data arrived (or is already waiting)
  kTimedOut,  // the deadline passed
  kHungUp,    // the peer hung up or the device vanished, and nothing is left to read
  kFailed,    // poll itself failed; errno holds the reason
};

// Sleeps until the terminal has data, hangs up, or the deadline passes (poll; no busy loop,
// signals resume the wait). A deadline in the past still reports data already waiting.
[[nodiscard]] WaitResult WaitReadable(int fd, Deadline deadline);

// Writes all length bytes, waiting with poll whenever the driver's queue is full. Fails with
// EIO on a hang-up and with ETIMEDOUT when the line takes nothing at all for stall_ms (a peer
// that stopped reading); *written receives the bytes handed to the driver either way.
[[nodiscard]] int WriteAll(int fd, const std::uint8_t* data, std::size_t length, std::size_t* written, int stall_ms);

// Sets ASYNC_LOW_LATENCY where the driver offers TIOCGSERIAL/TIOCSSERIAL (USB-serial bridges:
// 1 ms instead of 16 ms latency). Returns the errno of a driver that does not (a pty); callers
// go on regardless.
int SetLowLatency(int fd);

}  // namespace corvax::posix
