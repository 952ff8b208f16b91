/*
 * Simulates a USB serial adapter with a CX3 logger behind it, on a bus clock in microseconds.
 * FakeUsbPort works on the device slot it opened. Each byte written advances the clock by its line
 * time, is logged on the device and is passed to FakeCx3Logger::OnByte, whose answers
 * FakeUsbBus::Answer queues with arrival times. Reads return only bytes whose time has come, and
 * the waiting calls move the clock forward to an arrival or to their deadline, so nothing sleeps.
 */
#include "support/fake_usb_port.hpp"

#include <algorithm>
#include <cassert>

namespace corvax::test {
namespace {

constexpr std::int64_t kBitsPerByte = 10;  // start, 8 data, stop
// A block on the wire: 512 data bytes and a two-byte checksum.
constexpr std::size_t kBlockFrame = 512 + 2;
constexpr std::uint8_t kGarbage = 0x55;
constexpr std::uint32_t kWakeUpBaud = 19200;
constexpr std::uint32_t kTransferBaud = 115200;

// Shifts each data bit, most significant first, into a 16-bit register starting at 0, folding in
// 0x1021 whenever a 1 leaves the top; no padding bytes are shifted after the data.
std::uint16_t BlockSum(const Bytes& data, std::size_t n) {
  std::uint16_t reg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool carry = (reg & 0x8000u) != 0;
      reg = static_cast<std::uint16_t>((unsigned{reg} << 1) | ((unsigned{data[i]} >> bit) & 1u));
      if (carry) reg ^= 0x1021;
    }
  }
  return reg;
}

}  // namespace

std::array<std::uint8_t, 130> MakeInfoBlock(std::uint8_t device_code, std::uint16_t fw_version,
                                            std::uint16_t bootloader_version) {
  std::array<std::uint8_t, 130> b{};
  // Every position not set below holds a distinct filler byte (0x80 + index, wrapping), so a
  // shifted or cut block shows.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x80 + i);
  b[0] = 'c';
  b[1] = 0x11;
  b[2] = 0x22;
  b[3] = 0x33;
  b[4] = static_cast<std::uint8_t>(bootloader_version >> 8);
  b[5] = static_cast<std::uint8_t>(bootloader_version);
  b[6] = device_code;
  b[7] = static_cast<std::uint8_t>(fw_version >> 8);
  b[8] = static_cast<std::uint8_t>(fw_version);
  b[129] = 'c';
  return b;
}

void FakeCx3Logger::OnOpen() {
  state = State::Idle;
  block_.clear();
}

void FakeCx3Logger::OnByte(FakeUsbBus& bus, std::uint8_t byte, std::uint32_t baud) {
  // Idle and Woken listen at 19200 baud, the other states at 115200; a byte at the other rate is
  // dropped without changing state.
  const std::uint32_t wanted = (state == State::Idle || state == State::Woken) ? kWakeUpBaud : kTransferBaud;
  if (baud != wanted) return;  // a byte at the wrong rate arrives as noise
  switch (state) {
    case State::Idle:
      if (!answer_wake) return;
      bus.Answer(Bytes(static_cast<std::size_t>(garbage_before_ready), kGarbage));
      bus.Answer({'b'});
      state = State::Woken;
      return;
    case State::Woken:
      if (byte != 'k' || !answer_contact) return;
      bus.Answer(Bytes(static_cast<std::size_t>(garbage_before_contact), kGarbage));
      bus.Answer({'l'});
      state = State::Contact;
      return;
    case State::Contact:
      switch (byte) {
        case 'c':
          // The info block can be cut to info_length bytes and sent after info_delay_ms.
          bus.Answer(
              Bytes(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(std::min(info_length, info.size()))),
              info_delay_ms);
          return;
        case 'd':
          if (answer_transfer) bus.Answer({'e'});
          return;
        case 'f':
          if (!answer_block_ready) return;
          bus.Answer({'h'});
          block_.clear();
          state = State::Block;
          return;
        case 'g':
          bus.Answer(checksum_answer ? *checksum_answer
                                     : Bytes{'g', static_cast<std::uint8_t>(final_checksum >> 8),
                                             static_cast<std::uint8_t>(final_checksum), 'g'},
                     checksum_delay_ms);
          return;
        default: return;
      }
    case State::Block:
      // Collects the 514-byte frame, then checks the last two bytes, high byte first, against
      // BlockSum of the first 512; a bad sum or a forced refusal answers 'x' and keeps nothing,
      // while 'i' means the data was appended to stored.
      block_.push_back(byte);
      if (block_.size() < kBlockFrame) return;
      // Back to Contact in every outcome, so a refused block must be announced again with 'f'.
      state = State::Contact;
      ++block_attempts;
      if (BlockSum(block_, 512) != ((block_[512] << 8) | block_[513])) {
        ++bad_block_checksums;
        bus.Answer({'x'});
      } else if (refuse_attempts > 0) {
        --refuse_attempts;
        bus.Answer({'x'});
      } else {
        stored.insert(stored.end(), block_.begin(), block_.begin() + 512);
        bus.Answer({'i'});
      }
      return;
  }
}

class FakeUsbPort final : public UsbPort {
 public:
  explicit FakeUsbPort(FakeUsbBus& bus) : bus_(bus) {}

  std::uint32_t ListDevices() override {
    bus_.events.emplace_back("list");
    return static_cast<std::uint32_t>(bus_.devices_.size());
  }
  bool Open(std::uint32_t index) override {
    // A port holds one device at a time; opening resets the rate to 9600 baud and drops bytes
    // still queued for that device.
    if (open_ || index >= bus_.devices_.size()) return false;
    auto& slot = bus_.devices_[index];
    if (slot.device->failures.open) {
      bus_.events.push_back("open-failed " + std::to_string(index));
      return false;
    }
    bus_.events.push_back("open " + std::to_string(index));
    open_ = index;
    baud_ = 9600;
    rx_queue_calls_ = 0;
    slot.rx.clear();
    slot.device->OnOpen();
    return true;
  }
  void Close() override {
    if (!open_) return;
    bus_.events.push_back("close " + std::to_string(*open_));
    bus_.devices_[*open_].rx.clear();
    open_.reset();
  }
  int SetBaudRate(std::uint32_t baud) override {
    if (!open_) return 1;
    // Every request is logged, including one refused by failures.baud, which leaves the rate
    // unchanged.
    bus_.baud_log.push_back(baud);
    if (Dev().failures.baud == baud) return 1;
    baud_ = baud;
    return 0;
  }
  int SetFlowControl(std::uint16_t) override {
    if (!open_) return 1;
    return Dev().failures.flow_control ? 1 : 0;
  }
  int SetDataCharacteristics(std::uint8_t, std::uint8_t, std::uint8_t) override { return open_ ? 0 : 1; }
  int RxQueueCount(std::uint32_t* waiting) override {
    *waiting = 0;
    if (!open_) return 1;
    // A negative rx_queue_count_ok_calls never fails; with 2, the third call since the open
    // returns 1.
    const int ok = Dev().failures.rx_queue_count_ok_calls;
    if (ok >= 0 && rx_queue_calls_ >= ok) return 1;
    ++rx_queue_calls_;
    // Counts only bytes that have arrived by the current time; the queue is in arrival order, so
    // the first future byte ends the count.
    for (const auto& p : Rx()) {
      if (p.at_us > bus_.now_us_) break;
      ++*waiting;
    }
    return 0;
  }
  int Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got) override {
    *got = 0;
    if (!open_) return 1;
    while (*got < n && !Rx().empty() && Rx().front().at_us <= bus_.now_us_) buffer[(*got)++] = Pop();
    return 0;
  }
  std::uint32_t ReadByte(std::uint8_t* byte) override {
    std::uint32_t got = 0;
    return Read(byte, 1, &got) == 0 ? got : 0;
  }
  bool WaitForReceive(int ms) override {
    if (!open_) return false;
    const std::int64_t deadline = bus_.now_us_ + std::int64_t{ms} * 1000;
    if (!Rx().empty() && Rx().front().at_us <= deadline) {
      bus_.now_us_ = std::max(bus_.now_us_, Rx().front().at_us);
      return true;
    }
    bus_.now_us_ = std::max(bus_.now_us_, deadline);
    return false;
  }
  int Receive(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got, int limit_ms) override {
    *got = 0;
    if (!open_ || Dev().failures.receive) return 1;
    const std::int64_t deadline = bus_.now_us_ + std::int64_t{limit_ms} * 1000;
    // The clock jumps to each byte's arrival, and on a short read it ends at the deadline: asking
    // for 2 bytes with 100 ms when one arrives after 30 ms returns 1 and leaves the clock 100 ms
    // on.
    while (*got < n && !Rx().empty() && Rx().front().at_us <= deadline) {
      bus_.now_us_ = std::max(bus_.now_us_, Rx().front().at_us);
      buffer[(*got)++] = Pop();
    }
    if (*got < n) bus_.now_us_ = std::max(bus_.now_us_, deadline);
    return 0;
  }
  std::uint32_t ReadByteTimeout(std::uint8_t* byte, int limit_ms) override {
    std::uint32_t got = 0;
    return Receive(byte, 1, &got, limit_ms) == 0 ? got : 0;
  }
  int Write(const std::uint8_t* buffer, std::uint32_t n, std::uint32_t* written) override {
    *written = 0;
    if (!open_ || Dev().failures.write) return 1;
    Dev().write_sizes.push_back(n);
    for (std::uint32_t i = 0; i < n; ++i) Send(buffer[i]);
    *written = n;
    return 0;
  }
  int WriteByte(std::uint8_t byte) override {
    if (!open_) return 1;
    Dev().write_sizes.push_back(1);
    Send(byte);
    return 0;
  }
  int Purge(std::uint32_t mask) override {
    if (!open_) return 1;
    if ((mask & 1u) != 0) Rx().clear();
    return 0;
  }
  int PurgeAll() override { return Purge(3); }

 private:
  FakeUsbDevice& Dev() { return *bus_.devices_[*open_].device; }
  std::vector<FakeUsbBus::Pending>& Rx() { return bus_.devices_[*open_].rx; }
  std::uint8_t Pop() {
    const std::uint8_t b = Rx().front().byte;
    Rx().erase(Rx().begin());
    return b;
  }
  void Send(std::uint8_t byte) {
    // Each byte costs 10 bit times in whole microseconds: 520 at 19200 baud, 86 at 115200.
    bus_.now_us_ += kBitsPerByte * 1'000'000 / baud_;
    Dev().written.push_back(byte);
    // Marks which device is answering so Answer queues to its slot; it is set only while OnByte
    // runs.
    bus_.answering_ = *open_;
    Dev().OnByte(bus_, byte, baud_);
    bus_.answering_.reset();
  }

  FakeUsbBus& bus_;
  std::optional<std::size_t> open_;
  std::uint32_t baud_ = 9600;
  int rx_queue_calls_ = 0;
};

std::unique_ptr<UsbPort> FakeUsbBus::MakePort() {
  ++ports_made;
  return std::make_unique<FakeUsbPort>(*this);
}

void FakeUsbBus::Answer(const Bytes& bytes, std::int64_t delay_ms) {
  // Answer is valid only from inside a device's OnByte, when Send has set answering_.
  assert(answering_.has_value());
  auto& rx = devices_[*answering_].rx;
  // Answers never overtake earlier ones.
  std::int64_t at = now_us_ + delay_ms * 1000;
  if (!rx.empty()) at = std::max(at, rx.back().at_us);
  for (const std::uint8_t b : bytes) rx.push_back(Pending{at, b});
}

}  // namespace corvax::test
