/*
 * Implements the POSIX serial link on one owned descriptor. OpenPort takes the port exclusively,
 * then reads, adjusts and writes back the termios settings with retries, and closes the descriptor
 * again if any of those steps fails. Reads and writes go through the posix helpers, and their
 * bytes are traced when tracing is on. Every failure passes through Report, which traces it, shows
 * a message box while the switch is on, and returns the errno-style code. A failed open is kept
 * until TakeOpenFailure collects it.
 */
#include "link/com_port.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/message.hpp"
#include "common/trace.hpp"

namespace corvax {

// errno is saved and restored around building and showing the message, so callers can still read
// the errno of the failure after it is reported.
int CComPort::Report(int code, std::string_view text) {
  if (TraceOn()) TraceLineSetting("failure: " + std::string(text) + " " + TraceErrorText(code));
  if (error_boxes_) {
    const int saved = errno;
    std::string message(text);
    message += " \n Error code ";
    message += std::to_string(code);
    ShowMessage(kRs232ErrorCaption, message, MessageIcon::Error);
    errno = saved;
  }
  return code;
}

int CComPort::ReportError(bool ok, std::string_view text) {
  if (ok) return 0;
  return Report(errno != 0 ? errno : EIO, text);
}

template <typename Step>
int CComPort::Retry(int tries, Step step) {
  int code = 0;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    code = step();
    // No pause follows the last try. With 12 tries that all fail, the step runs 12 times with 11
    // pauses of 100 ms, about 1.1 s, and the code of the last failure is returned.
    if (code == 0 || attempt == tries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLineSettingsRetryWaitMs));
    ClearErrors();
  }
  return code;
}

int CComPort::OpenPort(const PortSettings& settings) {
  ClosePort();
  const std::string failure_text = std::string(kOpenFailureText) + settings.port;
  if (TraceOn()) {
    // Parity is an index into these letters; a value of 5 or more is traced as a question mark.
    static constexpr char kParity[] = "NOEMS";
    TraceLineSetting("open " + settings.port + " at " + std::to_string(settings.baud_rate) + " baud " +
                     std::to_string(settings.data_bits) + (settings.parity < 5 ? kParity[settings.parity] : '?') +
                     (settings.stop_bits == 0   ? "1"
                      : settings.stop_bits == 1 ? "1.5"
                                                : "2"));
  }

  // Cleared first so that TakeOpenFailure reports only this attempt; a failed open stores its code
  // and port for it.
  open_failure_ = {};
  if (const int code = posix::OpenExclusive(settings.port, &fd_); code != 0) {
    open_failure_ = {code, settings.port};
    return Report(code, failure_text);
  }
  // Ends any break left on the line by an earlier user of the port.
  ClearErrors();

  // Any failure from here on leaves the link closed.
  auto fail = [this](int code, std::string_view text) {
    posix::CloseExclusive(&fd_);
    return Report(code, text);
  };

  termios line{};
  if (const int code = Retry(kLineSettingsTries, [&] { return posix::GetSettings(fd_.Get(), &line); }); code != 0) {
    return fail(code, "GetCommState");
  }
  posix::MakeRaw(&line);
  if (int code = posix::SetFormat(&line, settings.data_bits, settings.stop_bits, settings.parity); code != 0) {
    return fail(code, "SetCommState");
  }
  if (int code = posix::SetSpeed(&line, settings.baud_rate); code != 0) return fail(code, "SetCommState");
  ClearErrors();
  if (const int code = Retry(kLineSettingsTries, [&] { return posix::SetSettings(fd_.Get(), line); }); code != 0) {
    return fail(code, "SetCommState");
  }
  return 0;
}

void CComPort::ClosePort() {
  if (fd_.Valid() && TraceOn()) TraceLineSetting("close");
  posix::CloseExclusive(&fd_);
}

int CComPort::Write(const std::uint8_t* data, std::size_t length, std::size_t* written) {
  *written = 0;
  // A closed port reports EBADF and leaves *written at 0.
  if (!fd_.Valid()) return Report(EBADF, "WriteFile");
  const int code = posix::WriteAll(fd_.Get(), data, length, written, kWriteStallTimeoutMs);
  // Only the bytes actually written are traced, so a stalled write shows how far it got.
  if (TraceOn()) TraceBytes(TraceDirection::kToDevice, {data, *written});
  return code == 0 ? 0 : Report(code, "WriteFile");
}

int CComPort::WriteByte(std::uint8_t byte) {
  std::size_t written = 0;
  // Success needs both a 0 result and exactly one byte written; any other case returns 1, not an
  // errno code.
  return Write(&byte, 1, &written) == 0 && written == 1 ? 0 : 1;
}

int CComPort::Read(std::uint8_t* buffer, std::size_t max, std::size_t* count) {
  *count = 0;
  if (!fd_.Valid()) return Report(EBADF, "ClearCommError");
  std::size_t waiting = 0;
  if (const int code = posix::QueuedBytes(fd_.Get(), &waiting); code != 0) return Report(code, "ClearCommError");
  if (waiting == 0) {
    // A pty whose peer has gone still answers FIONREAD with 0; only poll tells it apart from
    // a quiet line.
    if (posix::WaitReadable(fd_.Get(), posix::Deadline{}) == posix::WaitResult::kHungUp) {
      if (TraceOn()) TraceLineSetting("hang-up");
      return Report(EIO, "ClearCommError");
    }
    // A quiet line is success with *count 0.
    return 0;
  }
  *count = waiting;
  // With max 0 the call only reports in *count how many bytes wait, and reads nothing.
  if (max == 0) return 0;
  std::size_t got = 0;
  // Reads the smaller of the waiting count and max: with 10 bytes waiting and max 4, it reads 4
  // and leaves 6 queued.
  const int code = posix::ReadAvailable(fd_.Get(), buffer, waiting < max ? waiting : max, &got);
  *count = got;
  if (TraceOn()) TraceBytes(TraceDirection::kFromDevice, {buffer, got});
  return code == 0 ? 0 : Report(code, "ReadFile");
}

int CComPort::ReadByte(std::uint8_t* byte) {
  std::size_t count = 0;
  return Read(byte, 1, &count) == 0 && count == 1 ? 0 : 1;
}

int CComPort::ReadByteTimeout(std::uint8_t* byte, int timeout_ms) {
  // The deadline is fixed once, so every wake-up in the loop draws on the same time budget.
  const auto deadline = DeadlineAfterMs(timeout_ms);
  for (;;) {
    // A failing queue query counts as bytes waiting: the ReadByte then fails and reports it.
    if (RxQueueCount() != 0) return ReadByte(byte);
    // Any wait result other than readable ends the call with 1; only a result that is not a
    // time-out is traced as a hang-up.
    if (const auto wait = posix::WaitReadable(fd_.Get(), deadline); wait != posix::WaitResult::kReadable) {
      if (wait != posix::WaitResult::kTimedOut && TraceOn()) TraceLineSetting("hang-up");
      return 1;
    }
  }
}

int CComPort::RxQueueCount() {
  // A failure returns the positive errno code, which callers see as a non-zero count.
  if (!fd_.Valid()) return Report(EBADF, "ClearCommError\n");
  std::size_t waiting = 0;
  if (const int code = posix::QueuedBytes(fd_.Get(), &waiting); code != 0) return Report(code, "ClearCommError\n");
  // Counts above INT_MAX are clamped so they fit the int result.
  return waiting > INT_MAX ? INT_MAX : static_cast<int>(waiting);
}

void CComPort::PurgeRx() {
  if (TraceOn()) TraceLineSetting("purge receive");
  // Best effort: a closed port is skipped and the result of the flush is ignored.
  if (fd_.Valid()) (void)::tcflush(fd_.Get(), TCIFLUSH);
}

void CComPort::ClearErrors() {
  // Line errors are not latched on this platform; ending a break is all that is left to do.
  if (TraceOn()) TraceLineSetting("clear errors");
  if (fd_.Valid()) (void)::ioctl(fd_.Get(), TIOCCBRK);
}

bool CComPort::SetBreak() {
  if (!fd_.Valid()) {
    // errno is set so that a caller can report a closed port the same way as a failed ioctl, for
    // example through ReportError.
    errno = EBADF;
    return false;
  }
  const bool ok = ::ioctl(fd_.Get(), TIOCSBRK) == 0;
  if (TraceOn()) TraceLineSetting(ok ? "break on" : "break on: " + TraceErrorText(errno));
  return ok;
}

bool CComPort::ClearBreak() {
  if (!fd_.Valid()) {
    errno = EBADF;
    return false;
  }
  const bool ok = ::ioctl(fd_.Get(), TIOCCBRK) == 0;
  if (TraceOn()) TraceLineSetting(ok ? "break off" : "break off: " + TraceErrorText(errno));
  return ok;
}

}  // namespace corvax
