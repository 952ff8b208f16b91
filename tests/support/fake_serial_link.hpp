#pragma once
// A scripted serial link on virtual time, and a scripted generation 1/2 logger behind it.
//
// FakeSerialLink is both the SerialLink and the Clock of a test: nothing sleeps. A read with
// nothing waiting advances the virtual time by its time limit and times out; SleepMs advances it
// by the wait. Every call is kept in a transcript. Replies are queued by the script that watches
// the bytes written (on_byte); PurgeRx drops what is queued, as a real port would.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "link/serial_link.hpp"
#include "support/hex_line.hpp"

namespace corvax::test {

class FakeSerialLink final : public SerialLink, public Clock {
 public:
  enum class Op { kOpen, kClose, kWrite, kWriteByte, kRead, kPurge, kClearErrors, kSetBreak, kClearBreak, kSleep };
  struct Event {
    Op op;
    std::vector<std::uint8_t> bytes;  // kWrite/kWriteByte: the bytes; kRead: the byte read, if any
    int value = 0;                    // kRead: time limit; kSleep: ms; kOpen: baud; kSetBreak/kClearBreak: ok
    std::int64_t at_ms = 0;           // virtual time when the call began
    std::string port;                 // kOpen
  };

  // Result of OpenPort for given settings (0 opens). Default: every port opens.
  std::function<int(const PortSettings&)> on_open;
  // Called for every byte written (write_call true for the bytes of Write, false for WriteByte).
  std::function<void(FakeSerialLink&, std::uint8_t byte, bool write_call)> on_byte;
  // Results of SetBreak / ClearBreak, consumed in order; true once the lists are empty.
  std::deque<bool> set_break_results;
  std::deque<bool> clear_break_results;

  void Reply(std::initializer_list<std::uint8_t> bytes) { rx_.insert(rx_.end(), bytes); }
  void Reply(const std::vector<std::uint8_t>& bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }

  [[nodiscard]] bool IsOpen() const { return open_; }
  [[nodiscard]] const PortSettings& Settings() const { return settings_; }
  [[nodiscard]] const std::vector<Event>& Events() const { return events_; }
  // Events of one kind, in order.
  [[nodiscard]] std::vector<Event> EventsOf(Op op) const;
  // Every byte written, in order, each Write and WriteByte as one chunk.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> Writes() const;
  // Every byte written, flattened.
  [[nodiscard]] std::vector<std::uint8_t> SentBytes() const;
  // Time limits of the reads that timed out / of all reads.
  [[nodiscard]] std::vector<int> ReadTimeouts(bool timed_out_only) const;
  [[nodiscard]] int OpenCount() const { return static_cast<int>(EventsOf(Op::kOpen).size()); }
  std::vector<bool> error_box_switches;

  // SerialLink
  int OpenPort(const PortSettings& settings) override;
  void ClosePort() override;
  int Write(const std::uint8_t* data, std::size_t length, std::size_t* written) override;
  int WriteByte(std::uint8_t byte) override;
  int Read(std::uint8_t* buffer, std::size_t max, std::size_t* count) override;
  int ReadByte(std::uint8_t* byte) override;
  int ReadByteTimeout(std::uint8_t* byte, int timeout_ms) override;
  int RxQueueCount() override { return static_cast<int>(rx_.size()); }
  void PurgeRx() override;
  void ClearErrors() override;
  bool SetBreak() override;
  bool ClearBreak() override;
  void SetErrorBoxes(bool on) override { error_box_switches.push_back(on); }

  // Clock
  std::int64_t NowMs() override { return now_ms_; }
  void SleepMs(std::int64_t ms) override;

 private:
  void Feed(const std::uint8_t* data, std::size_t length, bool write_call);

  bool open_ = false;
  PortSettings settings_;
  std::deque<std::uint8_t> rx_;
  std::vector<Event> events_;
  std::int64_t now_ms_ = 0;
};

// A logger on one port of a FakeSerialLink: its serial bootloader at 57600 baud and, at 19200
// baud, its serial-number command. The defaults answer everything correctly; tests change the
// answers they want to fail.
class ScriptedLogger {
 public:
  std::string port;  // answers only while this port is open ("" any)
  // Bootloader.
  std::vector<std::uint8_t> sync_echo{'B'};  // reply to each 'B' at 57600 baud
  std::vector<std::uint8_t> ready{'C'};      // reply to 'C'
  int answering_sessions = -1;               // sessions (opens at 57600) that answer; -1 all
  // Reply to record `index` (0-based) whose checksum byte was `checksum`; default 'S' cks 'C'.
  std::function<std::vector<std::uint8_t>(std::size_t index, std::uint8_t checksum)> record_reply;
  // Serial-number command.
  std::vector<std::uint8_t> command_answer{'S'};  // reply to 0x00 'S'
  int serial_sessions_silent = 0;                 // first sessions that do not answer at all
  int wrong_echo_at = -1;                         // echo index (0..4) answered wrongly

  // What the logger received: records in their byte form (without checksum), numbers written.
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint8_t> record_checksums;
  std::vector<std::uint32_t> serials;
  int serial_requests = 0;

  void Attach(FakeSerialLink& link);

 private:
  void OnByte(FakeSerialLink& link, std::uint8_t byte);

  enum class Stage { kIdle, kSync, kRecords, kSerialEchoes };
  Stage stage_ = Stage::kIdle;
  int sessions_ = 0;
  int serial_sessions_ = 0;
  std::uint8_t previous_ = 0xFF;
  std::vector<std::uint8_t> current_;
  bool await_checksum_ = false;
  std::vector<std::uint8_t> echoed_;
};

// A firmware image as the logger's firmware lays it out: the information record's address at
// 0x14 (or the marker 0xAAAA with the record at 0x8C), the record with version, device code,
// identifier address and slot address, the identifier text and a four-byte slot of 0xEE.
struct TestImage {
  std::uint16_t version = 0x216;
  std::uint32_t device_code = 2;
  std::string id = "ABC";  // written with its terminating zero
  bool pointer_marker = false;
  std::uint32_t info_address = 0x100;  // ignored with pointer_marker
  std::uint32_t id_address = 0x140;
  std::uint32_t slot_address = 0x180;
  std::size_t size = 0x200;
  [[nodiscard]] std::uint32_t InfoAddress() const { return pointer_marker ? 0x8C : info_address; }
  [[nodiscard]] std::vector<std::uint8_t> Bytes() const;
};

// HEX text of a flat image from address 0: records of `per_record` bytes, a type 4 record before
// each 64 KiB page after the first, the end-of-file record last; lines end with `eol`.
std::string HexText(const std::vector<std::uint8_t>& image, std::size_t per_record = 16, const std::string& eol = "\n");

// Writes `content` to a new file under the test's temporary folder and returns its path.
std::string WriteTempFile(const std::string& content, const std::string& name);

}  // namespace corvax::test
