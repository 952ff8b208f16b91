/*
 * Builds one HEX record line. Count, big-endian address, type and data are written as upper-case
 * hex pairs and summed modulo 256, and the line ends with the two's complement of that sum plus
 * adjust.
 */
#include "support/hex_line.hpp"

namespace corvax::test {

std::string HexLine(std::uint16_t address, std::uint8_t type, const std::uint8_t* data, std::size_t count,
                    std::uint8_t adjust) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line = ":";
  line.reserve(11 + 2 * count);
  std::uint8_t sum = 0;
  const auto put = [&line](std::uint8_t b) {
    line += kDigits[b >> 4];
    line += kDigits[b & 0x0F];
  };
  const auto add = [&](std::uint8_t b) {
    put(b);
    sum = static_cast<std::uint8_t>(sum + b);
  };
  add(static_cast<std::uint8_t>(count));
  add(static_cast<std::uint8_t>(address >> 8));
  add(static_cast<std::uint8_t>(address));
  add(type);
  for (std::size_t i = 0; i < count; ++i) add(data[i]);
  // Example: count 1, address 0, type 0 and data 01 sum to 2, so the checksum is FE; with adjust 1
  // it becomes FF.
  put(static_cast<std::uint8_t>(-sum + adjust));
  return line;
}

std::string HexLine(std::uint16_t address, std::uint8_t type, const std::vector<std::uint8_t>& data,
                    std::uint8_t adjust) {
  return HexLine(address, type, data.data(), data.size(), adjust);
}

}  // namespace corvax::test
