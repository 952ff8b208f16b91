/*
 * Implements the FTDI bridge link on a POSIX tty. Bridges are listed from an environment override
 * or from udev, opened exclusively by their index in that list, and driven through termios and
 * poll. Most operations store their status in status_ through Done, which LastStatus reports. Open
 * enumerates afresh, so an index means the list at that moment. Receive builds timed reads from
 * RxQueueCount, the non-blocking Read and WaitReadable against one steady-clock deadline, and
 * ReadByteTimeout and ReadByte are thin wrappers over Receive and Read.
 */
#include "link/usb_port.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/clock.hpp"
#include "common/trace.hpp"
#include "link/port_list.hpp"
#include "link/posix/udev_ports.hpp"

namespace corvax {
namespace {

// Every list longer than this is a fault somewhere; bounds the index space.
constexpr std::size_t kMaxBridges = 256;

// A line change for the trace: "rate 19200", or "rate 19200: error 22 (Invalid argument)".
void TraceSetting(const std::string& what, int status) {
  TraceLineSetting(status == 0 ? what : what + ": " + TraceErrorText(status));
}

std::string FlowName(std::uint16_t mode) {
  switch (mode) {
    case posix::kFlowNone: return "none";
    case posix::kFlowRtsCts: return "RTS/CTS";
    case posix::kFlowXonXoff: return "XON/XOFF";
    // Any other mode is shown as its decimal number, so 512 traces as "512".
    default: return std::to_string(mode);
  }
}

}  // namespace

std::vector<std::string> ListUsbBridges() {
  // The override's paths keep their given order and duplicates and are only cut to kMaxBridges;
  // udev's list goes through SortedDistinct with the same cap.
  if (auto paths = PortListFromEnv(kUsbPortsEnv)) {
    if (paths->size() > kMaxBridges) paths->resize(kMaxBridges);
    return *paths;
  }
  return SortedDistinct(posix::UdevUsbSerialPorts(kFtdiVendorId), kMaxBridges);
}

std::string UsbBridgeSerial(const std::string& path) { return posix::UdevUsbSerialNumber(path); }

std::optional<std::string> ResolveUsbBridge(std::string_view selector, std::string& error) {
  const std::vector<std::string> bridges = ListUsbBridges();
  // For usb-serial:ID each bridge's serial number is asked of udev in turn; an empty ID matches
  // nothing, because the wanted.empty() test skips every bridge.
  if (selector.starts_with(kUsbSerialPrefix)) {
    const std::string_view wanted = selector.substr(kUsbSerialPrefix.size());
    for (const std::string& bridge : bridges) {
      if (!wanted.empty() && UsbBridgeSerial(bridge) == wanted) return bridge;
    }
    error = "no USB bridge with serial number " + std::string(wanted);
    return std::nullopt;
  }
  // An exact path match is tried first, so a listed path needs no filesystem access.
  for (const std::string& bridge : bridges) {
    if (bridge == selector) return bridge;
  }
  // The same device under another name (/dev/serial/by-id/..., a symlink).
  std::error_code ec;
  // canonical follows symlinks and fails for a path that does not exist; then no bridge is
  // compared and the plain "no USB bridge" error is returned.
  const std::filesystem::path wanted = std::filesystem::canonical(std::string(selector), ec);
  if (!ec) {
    for (const std::string& bridge : bridges) {
      std::error_code bridge_ec;
      // A bridge whose own canonical form fails is skipped rather than compared.
      if (std::filesystem::canonical(bridge, bridge_ec) == wanted && !bridge_ec) return bridge;
    }
  }
  error = "no USB bridge " + std::string(selector);
  return std::nullopt;
}

std::vector<std::string> CUsbPort::BridgePaths() const {
  // A pinned link lists just its path whether or not the device exists, so ListDevices counts 1
  // and Open(0) tries that path.
  if (pinned_) return {*pinned_};
  return ListUsbBridges();
}

std::uint32_t CUsbPort::ListDevices() {
  device_count_ = static_cast<std::uint32_t>(BridgePaths().size());
  return device_count_;
}

bool CUsbPort::Open(std::uint32_t index) {
  // Closing first means a failed open leaves no device open, and resetting open_failure_ makes
  // TakeOpenFailure report only this attempt.
  Close();
  open_failure_ = {};
  const std::vector<std::string> paths = BridgePaths();
  // The list is read again here, so it can differ from what ListDevices counted; an index beyond
  // it fails with ENODEV.
  if (index >= paths.size()) {
    Done(ENODEV);
    if (TraceOn()) TraceSetting("open bridge " + std::to_string(index), status_);
    return false;
  }
  if (TraceOn()) TraceLineSetting("open bridge " + std::to_string(index) + " " + paths[index]);
  if (Done(posix::OpenExclusive(paths[index], &fd_)) != 0) {
    if (TraceOn()) TraceSetting("open failed", status_);
    // Only a failure of OpenExclusive is kept for TakeOpenFailure; later termios failures close
    // the device and leave open_failure_ empty.
    open_failure_ = {status_, paths[index]};
    return false;
  }
  // Close does not clear open_path_; DevicePath hides a stale path by checking fd_.
  open_path_ = paths[index];
  termios line{};
  if (Done(posix::GetSettings(fd_.Get(), &line)) != 0) {
    Close();
    return false;
  }
  posix::MakeRaw(&line);
  if (Done(posix::SetSettings(fd_.Get(), line)) != 0) {
    Close();
    return false;
  }
  (void)posix::SetLowLatency(fd_.Get());  // not offered by every driver (a pty): go on without
  (void)SetDataCharacteristics(8, 0, 0);
  // The low-latency and data-format results are ignored, so Done(0) resets status_ to success even
  // if SetDataCharacteristics failed.
  Done(0);
  return true;
}

void CUsbPort::Close() {
  // A bridge is closed when its device is given up or the upload is over: what it still holds
  // for the line goes nowhere useful, and the kernel would otherwise make close wait until it has
  // trickled out at the line's rate.
  if (fd_.Valid()) {
    if (TraceOn()) TraceLineSetting("close");
    (void)::tcflush(fd_.Get(), TCOFLUSH);
  }
  posix::CloseExclusive(&fd_);
}

// Reads the current termios, lets change edit the copy, and writes it back only when both steps
// succeeded, so a rejected change leaves the device's settings untouched; each step's status lands
// in status_.
template <typename Change>
int CUsbPort::ChangeSettings(Change change) {
  if (!fd_.Valid()) return Done(EBADF);
  termios line{};
  if (Done(posix::GetSettings(fd_.Get(), &line)) != 0) return status_;
  if (Done(change(&line)) != 0) return status_;
  return Done(posix::SetSettings(fd_.Get(), line));
}

int CUsbPort::SetBaudRate(std::uint32_t baud) {
  const int status = ChangeSettings([baud](termios* line) { return posix::SetSpeed(line, baud); });
  if (TraceOn()) TraceSetting("rate " + std::to_string(baud), status);
  return status;
}

int CUsbPort::SetFlowControl(std::uint16_t mode) {
  const int status = ChangeSettings([mode](termios* line) { return posix::SetFlow(line, mode, kXonChar, kXoffChar); });
  if (TraceOn()) TraceSetting("flow control " + FlowName(mode), status);
  return status;
}

int CUsbPort::SetDataCharacteristics(std::uint8_t data_bits, std::uint8_t stop_bits, std::uint8_t parity) {
  const int status =
      ChangeSettings([=](termios* line) { return posix::SetFormat(line, data_bits, stop_bits, parity); });
  if (TraceOn()) {
    // kParity maps parity 0 to 4 onto N, O, E, M, S, and stop_bits 0 reads as 1, 1 as 1.5,
    // anything else as 2, so the call from Open, (8, 0, 0), traces as "format 8N1".
    static constexpr char kParity[] = "NOEMS";
    TraceSetting("format " + std::to_string(data_bits) + (parity < 5 ? kParity[parity] : '?') +
                     (stop_bits == 0   ? "1"
                      : stop_bits == 1 ? "1.5"
                                       : "2"),
                 status);
  }
  return status;
}

// *waiting is zeroed first so a failure never leaves a stale count; a count above UINT32_MAX is
// clamped to it.
int CUsbPort::RxQueueCount(std::uint32_t* waiting) {
  *waiting = 0;
  if (!fd_.Valid()) return Done(EBADF);
  std::size_t count = 0;
  if (Done(posix::QueuedBytes(fd_.Get(), &count)) != 0) return status_;
  *waiting = count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
  return 0;
}

// *got is zeroed first; only the bytes actually read are traced.
int CUsbPort::Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got) {
  *got = 0;
  if (!fd_.Valid()) return Done(EBADF);
  std::size_t count = 0;
  if (Done(posix::ReadAvailable(fd_.Get(), buffer, n, &count)) != 0) return status_;
  *got = static_cast<std::uint32_t>(count);
  if (TraceOn()) TraceBytes(TraceDirection::kFromDevice, {buffer, count});
  return 0;
}

std::uint32_t CUsbPort::ReadByte(std::uint8_t* byte) {
  std::uint32_t got = 0;
  // A failed Read gives 0, the same as nothing waiting; LastStatus tells them apart.
  return Read(byte, 1, &got) == 0 ? got : 0;
}

bool CUsbPort::WaitForReceive(int ms) {
  if (!fd_.Valid()) {
    Done(EBADF);
    return false;
  }
  const auto deadline = DeadlineAfterMs(ms);
  // Success and time-out leave status_ as it was; a hang-up or failed wait also gives false.
  return posix::WaitReadable(fd_.Get(), deadline) == posix::WaitResult::kReadable;
}

int CUsbPort::Receive(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got, int limit_ms) {
  using std::chrono::steady_clock;
  // The deadline is taken before any check, so the whole call, reads included, keeps to limit_ms.
  const auto deadline = DeadlineAfterMs(limit_ms);
  *got = 0;
  if (!fd_.Valid()) return Done(EBADF);
  // A request for 0 bytes succeeds at once without waiting.
  if (n == 0) return Done(0);
  for (;;) {
    std::uint32_t waiting = 0;
    if (RxQueueCount(&waiting) != 0) return status_;
    if (waiting > 0) {
      // Reads no more than is waiting and no more than is still wanted: with n 10, 4 already got
      // and 8 waiting, 6 are read and the call returns.
      const std::uint32_t wanted = n - *got;
      std::uint32_t count = 0;
      if (Read(buffer + *got, waiting < wanted ? waiting : wanted, &count) != 0) return status_;
      *got += count;
      if (*got == n) return 0;
    }
    // The deadline is checked only after a read, so bytes already waiting are taken even with a
    // limit of 0.
    if (steady_clock::now() >= deadline) return 0;
    // poll on the descriptor sees bytes that arrived since the queue was counted, so nothing
    // that lands in between is missed.
    switch (posix::WaitReadable(fd_.Get(), deadline)) {
      case posix::WaitResult::kReadable: break;
      case posix::WaitResult::kTimedOut: return 0;
      case posix::WaitResult::kHungUp:
        if (TraceOn()) TraceLineSetting("hang-up");
        return Done(EIO);
      // The errno of the failed wait when set, else EIO, so a failure never reads as status 0.
      case posix::WaitResult::kFailed: return Done(errno != 0 ? errno : EIO);
    }
  }
}

std::uint32_t CUsbPort::ReadByteTimeout(std::uint8_t* byte, int limit_ms) {
  std::uint32_t got = 0;
  // A time-out and a driver failure both give 0; LastStatus tells them apart.
  return Receive(byte, 1, &got, limit_ms) == 0 ? got : 0;
}

int CUsbPort::Write(const std::uint8_t* buffer, std::uint32_t n, std::uint32_t* written) {
  *written = 0;
  if (!fd_.Valid()) return Done(EBADF);
  std::size_t count = 0;
  const int status = posix::WriteAll(fd_.Get(), buffer, n, &count, kUsbWriteStallTimeoutMs);
  *written = static_cast<std::uint32_t>(count);
  if (TraceOn()) {
    TraceBytes(TraceDirection::kToDevice, {buffer, count});
    if (status != 0) TraceSetting("write", status);
  }
  return Done(status);
}

int CUsbPort::WriteByte(std::uint8_t byte) {
  std::uint32_t written = 0;
  return Write(&byte, 1, &written);
}

int CUsbPort::Purge(std::uint32_t mask) {
  if (!fd_.Valid()) return Done(EBADF);
  // Bits other than 1 and 2 give EINVAL before anything is flushed; mask 2 alone falls through to
  // TCOFLUSH.
  if ((mask & ~3u) != 0) return Done(EINVAL);
  if (mask == 0) return Done(0);
  const int queue = mask == 3 ? TCIOFLUSH : mask == 1 ? TCIFLUSH : TCOFLUSH;
  if (TraceOn())
    TraceLineSetting(mask == 3 ? "purge receive and transmit" : mask == 1 ? "purge receive" : "purge transmit");
  return Done(::tcflush(fd_.Get(), queue) == 0 ? 0 : (errno != 0 ? errno : EIO));
}

int CUsbPort::PurgeAll() { return Purge(3); }

std::uint32_t CUsbPort::TxQueueCount() {
  int queued = 0;
  // Every failure (no device, ioctl error, negative count) reads as 0, the same as an empty
  // transmit queue, and status_ is not touched.
  if (!fd_.Valid() || ::ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint32_t>(queued);
}

}  // namespace corvax
