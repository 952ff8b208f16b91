#pragma once
// The simulator's single-threaded event loop: moves bytes between the pty and the logger, judges
// each byte by the baud rate the tool had set when it was written, emulates the line's speed when
// asked, and ends on SIGTERM/SIGINT or when the logger hangs up.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loggers.hpp"
#include "pty_port.hpp"
#include "recorder.hpp"
#include "sim_options.hpp"

namespace corvax_sim {

class Simulator final : public Line {
 public:
  // port and recorder must outlive the simulator. stop_fd becomes readable when the simulator
  // is to end (a signalfd).
  Simulator(const SimOptions& options, PtyPort& port, Recorder& recorder, int stop_fd);

  // Serves until stop_fd turns readable or the logger hangs up. Returns the exit code (0).
  int Run();

  void Send(std::span<const std::uint8_t> bytes) override;
  void HangUp() override { hang_up_ = true; }
  void Stall(int ms) override;

 private:
  using Clock = std::chrono::steady_clock;

  struct Input {
    bool closed;  // the tool closed the port here (no byte)
    std::uint8_t byte;
    int baud;
    Clock::time_point due;    // when the byte has fully arrived on the emulated line
    int other_baud = 0;       // --vm-line: the rate before a change seen with this byte, else 0
    std::uint64_t batch = 0;  // the read that brought the byte
  };

  // Time one byte takes on the emulated line; zero without line-rate emulation.
  [[nodiscard]] Clock::duration ByteTime(int baud) const;
  void ReadLine(Clock::time_point now);
  [[nodiscard]] std::vector<std::uint8_t> ReadAvailable();
  void ReadBytes(int baud, Clock::time_point now);
  void Queue(const std::vector<std::uint8_t>& bytes, int baud, Clock::time_point now, int other_baud = 0);
  // The tool's opens ('+') and closes ('-') of the port since the last call.
  [[nodiscard]] std::string OpenCloseEvents();
  void ApplyOpenClose(const std::string& events, Clock::time_point now);
  void Deliver(Clock::time_point now);
  // Line-rate emulation: holds the tool's writes back while the bridge's buffer is full.
  void HoldWhileBridgeFull();
  // Writes the answers that are due by now (all of them for time_point::max()).
  void WriteOut(Clock::time_point now);
  [[nodiscard]] Clock::duration NextWait(Clock::time_point now) const;

  const SimOptions& options_;
  PtyPort& port_;
  Recorder& recorder_;
  int stop_fd_;
  std::unique_ptr<Logger> logger_;

  std::deque<Input> in_;                            // bytes read from the tool, not yet given to the logger
  std::size_t queued_bytes_ = 0;                    // the bytes (not closes) in in_
  std::deque<std::uint8_t> out_;                    // answers not yet written to the tool
  Clock::time_point rx_line_free_;                  // when the emulated line toward the logger is free again
  Clock::time_point tx_line_free_;                  // when the emulated line toward the tool is free again
  std::optional<Clock::time_point> baud_look_due_;  // a second look at the rate after an open
  int last_baud_ = 0;                               // the tool's baud rate when we last looked
  int open_count_ = 0;                              // the tool's open handles on the slave
  int mismatch_baud_ = 0;                           // baud of the garbage run already logged, 0 if none
  bool write_blocked_ = false;                      // the last write found the tool's buffer full
  bool holding_writes_ = false;                     // the tool's writes are held back (line-rate emulation)
  bool hang_up_ = false;
  std::uint64_t batches_ = 0;        // reads so far
  std::uint64_t settled_batch_ = 0;  // a batch in which a byte was taken at the new rate
  Clock::time_point stalled_until_;  // nothing reaches the logger before then
};

}  // namespace corvax_sim
