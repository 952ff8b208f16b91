#pragma once
// The serial-number command of restarted generation 1/2 loggers: after 0xFF, a quiet pause and
// 0x00 'S', the logger answers 'S'; then the four bytes of the number, most significant first, and
// their sum modulo 256 are each echoed by the logger.
//
// Runs on the caller's thread and blocks it; the pause is a pure wait on the Clock, the answer
// time limits are the link's.

#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "link/serial_link.hpp"

namespace corvax {

inline constexpr std::uint32_t kSerialCommandBaud = 19200;  // bits per second
inline constexpr int kSerialPauseMs = 2500;                 // quiet pause after 0xFF
inline constexpr int kSerialAnswerTimeoutMs = 2000;         // for 'S' and for each echo
inline constexpr std::uint8_t kSerialCommand = 'S';

// The exchange on an open port. 0 success; 3 no 'S' (or another byte) in answer to the request;
// 4 an echo missing or different (nothing more is sent after it). `pause_ms` is the quiet pause
// (kSerialPauseMs unless a test shortens it).
[[nodiscard]] int ExchangeSerialNumber(SerialLink& link, Clock& clock, std::uint32_t serial,
                                       int pause_ms = kSerialPauseMs);

// Opens `port` at 19200 baud, runs the exchange and closes the port. 5 when the port cannot be
// opened (nothing is sent); otherwise the exchange's result.
[[nodiscard]] int WriteSerialNumber(SerialLink& link, Clock& clock, const std::string& port, std::uint32_t serial,
                                    int pause_ms = kSerialPauseMs);

}  // namespace corvax
