#pragma once
// A scripted set of FTDI bridges on virtual time, for the USB bootloader and the USB job.
//
// FakeUsbBus is both the list of attached devices and the Clock the loader measures with. Time
// moves only when the tool writes (each byte costs its wire time at the current baud rate, 10 bits
// per byte), sleeps, or waits in the link (WaitForReceive, Receive, ReadByteTimeout: up to the
// next answer or the whole limit). Devices react to every written byte by queueing answers, each
// available from a chosen moment on. The bus records everything: the bytes written to each device,
// the baud rates set, and an event log ("list", "open 1", "open-failed 0", "close 1", ...).
//
// Single-threaded. The bus must outlive every port it made.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "link/usb_link.hpp"

namespace corvax::test {

using Bytes = std::vector<std::uint8_t>;

class FakeUsbBus;

// Driver failures to inject into one device. Failing calls return status 1 (or 0 counts).
struct FakeUsbFailures {
  bool open = false;                  // Open fails ("occupied")
  std::optional<std::uint32_t> baud;  // SetBaudRate(baud) fails for this rate
  bool flow_control = false;          // SetFlowControl fails
  int rx_queue_count_ok_calls = -1;   // RxQueueCount fails after this many successes; -1 never
  bool receive = false;               // Receive fails
  bool write = false;                 // Write (the bulk write) fails
};

// One attached bridge and whatever is behind it.
class FakeUsbDevice {
 public:
  virtual ~FakeUsbDevice() = default;
  // The tool opened the bridge: forget every session state.
  virtual void OnOpen() {}
  // The tool wrote this byte while the line ran at baud. Queue replies with bus.Answer.
  virtual void OnByte(FakeUsbBus& bus, std::uint8_t byte, std::uint32_t baud) = 0;

  FakeUsbFailures failures;
  Bytes written;  // every byte the tool wrote to this device, in order
  // The size of every write call (Write and WriteByte) to this device, in order.
  std::vector<std::size_t> write_sizes;
};

// Nothing behind the bridge: never answers.
class SilentUsbDevice final : public FakeUsbDevice {
 public:
  void OnByte(FakeUsbBus&, std::uint8_t, std::uint32_t) override {}
};

// A device driven by a function, for one-off scripts.
class ScriptedUsbDevice final : public FakeUsbDevice {
 public:
  using Script = std::function<void(FakeUsbBus&, std::uint8_t byte, std::uint32_t baud)>;
  explicit ScriptedUsbDevice(Script script) : script_(std::move(script)) {}
  void OnByte(FakeUsbBus& bus, std::uint8_t byte, std::uint32_t baud) override { script_(bus, byte, baud); }

 private:
  Script script_;
};

// 130-byte information block: 'c', three device bytes, bootloader version, device code, firmware
// version (versions high byte first), 120 filler bytes, 'c'.
std::array<std::uint8_t, 130> MakeInfoBlock(std::uint8_t device_code, std::uint16_t fw_version,
                                            std::uint16_t bootloader_version = 0x0103);

// A generation 3 bootloader with fault switches. It answers only at the right baud rate: 19200
// before contact, 115200 after it.
class FakeCx3Logger final : public FakeUsbDevice {
 public:
  enum class State { Idle, Woken, Contact, Block };

  // wake-up and contact
  bool answer_wake = true;
  int garbage_before_ready = 0;  // bytes of 0x55 queued before 'b'
  bool answer_contact = true;
  int garbage_before_contact = 0;  // bytes of 0x55 queued before 'l'
  // information block
  std::array<std::uint8_t, 130> info = MakeInfoBlock(5, 0xFFFF);
  std::size_t info_length = 130;  // bytes of info actually sent
  std::int64_t info_delay_ms = 0;
  // transfer
  bool answer_transfer = true;     // 'e' after 'd'
  int refuse_attempts = 0;         // the first N block attempts are answered 'x'
  bool answer_block_ready = true;  // 'h' after 'f'
  // final checksum
  std::uint16_t final_checksum = 0;
  std::optional<Bytes> checksum_answer;  // replaces the 4-byte answer to 'g'
  std::int64_t checksum_delay_ms = 0;

  // what it saw
  Bytes stored;            // the data of every accepted block, in order
  int block_attempts = 0;  // 'f' frames that delivered their bytes
  int bad_block_checksums = 0;
  State state = State::Idle;

  void OnOpen() override;
  void OnByte(FakeUsbBus& bus, std::uint8_t byte, std::uint32_t baud) override;

 private:
  Bytes block_;
};

class FakeUsbBus final : public Clock {
 public:
  static constexpr std::int64_t kStartUs = 1'000'000;

  // Attaches a device at the next index; returns it for configuration and inspection.
  template <class Device, class... Args>
  Device& Attach(Args&&... args) {
    auto device = std::make_unique<Device>(std::forward<Args>(args)...);
    Device& ref = *device;
    devices_.push_back(Slot{std::move(device), {}});
    return ref;
  }
  // A new, closed link to this bus.
  std::unique_ptr<UsbPort> MakePort();

  // For devices: bytes available delay_ms after the current moment.
  void Answer(const Bytes& bytes, std::int64_t delay_ms = 0);

  // Clock: virtual milliseconds.
  std::int64_t NowMs() override { return now_us_ / 1000; }
  void SleepMs(std::int64_t ms) override {
    if (ms > 0) now_us_ += ms * 1000;
  }
  [[nodiscard]] std::int64_t NowUs() override { return now_us_; }

  [[nodiscard]] FakeUsbDevice& Device(std::size_t index) { return *devices_.at(index).device; }
  std::vector<std::string> events;      // "list", "open N", "open-failed N", "close N"
  std::vector<std::uint32_t> baud_log;  // every SetBaudRate request, in order
  int ports_made = 0;                   // MakePort calls

 private:
  friend class FakeUsbPort;
  struct Pending {
    std::int64_t at_us;
    std::uint8_t byte;
  };
  struct Slot {
    std::unique_ptr<FakeUsbDevice> device;
    std::vector<Pending> rx;
  };

  std::vector<Slot> devices_;
  std::int64_t now_us_ = kStartUs;
  std::optional<std::size_t> answering_;  // device whose OnByte is running
};

}  // namespace corvax::test
