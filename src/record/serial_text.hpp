#pragma once
// A serial number as the operator types it: one to eight hexadecimal digits, either case, nothing
// else (no sign, no blanks, no "0x"). The one parser behind the window's field, every corvax_cli
// option that takes a number and the journal's "serial" field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvax {

inline constexpr std::size_t kSerialTextMaxChars = 8;

// The number, or nullopt when `text` is not 1 to 8 hexadecimal digits. 0 is a number here;
// callers that refuse it say so.
[[nodiscard]] constexpr std::optional<std::uint32_t> ParseSerialText(std::string_view text) {
  if (text.empty() || text.size() > kSerialTextMaxChars) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace corvax
