#pragma once
// What corvax_sim was told on its command line: which logger to play, where to serve it, and
// which faults to show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvax_sim {

enum class Generation { kCx3, kHex };

// Faults a logger can be told to show. Counts that are not set are std::nullopt.
struct Faults {
  bool silent = false;              // never answers anything
  bool no_contact = false;          // cx3: answers the wake-up with 'b' but never 'k' with 'l'
  bool short_info = false;          // cx3: only the first 129 bytes of the information block
  bool wrong_info = false;          // cx3: the last byte of the information block is not 'c'
  bool wrong_checksum = false;      // cx3: the 'g' answer differs from the stored value
  bool no_ready = false;            // hex: 'B' echoed, but 'C' never answered
  bool status_e = false;            // hex: every record answered with status 'E'
  int refuse_block = 0;             // cx3: the first N attempts of the first block get 'x'
  int garbage = 0;                  // cx3: N bytes 0x55 before 'b'; hex: N bytes 0x55 before 'C'
  std::optional<int> status_l;      // hex: record K (0-based) of an upload answered 'L'
  std::optional<int> wrong_echo;    // hex serial number: byte K (0..3, 4 the sum) echoed wrong
  std::optional<int> hangup_after;  // vanish after N accepted blocks (cx3) or records (hex)
  int stall_ms = 0;                 // cx3: every block frame waits this long between data and checksum
};

struct SimOptions {
  Generation generation = Generation::kCx3;
  std::string link_path;
  std::string record_dir;  // empty: nothing is recorded
  std::uint8_t device_code = 5;
  std::uint16_t firmware_version = 0xFFFF;  // 0xFFFF: the logger holds no firmware
  std::uint16_t bootloader_version = 0x0102;
  bool line_rate = false;
  // The pty is the host end of a virtual machine's serial port: the guest's closes are not seen,
  // and a change of rate can overtake the bytes sent before it.
  bool vm_line = false;
  Faults faults;
};

// Reads an unsigned number, decimal or with a 0x prefix hexadecimal, that must not exceed max.
[[nodiscard]] std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max);

// Applies one "--fault NAME[=N]" to faults; returns an error text, empty on success.
[[nodiscard]] std::string ApplyFault(std::string_view fault, Faults& faults);

}  // namespace corvax_sim
