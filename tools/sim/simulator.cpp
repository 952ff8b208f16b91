#include "simulator.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

namespace corvax_sim {
namespace {

// Queues are bounded: beyond this the tool's bytes stay in the kernel (and its writes block) and
// answers to a tool that does not read are dropped.
constexpr std::size_t kMaxQueuedInput = 64 * 1024;
constexpr std::size_t kMaxQueuedOutput = 64 * 1024;
// Upper bound of one wait; nothing needs it, it only keeps every wait finite.
constexpr std::chrono::milliseconds kMaxPollWaitMs{1000};
// After the tool opens the port we look at its baud rate again this much later, once it has set
// it, so that what it writes before a quick close is judged by that rate.
constexpr std::chrono::milliseconds kBaudLookAfterOpenMs{2};
// A UART frame: start bit, 8 data bits, stop bit.
constexpr int kBitsPerByte = 10;
// Line-rate emulation, the line toward the logger. A USB-serial bridge chip buffers a few hundred
// bytes for its line (256 on the common single-port ones); while that is full it takes no more
// from the host and the host's writes wait.
constexpr std::size_t kBridgeBufferBytes = 256;
// Bytes that find this many waiting for the line are lost: a real bridge would have held back the
// write that brought them; the simulator was too slow to (see HoldWhileBridgeFull). Room for a
// whole block in one write (the pty hands over a write at once) on top of the buffer.
constexpr std::size_t kMaxLineBacklogBytes = 1024;

}  // namespace

Simulator::Simulator(const SimOptions& options, PtyPort& port, Recorder& recorder, int stop_fd)
    : options_(options),
      port_(port),
      recorder_(recorder),
      stop_fd_(stop_fd),
      logger_(MakeLogger(options, *this, recorder)),
      last_baud_(port.CurrentBaud()) {}

Simulator::Clock::duration Simulator::ByteTime(int baud) const {
  if (!options_.line_rate || baud <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(std::int64_t{kBitsPerByte} * 1'000'000'000 / baud));
}

void Simulator::Send(std::span<const std::uint8_t> bytes) {
  if (options_.faults.silent || bytes.empty()) return;
  if (out_.empty()) tx_line_free_ = std::max(tx_line_free_, Clock::now());
  for (const std::uint8_t byte : bytes) {
    if (out_.size() >= kMaxQueuedOutput) break;
    out_.push_back(byte);
  }
}

void Simulator::Stall(int ms) { stalled_until_ = Clock::now() + std::chrono::milliseconds(ms); }

int Simulator::Run() {
  while (!hang_up_) {
    const Clock::time_point now = Clock::now();
    pollfd fds[3] = {
        {stop_fd_, POLLIN, 0},
        {port_.watch(), POLLIN, 0},
        {port_.master(), static_cast<short>(in_.size() < kMaxQueuedInput ? POLLIN : 0), 0},
    };
    if (write_blocked_) fds[2].events |= POLLOUT;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(NextWait(now));
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    const int ready = ::ppoll(fds, 3, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready > 0 && (fds[0].revents & POLLIN)) break;
    if (ready > 0 && (fds[2].revents & POLLOUT)) write_blocked_ = false;

    // What the line carried while we waited is off it before more is read.
    Deliver(Clock::now());
    ReadLine(Clock::now());
    Deliver(Clock::now());
    HoldWhileBridgeFull();
    WriteOut(Clock::now());
  }
  if (holding_writes_) port_.HoldWrites(false);
  if (hang_up_) {
    // The last answer goes out before the logger vanishes.
    write_blocked_ = false;
    WriteOut(Clock::time_point::max());
    recorder_.Event("hangup");
    port_.Vanish();
  }
  return 0;
}

void Simulator::ReadLine(Clock::time_point now) {
  // Bytes are judged by the baud rate the tool had set when it wrote them. The tool may close the
  // port, reopen it and set another rate before we look (the generation 1/2 wake-up does just
  // that), so whatever was written before a close is taken at the rate last seen before it.
  // A pty cannot tell us more: bytes written at once after a reopen, in the same instant, would
  // be taken at the old rate too. The tools do not do that (the generation 1/2 wake-up waits
  // 50 ms after its reopen; the generation 3 wake-up repeats its bytes).
  const std::string early = OpenCloseEvents();
  if (early.find('-') != std::string::npos) ReadBytes(last_baud_, now);
  ApplyOpenClose(early, now);

  const int baud = port_.CurrentBaud();
  std::vector<std::uint8_t> bytes = ReadAvailable();
  const std::string late = OpenCloseEvents();
  // Behind a virtual machine the guest's close and reopen at another rate are not seen, and the
  // emulator may hand on the bytes and the new rate before we look: bytes that come with a
  // change of rate may have been sent at either rate.
  const int other_baud = options_.vm_line && baud != last_baud_ ? last_baud_ : 0;
  Queue(bytes, late.find('-') != std::string::npos ? last_baud_ : baud, now, other_baud);
  ApplyOpenClose(late, now);
  last_baud_ = baud;
  if (baud_look_due_ && *baud_look_due_ <= now) baud_look_due_.reset();
}

std::vector<std::uint8_t> Simulator::ReadAvailable() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  while (in_.size() + bytes.size() < kMaxQueuedInput) {
    const std::size_t room = std::min(sizeof buffer, kMaxQueuedInput - in_.size() - bytes.size());
    const ssize_t n = ::read(port_.master(), buffer, room);
    if (n <= 0) break;  // EAGAIN: nothing more waiting
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void Simulator::ReadBytes(int baud, Clock::time_point now) { Queue(ReadAvailable(), baud, now); }

void Simulator::Queue(const std::vector<std::uint8_t>& bytes, int baud, Clock::time_point now, int other_baud) {
  ++batches_;
  const Clock::duration byte_time = ByteTime(baud);
  const bool bounded = byte_time > Clock::duration::zero();
  std::size_t lost = 0;
  for (const std::uint8_t byte : bytes) {
    if (bounded && queued_bytes_ >= kMaxLineBacklogBytes) {
      ++lost;
      continue;
    }
    rx_line_free_ = std::max(rx_line_free_, now) + byte_time;
    in_.push_back(Input{false, byte, baud, rx_line_free_, other_baud, batches_});
    ++queued_bytes_;
  }
  if (lost > 0) recorder_.Event("overrun " + std::to_string(lost));
}

void Simulator::HoldWhileBridgeFull() {
  // A pty takes whatever the tool writes and reports nothing queued (TIOCOUTQ reads 0), so a tool
  // that paces its writes on the bridge's transmit queue would pile up seconds of bytes ahead of
  // the line. A real bridge takes no more than its buffer holds: the tool's writes wait here as
  // they would there. The hold comes only once we have read the bytes that filled the buffer;
  // what the tool wrote meanwhile is carried as well, up to kMaxLineBacklogBytes.
  if (!options_.line_rate) return;
  const bool full = queued_bytes_ >= kBridgeBufferBytes;
  if (full == holding_writes_) return;
  port_.HoldWrites(full);
  holding_writes_ = full;
}

std::string Simulator::OpenCloseEvents() {
  std::string events = port_.TakeOpenCloseEvents();
  // The emulator holds the pty for the whole run and the guest's closes never reach it; an open
  // or close seen here is someone else's (a look at the file from outside), not the tool's, and
  // must not reset the logger.
  if (options_.vm_line && !events.empty()) {
    recorder_.Event("ignored " + events);
    events.clear();
  }
  return events;
}

void Simulator::ApplyOpenClose(const std::string& events, Clock::time_point now) {
  for (const char event : events) {
    if (event == '+') {
      ++open_count_;
      baud_look_due_ = now + kBaudLookAfterOpenMs;
      continue;
    }
    open_count_ = std::max(open_count_ - 1, 0);
    if (open_count_ == 0) {
      port_.ReleaseExclusive();
      in_.push_back(Input{true, 0, 0, std::max(rx_line_free_, now), 0});
    }
  }
}

void Simulator::Deliver(Clock::time_point now) {
  while (!in_.empty() && in_.front().due <= now && now >= stalled_until_ && !hang_up_) {
    const Input item = in_.front();
    in_.pop_front();
    if (item.closed) {
      // Answers the tool did not read before closing are lost with its session.
      out_.clear();
      port_.DropUnread();
      logger_->OnPortClosed();
      continue;
    }
    --queued_bytes_;
    if (options_.faults.silent) continue;
    // A byte of a batch that came with a change of rate was sent before the change (the old rate)
    // or after it (the new one); once one of them was taken at the new rate, those after it were
    // sent after the change as well.
    const int listening = logger_->ListeningBaud();
    const bool either = item.other_baud != 0 && item.batch != settled_batch_;
    if (either && item.baud == listening) settled_batch_ = item.batch;
    if (item.baud != listening && !(either && item.other_baud == listening)) {
      // Garbage to the logger; one line per run of it.
      if (mismatch_baud_ != item.baud) recorder_.Event("baud-mismatch " + std::to_string(item.baud));
      mismatch_baud_ = item.baud;
      continue;
    }
    mismatch_baud_ = 0;
    logger_->OnByte(item.byte);
  }
}

void Simulator::WriteOut(Clock::time_point now) {
  if (out_.empty() || write_blocked_) return;
  std::size_t count = out_.size();
  const Clock::duration byte_time = ByteTime(last_baud_);
  if (byte_time > Clock::duration::zero() && now != Clock::time_point::max()) {
    // A byte reaches the tool once the line has carried all of it.
    count = 0;
    while (count < out_.size() && tx_line_free_ + byte_time * static_cast<long>(count + 1) <= now) ++count;
  }
  if (count == 0) return;
  const std::vector<std::uint8_t> chunk(out_.begin(), out_.begin() + static_cast<long>(count));
  const ssize_t n = ::write(port_.master(), chunk.data(), chunk.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      write_blocked_ = true;  // the tool's receive buffer is full: wait for room
    } else if (errno != EINTR) {
      out_.clear();  // the line is gone; nobody will read these
    }
    return;
  }
  out_.erase(out_.begin(), out_.begin() + n);
  tx_line_free_ += byte_time * static_cast<long>(n);
  if (static_cast<std::size_t>(n) < count) write_blocked_ = true;
}

Simulator::Clock::duration Simulator::NextWait(Clock::time_point now) const {
  Clock::duration wait = kMaxPollWaitMs;
  if (!in_.empty()) wait = std::min(wait, std::max(in_.front().due, stalled_until_) - now);
  if (baud_look_due_) wait = std::min(wait, *baud_look_due_ - now);
  const Clock::duration byte_time = ByteTime(last_baud_);
  if (!out_.empty() && !write_blocked_) wait = std::min(wait, tx_line_free_ + byte_time - now);
  return std::max(wait, Clock::duration::zero());
}

}  // namespace corvax_sim
