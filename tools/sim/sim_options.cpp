/*
 * Turns command-line text into options: ParseNumber reads numbers, and ApplyFault parses one NAME
 * or NAME=N and sets the matching field in Faults. Names that take no value are looked up in a
 * table of pointers to bool members; counts go through a chain of name checks, some with their own
 * upper bound.
 */
#include "sim_options.hpp"

#include <charconv>
#include <string>

namespace corvax_sim {
namespace {
// Enough to outlast any reader's patience; keeps the answer queue small.
constexpr int kMaxGarbage = 4096;
// Longer than any of the tool's time limits.
constexpr int kMaxStallMs = 60'000;
}  // namespace

std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max) {
  int base = 10;
  // The prefix needs at least one digit after it: "0x" alone stays decimal and fails at the x,
  // while "0x1F" gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Rejects empty text, trailing characters, values beyond 32 bits (from_chars reports them out of
  // range) and values above max; unsigned from_chars takes no sign.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::string ApplyFault(std::string_view fault, Faults& faults) {
  // Splits at the first '=': "stall=500" gives name "stall" and value 500, and "garbage=" gives an
  // empty value that fails to parse.
  const auto eq = fault.find('=');
  const std::string_view name = fault.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::optional<std::uint32_t> value = has_value ? ParseNumber(fault.substr(eq + 1), 1'000'000) : std::nullopt;

  struct Flag {
    std::string_view name;
    bool Faults::*member;
  };
  static constexpr Flag kFlags[] = {
      {"silent", &Faults::silent},
      {"no-contact", &Faults::no_contact},
      {"short-info", &Faults::short_info},
      {"wrong-info", &Faults::wrong_info},
      {"wrong-checksum", &Faults::wrong_checksum},
      {"no-ready", &Faults::no_ready},
      {"status-e", &Faults::status_e},
  };
  for (const Flag& flag : kFlags) {
    if (name == flag.name) {
      if (has_value) return "fault " + std::string(name) + " takes no value";
      // Setting a flag twice is harmless.
      faults.*flag.member = true;
      return {};
    }
  }

  // With an '=' the number was bad or above 1,000,000; without one the name is unknown or is a
  // count given without =N, such as "garbage".
  if (!value) {
    if (has_value) return "bad number in fault " + std::string(fault);
    return "unknown fault or missing =N: " + std::string(fault);
  }
  // The 1,000,000 limit above keeps this conversion within int.
  const int n = static_cast<int>(*value);
  if (name == "refuse-block") {
    faults.refuse_block = n;
  } else if (name == "garbage") {
    if (n > kMaxGarbage) return "garbage takes at most " + std::to_string(kMaxGarbage);
    faults.garbage = n;
  } else if (name == "status-l") {
    faults.status_l = n;
  } else if (name == "wrong-echo") {
    // Allows 0 to 3 for the four bytes and 4 for the sum.
    if (n > 4) return "wrong-echo takes 0..4";
    faults.wrong_echo = n;
  } else if (name == "hangup-after") {
    faults.hangup_after = n;
  } else if (name == "stall") {
    if (n > kMaxStallMs) return "stall takes at most " + std::to_string(kMaxStallMs) + " ms";
    faults.stall_ms = n;
  } else {
    // Reached only when a valid number follows a name that is neither a flag nor a known count.
    return "unknown fault: " + std::string(name);
  }
  return {};
}

}  // namespace corvax_sim
