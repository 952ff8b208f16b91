/*
 * Implements the fake serial link and the scripted logger that answers through it. Each link call
 * appends an Event stamped with the virtual time and reports failure while the port is closed.
 * Bytes written are handed one by one to on_byte, and the logger's replies land in the receive
 * queue that later reads drain. ScriptedLogger::Attach installs both hooks; its OnByte state
 * machine runs a bootloader session at 57600 baud and serves the serial-number command otherwise.
 */
#include "support/fake_serial_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace corvax::test {

std::vector<FakeSerialLink::Event> FakeSerialLink::EventsOf(Op op) const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.op == op) out.push_back(e);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> FakeSerialLink::Writes() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Event& e : events_) {
    if (e.op == Op::kWrite || e.op == Op::kWriteByte) out.push_back(e.bytes);
  }
  return out;
}

std::vector<std::uint8_t> FakeSerialLink::SentBytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& chunk : Writes()) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// A read that timed out is one whose event carries no byte.
std::vector<int> FakeSerialLink::ReadTimeouts(bool timed_out_only) const {
  std::vector<int> out;
  for (const Event& e : events_) {
    if (e.op == Op::kRead && (!timed_out_only || e.bytes.empty())) out.push_back(e.value);
  }
  return out;
}

int FakeSerialLink::OpenPort(const PortSettings& settings) {
  events_.push_back({Op::kOpen, {}, static_cast<int>(settings.baud_rate), now_ms_, settings.port});
  // The event is recorded before this check, so a refused second open still counts in OpenCount;
  // on_open is not consulted.
  if (open_) return 5;  // callers close before they open again
  const int result = on_open ? on_open(settings) : 0;
  if (result == 0) {
    open_ = true;
    settings_ = settings;
    // Replies queued before the open are dropped.
    rx_.clear();
  }
  return result;
}

void FakeSerialLink::ClosePort() {
  events_.push_back({Op::kClose, {}, 0, now_ms_, {}});
  open_ = false;
  rx_.clear();
}

void FakeSerialLink::Feed(const std::uint8_t* data, std::size_t length, bool write_call) {
  // Bytes written while closed, or with no script attached, reach no one.
  if (!open_ || !on_byte) return;
  for (std::size_t i = 0; i < length; ++i) on_byte(*this, data[i], write_call);
}

// The write is recorded even on a closed port, where it reports 0 bytes written and returns 1.
int FakeSerialLink::Write(const std::uint8_t* data, std::size_t length, std::size_t* written) {
  events_.push_back({Op::kWrite, std::vector<std::uint8_t>(data, data + length), 0, now_ms_, {}});
  if (written != nullptr) *written = open_ ? length : 0;
  Feed(data, length, true);
  return open_ ? 0 : 1;
}

int FakeSerialLink::WriteByte(std::uint8_t byte) {
  events_.push_back({Op::kWriteByte, {byte}, 0, now_ms_, {}});
  Feed(&byte, 1, false);
  return open_ ? 0 : 1;
}

// Does not wait or advance the clock and leaves no event; only ReadByteTimeout records reads.
int FakeSerialLink::Read(std::uint8_t* buffer, std::size_t max, std::size_t* count) {
  std::size_t n = 0;
  while (n < max && !rx_.empty()) {
    buffer[n++] = rx_.front();
    rx_.pop_front();
  }
  if (count != nullptr) *count = n;
  return open_ ? 0 : 1;
}

int FakeSerialLink::ReadByte(std::uint8_t* byte) {
  if (!open_ || rx_.empty()) return 1;
  *byte = rx_.front();
  rx_.pop_front();
  return 0;
}

int FakeSerialLink::ReadByteTimeout(std::uint8_t* byte, int timeout_ms) {
  Event e{Op::kRead, {}, timeout_ms, now_ms_, {}};
  if (open_ && !rx_.empty()) {
    *byte = rx_.front();
    rx_.pop_front();
    e.bytes.push_back(*byte);
    events_.push_back(std::move(e));
    return 0;
  }
  events_.push_back(std::move(e));
  // A timed-out read costs its whole time limit: with 50 ms at time 100 the clock moves to 150.
  now_ms_ += timeout_ms;
  return 1;
}

void FakeSerialLink::PurgeRx() {
  events_.push_back({Op::kPurge, {}, 0, now_ms_, {}});
  rx_.clear();
}

void FakeSerialLink::ClearErrors() { events_.push_back({Op::kClearErrors, {}, 0, now_ms_, {}}); }

bool FakeSerialLink::SetBreak() {
  bool ok = true;
  if (!set_break_results.empty()) {
    ok = set_break_results.front();
    set_break_results.pop_front();
  }
  events_.push_back({Op::kSetBreak, {}, ok ? 1 : 0, now_ms_, {}});
  return ok;
}

bool FakeSerialLink::ClearBreak() {
  bool ok = true;
  if (!clear_break_results.empty()) {
    ok = clear_break_results.front();
    clear_break_results.pop_front();
  }
  events_.push_back({Op::kClearBreak, {}, ok ? 1 : 0, now_ms_, {}});
  return ok;
}

void FakeSerialLink::SleepMs(std::int64_t ms) {
  events_.push_back({Op::kSleep, {}, static_cast<int>(ms), now_ms_, {}});
  // A negative wait is recorded but leaves the clock alone.
  if (ms > 0) now_ms_ += ms;
}

void ScriptedLogger::Attach(FakeSerialLink& link) {
  // Chains to any on_open already set, so its result still decides whether the port opens.
  auto previous = link.on_open;
  link.on_open = [this, previous](const PortSettings& settings) {
    const int result = previous ? previous(settings) : 0;
    if (result == 0 && (port.empty() || settings.port == port)) {
      previous_ = 0xFF;
      current_.clear();
      await_checksum_ = false;
      // Each successful open of the watched port restarts parsing; only 57600 baud starts a
      // bootloader session and counts toward answering_sessions.
      if (settings.baud_rate == 57600) {
        ++sessions_;
        stage_ = Stage::kSync;
      } else {
        stage_ = Stage::kIdle;
      }
    }
    return result;
  };
  link.on_byte = [this](FakeSerialLink& l, std::uint8_t byte, bool) {
    if (port.empty() || l.Settings().port == port) OnByte(l, byte);
  };
}

void ScriptedLogger::OnByte(FakeSerialLink& link, std::uint8_t byte) {
  // With answering_sessions 2, sessions 1 and 2 answer and the third stays silent, though its
  // stages still advance.
  const bool answering = answering_sessions < 0 || sessions_ <= answering_sessions;
  switch (stage_) {
    case Stage::kSync:
      if (byte == 'B' && answering) link.Reply(sync_echo);
      if (byte == 'C') {
        if (answering) link.Reply(ready);
        stage_ = Stage::kRecords;
      }
      break;
    case Stage::kRecords:
      if (!await_checksum_) {
        // Bytes before a ':' are skipped. Byte 1 is taken as the data length: with 0x10 the record
        // is complete at 21 bytes and the next byte is its checksum.
        if (current_.empty() && byte != ':') break;
        current_.push_back(byte);
        if (current_.size() >= 2 && current_.size() == 5u + current_[1]) await_checksum_ = true;
      } else {
        const std::size_t index = records.size();
        records.push_back(current_);
        record_checksums.push_back(byte);
        current_.clear();
        await_checksum_ = false;
        link.Reply(record_reply ? record_reply(index, byte) : std::vector<std::uint8_t>{'S', byte, 'C'});
      }
      break;
    case Stage::kIdle:
      if (previous_ == 0x00 && byte == 'S') {
        ++serial_requests;
        // serial_sessions_ counts every request; the first serial_sessions_silent requests get no
        // reply at all.
        if (serial_sessions_++ >= serial_sessions_silent) {
          link.Reply(command_answer);
          // Only an answer of exactly 'S' goes on to the echo stage.
          if (command_answer == std::vector<std::uint8_t>{'S'}) {
            stage_ = Stage::kSerialEchoes;
            echoed_.clear();
          }
        }
      }
      previous_ = byte;
      break;
    case Stage::kSerialEchoes: {
      const int index = static_cast<int>(echoed_.size());
      link.Reply({index == wrong_echo_at ? static_cast<std::uint8_t>(byte ^ 0x5A) : byte});
      echoed_.push_back(byte);
      // After five echoed bytes the first four form the number, most significant first; the fifth
      // is echoed but not stored.
      if (echoed_.size() == 5) {
        serials.push_back((std::uint32_t{echoed_[0]} << 24) | (std::uint32_t{echoed_[1]} << 16) |
                          (std::uint32_t{echoed_[2]} << 8) | echoed_[3]);
        stage_ = Stage::kIdle;
        // Reset so a trailing 0x00 among the echoes cannot pair with a later 'S'.
        previous_ = 0xFF;
      }
      break;
    }
  }
}

std::vector<std::uint8_t> TestImage::Bytes() const {
  std::vector<std::uint8_t> image(size, 0);
  const auto put32 = [&](std::uint32_t at, std::uint32_t value) {
    // at() throws std::out_of_range when an address plus its field reaches past size.
    for (std::uint32_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
  };
  const std::uint32_t info = InfoAddress();
  put32(0x14, pointer_marker ? 0xAAAA : info);
  image.at(info) = static_cast<std::uint8_t>(version);
  image.at(info + 1) = static_cast<std::uint8_t>(version >> 8);
  put32(info + 2, device_code);
  put32(info + 6, id_address);
  put32(info + 10, slot_address);
  for (std::size_t i = 0; i <= id.size(); ++i)
    image.at(id_address + i) = i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0;
  for (std::uint32_t i = 0; i < 4; ++i) image.at(slot_address + i) = 0xEE;
  return image;
}

std::string HexText(const std::vector<std::uint8_t>& image, std::size_t per_record, const std::string& eol) {
  std::string text;
  std::uint32_t page = 0;
  std::size_t at = 0;
  while (at < image.size()) {
    const auto high = static_cast<std::uint32_t>(at >> 16);
    if (high != page) {
      text += HexLine(0, 4, {static_cast<std::uint8_t>(high >> 8), static_cast<std::uint8_t>(high)}) + eol;
      page = high;
    }
    // A record stops at the page end so it never spans 64 KiB: with per_record 24 the record at
    // 0xFFF0 holds only 16 bytes, then a type 4 record with bytes 00 01 opens page 1.
    const std::size_t page_end = (static_cast<std::size_t>(high) + 1) << 16;
    const std::size_t stop = std::min({image.size(), at + per_record, page_end});
    text += HexLine(static_cast<std::uint16_t>(at & 0xFFFF), 0,
                    std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at),
                                              image.begin() + static_cast<std::ptrdiff_t>(stop))) +
            eol;
    at = stop;
  }
  return text + ":00000001FF" + eol;
}

std::string WriteTempFile(const std::string& content, const std::string& name) {
  // The process id keeps parallel test processes apart; the same name within a process overwrites
  // the earlier file.
  const std::string path = ::testing::TempDir() + "corvax_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

}  // namespace corvax::test
