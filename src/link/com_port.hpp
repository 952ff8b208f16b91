#pragma once
// CComPort: the serial port link on a POSIX terminal (an RS-232 port, a USB-serial adapter or a
// pseudo-terminal). See SerialLink for the operations and their results.
//
// The port is opened exclusively (flock plus TIOCEXCL), non-blocking, with a raw 8-bit-clean line
// and no flow control; waits are poll() against a steady-clock deadline. Error codes are errno
// values. While the error-box switch is on, failures of OpenPort, Write, Read and RxQueueCount are
// shown through ShowMessage under kRs232ErrorCaption as "<text> \n Error code <errno>".
// One thread uses a link at a time; the object owns its descriptor and closes it when destroyed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "link/posix/tty.hpp"
#include "link/serial_link.hpp"

namespace corvax {

inline constexpr std::string_view kRs232ErrorCaption = "RS232 Error";
inline constexpr std::string_view kOpenFailureText = "Cannot open comm port ";

// Tries at reading and at writing the line settings, and the pause after a failed try.
inline constexpr int kLineSettingsTries = 12;
inline constexpr int kLineSettingsRetryWaitMs = 100;
// A write fails when the line takes no byte at all for this long (a peer that stopped reading);
// a working line drains at its baud rate, far faster.
inline constexpr int kWriteStallTimeoutMs = 5000;

class CComPort final : public SerialLink {
 public:
  CComPort() = default;
  ~CComPort() override { ClosePort(); }
  CComPort(const CComPort&) = delete;
  CComPort& operator=(const CComPort&) = delete;

  // Opening while a port is open closes that one first.
  [[nodiscard]] int OpenPort(const PortSettings& settings) override;
  void ClosePort() override;
  int Write(const std::uint8_t* data, std::size_t length, std::size_t* written) override;
  int WriteByte(std::uint8_t byte) override;
  // On success *count is the number waiting when max is 0 or nothing waits, else the number
  // actually read (at most max). An empty queue on a line that has hung up is a failure (EIO).
  int Read(std::uint8_t* buffer, std::size_t max, std::size_t* count) override;
  int ReadByte(std::uint8_t* byte) override;
  // The time-out bounds the whole call. A hang-up ends it at once with 1.
  int ReadByteTimeout(std::uint8_t* byte, int timeout_ms) override;
  int RxQueueCount() override;
  void PurgeRx() override;
  void ClearErrors() override;
  bool SetBreak() override;
  bool ClearBreak() override;
  void SetErrorBoxes(bool on) override { error_boxes_ = on; }
  [[nodiscard]] OpenFailure TakeOpenFailure() override { return std::exchange(open_failure_, {}); }

  // Returns 0 when ok; otherwise takes errno (EIO if errno is 0, so a failure never reads as
  // success), shows "<text> \n Error code <code>" while the switch is on, and returns the code.
  // errno is left as it was.
  int ReportError(bool ok, std::string_view text);

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  [[nodiscard]] bool ErrorBoxes() const { return error_boxes_; }

 private:
  // ReportError with an explicit code (non-zero).
  int Report(int code, std::string_view text);
  // Runs step up to tries times, waiting and clearing errors between tries; 0 or the last code.
  template <typename Step>
  int Retry(int tries, Step step);

  posix::UniqueFd fd_;
  bool error_boxes_ = true;
  OpenFailure open_failure_;
};

}  // namespace corvax
