/*
 * Simulates two generations of logger bootloaders on the far side of a simulated line. MakeLogger
 * picks the generation from the options. The chosen logger is fed one received byte at a time
 * through OnByte, answers through Line::Send, and reports what it did to the Recorder as events,
 * image contents, hex records or a serial number. The simulator is told which rate the current
 * state listens at through ListeningBaud, and OnPortClosed returns the logger to idle. Faults in
 * SimOptions make the loggers send noise, stay silent, refuse data, stall or hang up the line.
 */
#include "loggers.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace corvax_sim {

// Shifts each bit into a 16-bit register, most significant bit first, and XORs in 0x1021 whenever
// a 1 drops out of the top. An empty span gives 0, and a single byte gives back its own value,
// because nothing reaches bit 15 within eight shifts.
std::uint16_t BlockChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = 0;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool carry = (reg & 0x8000U) != 0;
      reg = ((reg << 1) | ((byte >> bit) & 1U)) & 0xFFFFU;
      if (carry) reg ^= 0x1021U;
    }
  }
  return static_cast<std::uint16_t>(reg);
}

namespace {

// For example, ("stall", 3) gives "stall 3".
std::string Numbered(const char* what, long long n) { return std::string(what) + " " + std::to_string(n); }

// ---------------------------------------------------------------------------------------------
// Generation 3 bootloader behind an FTDI bridge.
class Cx3Logger final : public Logger {
 public:
  Cx3Logger(const SimOptions& options, Line& line, Recorder& recorder)
      : options_(options), line_(line), recorder_(recorder) {}

  int ListeningBaud() const override {
    return state_ == State::kIdle || state_ == State::kWoken ? kWakeBaud : kCx3TransferBaud;
  }

  void OnByte(std::uint8_t byte) override {
    switch (state_) {
      // The waking byte's value is ignored. The optional noise of 0x55 bytes goes out before the
      // 'b'.
      case State::kIdle:
        // Whatever arrives at 19200 in idle wakes the bootloader; it answers once.
        recorder_.Event("wake");
        if (options_.faults.garbage > 0) {
          Send(std::vector<std::uint8_t>(static_cast<std::size_t>(options_.faults.garbage), 0x55));
        }
        Send({'b'});
        state_ = State::kWoken;
        break;
      case State::kWoken:
        // In the woken state every byte except 'k' is dropped. With the `no_contact` fault even
        // 'k' gets no answer.
        if (byte == 'k' && !options_.faults.no_contact) {
          recorder_.Event("contact");
          Send({'l'});
          state_ = State::kContact;
        }
        break;
      case State::kContact: OnCommand(byte); break;
      case State::kBlock:
        block_.push_back(byte);
        // The stall starts once the 512 data bytes are in, before their two checksum bytes arrive.
        if (block_.size() == kBlockSize && options_.faults.stall_ms > 0) {
          recorder_.Event(Numbered("stall", block_index_));
          line_.Stall(options_.faults.stall_ms);
        }
        if (block_.size() == kBlockSize + 2) FinishBlock();
        break;
    }
  }

  void OnPortClosed() override {
    // The event is recorded only when the state actually changes.
    if (state_ != State::kIdle) recorder_.Event("idle");
    state_ = State::kIdle;
  }

 private:
  enum class State { kIdle, kWoken, kContact, kBlock };
  static constexpr std::size_t kBlockSize = 512;
  static constexpr std::size_t kInfoSize = 130;

  void Send(std::initializer_list<std::uint8_t> bytes) { line_.Send(std::span(bytes.begin(), bytes.size())); }
  void Send(const std::vector<std::uint8_t>& bytes) { line_.Send(bytes); }

  void OnCommand(std::uint8_t byte) {
    switch (byte) {
      case 'c': SendInfo(); break;
      // Starts a new image: clears the stored data and the block count, and publishes the empty
      // image before answering 'e'.
      case 'd':
        recorder_.Event("start");
        image_.clear();
        block_index_ = 0;
        recorder_.Image(image_);
        Send({'e'});
        break;
      case 'f':
        block_.clear();
        state_ = State::kBlock;
        Send({'h'});
        break;
      case 'g':
        SendChecksum();
        state_ = State::kIdle;
        break;
      // Unknown commands are ignored without any answer.
      default: break;  // means nothing here
    }
  }

  void SendInfo() {
    recorder_.Event("info");
    // 130 bytes framed by 'c' at both ends. The versions are stored with the high byte first at
    // offsets 4–5 and 7–8, and the device code at offset 6. The faults replace the last byte with
    // 'x' or drop it, which leaves 129 bytes.
    std::vector<std::uint8_t> info(kInfoSize, 0x00);
    info[0] = 'c';
    info[1] = 0x03;  // device bytes: opaque to the tool
    info[2] = 0x00;
    info[3] = 0x01;
    info[4] = static_cast<std::uint8_t>(options_.bootloader_version >> 8);
    info[5] = static_cast<std::uint8_t>(options_.bootloader_version & 0xFF);
    info[6] = options_.device_code;
    info[7] = static_cast<std::uint8_t>(options_.firmware_version >> 8);
    info[8] = static_cast<std::uint8_t>(options_.firmware_version & 0xFF);
    info[kInfoSize - 1] = options_.faults.wrong_info ? 'x' : 'c';
    if (options_.faults.short_info) info.pop_back();
    Send(info);
  }

  void FinishBlock() {
    state_ = State::kContact;
    const std::span<const std::uint8_t> data(block_.data(), kBlockSize);
    // The checksum arrives with the high byte first: 0x12 then 0x34 reads as 0x1234.
    const auto received = static_cast<std::uint16_t>((block_[kBlockSize] << 8) | block_[kBlockSize + 1]);
    // A bad checksum is answered 'x' without counting as a refusal. `block_index_` does not
    // advance, so the next frame is taken as the same block.
    if (received != BlockChecksum(data)) {
      recorder_.Event(Numbered("bad-block", block_index_));
      Send({'x'});
      return;
    }
    // Only the first block is refused, and `refused_` is never reset by 'd', so the refusals are
    // used up once over the logger's lifetime.
    if (block_index_ == 0 && refused_ < options_.faults.refuse_block) {
      ++refused_;
      recorder_.Event(Numbered("refuse-block", block_index_));
      Send({'x'});
      return;
    }
    image_.insert(image_.end(), data.begin(), data.end());
    recorder_.Image(image_);
    recorder_.Event(Numbered("block", block_index_));
    ++block_index_;
    ++accepted_;
    Send({'i'});
    // `accepted_` counts blocks across all sessions of this logger.
    if (options_.faults.hangup_after && accepted_ >= *options_.faults.hangup_after) line_.HangUp();
  }

  // Reads a little-endian value of the received image; nullopt when it lies outside.
  std::optional<std::uint32_t> ImageValue(std::uint64_t offset, int width) const {
    if (offset + static_cast<std::uint64_t>(width) > image_.size()) return std::nullopt;
    std::uint32_t value = 0;
    // Builds the value from the highest byte down. For example, the bytes 78 56 34 12 at the
    // offset give 0x12345678.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | image_[offset + static_cast<std::size_t>(i)];
    return value;
  }

  void SendChecksum() {
    // The bootloader reports the value stored at the image's expected-checksum offset; an image
    // too short to hold it reads as erased flash.
    std::uint16_t value = 0xFFFF;
    if (const auto header = ImageValue(4, 4)) {
      if (const auto offset = ImageValue(std::uint64_t{*header} + 15, 4)) {
        if (const auto stored = ImageValue(*offset, 2)) value = static_cast<std::uint16_t>(*stored);
      }
    }
    // The `wrong_checksum` fault inverts every bit, so 0x1234 becomes 0xEDCB.
    if (options_.faults.wrong_checksum) value = static_cast<std::uint16_t>(~value);
    recorder_.Event("checksum");
    Send({'g', static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF), 'g'});
  }

  const SimOptions& options_;
  Line& line_;
  Recorder& recorder_;
  State state_ = State::kIdle;
  std::vector<std::uint8_t> image_;
  std::vector<std::uint8_t> block_;  // 512 data bytes and the two checksum bytes
  // Counts the blocks accepted since the last 'd', and also names the block in event texts.
  long long block_index_ = 0;
  int refused_ = 0;
  int accepted_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Generation 1/2 bootloader on an RS-232 port, with its serial-number command.
class HexLogger final : public Logger {
 public:
  HexLogger(const SimOptions& options, Line& line, Recorder& recorder)
      : options_(options), line_(line), recorder_(recorder) {}

  // Listens at the transfer rate only while syncing and receiving records. Waking and the serial
  // exchange run at the wake rate.
  int ListeningBaud() const override {
    return state_ == State::kSync || state_ == State::kRecords ? kHexTransferBaud : kWakeBaud;
  }

  void OnByte(std::uint8_t byte) override {
    switch (state_) {
      case State::kIdle:
      case State::kGotFF:
      // The wake-up is 0xFF, 0x00, then 'B' for an upload or 'S' for the serial number.
      case State::kGot00: OnWakeByte(byte); break;
      case State::kSync:
        // Any byte received in sync uses up the one allowed reopen.
        reopen_allowed_ = false;
        // 'B' is echoed back as it is, 'C' starts the records, and any other byte is ignored.
        if (byte == 'B') {
          Send({'B'});
        } else if (byte == 'C') {
          StartRecords();
        }
        break;
      case State::kRecords: OnRecordByte(byte); break;
      case State::kSerial: OnSerialByte(byte); break;
    }
  }

  void OnPortClosed() override {
    // The upload's wake-up ends with the tool reopening the port at 57600: the one close that
    // follows it keeps the logger awake. Any other close leaves it idle, as a break would.
    if (state_ == State::kSync && reopen_allowed_) {
      reopen_allowed_ = false;
      return;
    }
    if (state_ != State::kIdle) recorder_.Event("idle");
    state_ = State::kIdle;
  }

 private:
  enum class State { kIdle, kGotFF, kGot00, kSync, kRecords, kSerial };
  static constexpr std::size_t kRecordHeader = 5;  // ':' count address-high address-low type

  void Send(std::initializer_list<std::uint8_t> bytes) { line_.Send(std::span(bytes.begin(), bytes.size())); }

  void OnWakeByte(std::uint8_t byte) {
    // A 0xFF restarts the match from any wake state, so FF FF 00 'B' still wakes the logger. Any
    // byte that is out of order drops back to idle.
    if (byte == 0xFF) {
      state_ = State::kGotFF;
    } else if (state_ == State::kGotFF && byte == 0x00) {
      state_ = State::kGot00;
    } else if (state_ == State::kGot00 && byte == 'B') {
      recorder_.Event("wake");
      state_ = State::kSync;
      reopen_allowed_ = true;
    } else if (state_ == State::kGot00 && byte == 'S') {
      recorder_.Event("serial-request");
      state_ = State::kSerial;
      serial_bytes_.clear();
      echo_falsified_ = false;
      Send({'S'});
    } else {
      state_ = State::kIdle;
    }
  }

  void StartRecords() {
    recorder_.Event("ready");
    state_ = State::kRecords;
    frame_.clear();
    record_index_ = 0;
    recorder_.ClearRecords();
    // With `no_ready` the logger still takes records but never says so. Noise of 100 bytes or more
    // also suppresses the 'C'.
    if (options_.faults.no_ready) return;
    const int garbage = options_.faults.garbage;
    if (garbage > 0) {
      const std::vector<std::uint8_t> noise(static_cast<std::size_t>(garbage), 0x55);
      line_.Send(noise);
    }
    if (garbage < 100) Send({'C'});
  }

  void OnRecordByte(std::uint8_t byte) {
    // Each frame needs 5 header bytes, `count` data bytes and a checksum. For example, a count of
    // 0x10 completes the frame at 22 bytes.
    if (frame_.empty() && byte != ':') return;  // waiting for a record's start
    frame_.push_back(byte);
    if (frame_.size() < kRecordHeader) return;
    const std::size_t count = frame_[1];
    if (frame_.size() < kRecordHeader + count + 1) return;
    FinishRecord();
  }

  void FinishRecord() {
    const std::uint8_t checksum = frame_.back();
    unsigned sum = 0;
    // Intel HEX style: the sum of the count through the checksum must be 0 modulo 256. For
    // example, 00 00 00 01 FF sums to 0x100, which passes.
    for (std::size_t i = 1; i < frame_.size(); ++i) sum += frame_[i];  // count..data and checksum
    // The index advances for every record, including garbled ones, so `status_l` counts those too.
    const long long index = record_index_++;
    const std::uint8_t type = frame_[4];

    std::uint8_t status = 'C';
    if ((sum & 0xFF) != 0) {
      // The line garbled the record: the bootloader refuses it.
      recorder_.Event(Numbered("bad-record", index));
      status = 'L';
    } else {
      std::string text = ":";
      char hex[3];
      for (std::size_t i = 1; i < frame_.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(frame_[i]));
        text += hex;
      }
      recorder_.Record(text);
      recorder_.Event(Numbered("record", index));
      if (options_.faults.status_l && *options_.faults.status_l == index) {
        status = 'L';
      } else if (options_.faults.status_e) {
        status = 'E';
      }
    }
    frame_.clear();
    Send({'S', checksum, status});
    // An 'L' record is neither counted nor able to end the session, so the tool may send it again.
    if (status == 'L') return;

    ++accepted_;
    if (type == 0x01) {
      recorder_.Event("restart");
      state_ = State::kIdle;
    }
    if (options_.faults.hangup_after && accepted_ >= *options_.faults.hangup_after) line_.HangUp();
  }

  void OnSerialByte(std::uint8_t byte) {
    // Bytes 0 to 3 are stored and echoed back. Byte 4 must equal the low byte of their sum. For
    // example, 12 34 56 78 sums to 0x114, so the expected byte is 0x14 and the number is
    // 0x12345678.
    const auto position = static_cast<int>(serial_bytes_.size());
    std::uint8_t echo = byte;
    // The `wrong_echo` fault inverts the echo at the chosen position, which may be 4, the check
    // byte.
    if (options_.faults.wrong_echo && *options_.faults.wrong_echo == position) {
      echo = static_cast<std::uint8_t>(~byte);
      echo_falsified_ = true;
    }
    if (position < 4) {
      serial_bytes_.push_back(byte);
      Send({echo});
      return;
    }
    std::uint32_t number = 0;
    unsigned sum = 0;
    for (const std::uint8_t b : serial_bytes_) {
      number = (number << 8) | b;
      sum += b;
    }
    // A number whose exchange the tool saw fail (a wrong echo) is not kept.
    if ((sum & 0xFF) == byte && !echo_falsified_) {
      char text[32];
      std::snprintf(text, sizeof text, "serial %08X", static_cast<unsigned>(number));
      recorder_.Serial(number);
      recorder_.Event(text);
    } else {
      recorder_.Event("serial-failed");
    }
    // The check byte is still echoed after the state returns to idle, whether or not the number
    // was accepted.
    state_ = State::kIdle;
    Send({echo});
  }

  const SimOptions& options_;
  Line& line_;
  Recorder& recorder_;
  State state_ = State::kIdle;
  bool reopen_allowed_ = false;
  std::vector<std::uint8_t> frame_;  // one record, at most 5 + 255 + 1 bytes
  long long record_index_ = 0;
  int accepted_ = 0;
  std::vector<std::uint8_t> serial_bytes_;
  bool echo_falsified_ = false;
};

}  // namespace

std::unique_ptr<Logger> MakeLogger(const SimOptions& options, Line& line, Recorder& recorder) {
  // Every generation other than kCx3 gets the hex-record bootloader.
  if (options.generation == Generation::kCx3) return std::make_unique<Cx3Logger>(options, line, recorder);
  return std::make_unique<HexLogger>(options, line, recorder);
}

}  // namespace corvax_sim
