#pragma once
// The two bootloaders the simulator plays, as byte-driven state machines. They know nothing of
// ptys or time: the event loop hands them the bytes that arrived at the baud rate they listen on
// and tells them when the tool closed the port; they answer through a Line.

#include <cstdint>
#include <memory>
#include <span>

#include "recorder.hpp"
#include "sim_options.hpp"

namespace corvax_sim {

inline constexpr int kWakeBaud = 19200;          // both generations: idle, wake-up, serial number
inline constexpr int kHexTransferBaud = 57600;   // generation 1/2: synchronisation and records
inline constexpr int kCx3TransferBaud = 115200;  // generation 3: from contact on

// What a logger can do to its line.
class Line {
 public:
  virtual ~Line() = default;
  // Queues bytes for the tool, in order.
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;
  // The logger vanishes: once what is queued has gone out the simulator ends.
  virtual void HangUp() = 0;
  // The bytes the tool sent reach the logger only ms milliseconds from now on: a stall between
  // them, such as a busy host or a bridge that holds them back would make. Nothing is lost.
  virtual void Stall(int ms) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // The baud rate the logger listens on in its present state.
  [[nodiscard]] virtual int ListeningBaud() const = 0;
  // One byte from the tool that arrived at ListeningBaud().
  virtual void OnByte(std::uint8_t byte) = 0;
  // The tool closed its last handle on the port.
  virtual void OnPortClosed() = 0;
};

// The generation's logger; line and recorder must outlive it.
[[nodiscard]] std::unique_ptr<Logger> MakeLogger(const SimOptions& options, Line& line, Recorder& recorder);

// Checksum of a 512-byte block as the generation 3 bootloader computes it: a 16-bit register
// starting at 0 into which every bit is shifted, most significant first, with feedback 0x1021
// whenever bit 15 falls out. No trailing zero bytes are fed ("abc" gives 0x1EE4).
[[nodiscard]] std::uint16_t BlockChecksum(std::span<const std::uint8_t> bytes);

}  // namespace corvax_sim
