#pragma once
// CUsbPort: the USB link on the kernel's FTDI serial driver. A bridge is the tty device
// (/dev/ttyUSBn) whose USB device has vendor id 0403; bridges are indexed in the natural order
// of their device paths, or taken from CORVAX_USB_PORTS (colon-separated paths, in that order)
// when that is set. See UsbPort for the operations.
//
// Statuses are 0 or an errno value; EBADF when no bridge is open. The device is opened
// exclusively and non-blocking: Read returns what has arrived and never waits; waiting is
// WaitForReceive / Receive / ReadByteTimeout, all poll() against a steady-clock deadline.
// One thread uses a port at a time; the object closes its device when destroyed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/posix/tty.hpp"
#include "link/usb_link.hpp"

namespace corvax {

// USB vendor id of the bridges, as sysfs spells it.
inline constexpr const char* kFtdiVendorId = "0403";
// XON / XOFF characters passed with every flow-control setting.
inline constexpr std::uint8_t kXonChar = 0x11;
inline constexpr std::uint8_t kXoffChar = 0x13;
// A write fails when the bridge takes no byte at all for this long.
inline constexpr int kUsbWriteStallTimeoutMs = 5000;

// Prefix of a bridge named by its USB serial number ("usb-serial:FT1234AB").
inline constexpr std::string_view kUsbSerialPrefix = "usb-serial:";

// Device paths of the attached bridges in index order: CORVAX_USB_PORTS when set, else udev's.
[[nodiscard]] std::vector<std::string> ListUsbBridges();

// The USB serial number of the bridge behind a device path (udev's ID_SERIAL_SHORT, else the USB
// device's "serial" attribute); empty when the system does not know one.
[[nodiscard]] std::string UsbBridgeSerial(const std::string& path);

// The device path of the bridge a selector names: a device path that is (or resolves to) one of
// ListUsbBridges(), or "usb-serial:ID" matched against their serial numbers. Nothing, with the
// reason in error, when no attached bridge matches.
[[nodiscard]] std::optional<std::string> ResolveUsbBridge(std::string_view selector, std::string& error);

class CUsbPort final : public UsbPort {
 public:
  CUsbPort() = default;
  // A link that knows only the bridge at path: ListDevices counts 1 and Open(0) opens it.
  explicit CUsbPort(std::string pinned_path) : pinned_(std::move(pinned_path)) {}
  ~CUsbPort() override { Close(); }
  CUsbPort(const CUsbPort&) = delete;
  CUsbPort& operator=(const CUsbPort&) = delete;

  std::uint32_t ListDevices() override;
  // Enumerates afresh and opens the bridge at index, closing any open one first; raw line,
  // 8N1, no flow control, low latency where the driver offers it. The baud rate stays as the
  // device had it until SetBaudRate.
  [[nodiscard]] bool Open(std::uint32_t index) override;
  void Close() override;
  int SetBaudRate(std::uint32_t baud) override;
  // Modes 0 (none), 0x0100 (RTS/CTS), 0x0400 (XON/XOFF); EINVAL for others.
  int SetFlowControl(std::uint16_t mode) override;
  int SetDataCharacteristics(std::uint8_t data_bits, std::uint8_t stop_bits, std::uint8_t parity) override;
  int RxQueueCount(std::uint32_t* waiting) override;
  // Reads at most n of the bytes that have arrived; does not wait.
  int Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got) override;
  std::uint32_t ReadByte(std::uint8_t* byte) override;
  bool WaitForReceive(int ms) override;
  // A hang-up of the device is a failure (EIO), not a time-out.
  int Receive(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got, int limit_ms) override;
  std::uint32_t ReadByteTimeout(std::uint8_t* byte, int limit_ms) override;
  int Write(const std::uint8_t* buffer, std::uint32_t n, std::uint32_t* written) override;
  int WriteByte(std::uint8_t byte) override;
  // Mask bits 1 receive, 2 transmit; 0 does nothing; other bits give EINVAL.
  int Purge(std::uint32_t mask) override;
  int PurgeAll() override;
  std::uint32_t TxQueueCount() override;
  [[nodiscard]] OpenFailure TakeOpenFailure() override { return std::exchange(open_failure_, {}); }
  [[nodiscard]] std::string DevicePath() const override { return fd_.Valid() ? open_path_ : std::string(); }

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // Status of the last operation that reached the device (0 success).
  [[nodiscard]] int LastStatus() const { return status_; }
  [[nodiscard]] std::uint32_t DeviceCount() const { return device_count_; }

 private:
  // Current bridge paths: the pinned one, or the override or udev, in index order.
  [[nodiscard]] std::vector<std::string> BridgePaths() const;
  // Applies change to the line settings of the open device; the status.
  template <typename Change>
  int ChangeSettings(Change change);
  int Done(int status) { return status_ = status; }

  std::optional<std::string> pinned_;
  std::string open_path_;
  posix::UniqueFd fd_;
  int status_ = 0;
  std::uint32_t device_count_ = 0;
  OpenFailure open_failure_;
};

}  // namespace corvax
