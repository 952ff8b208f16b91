#pragma once
// The one writer of HEX record lines for tests and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace corvax::test {

// A record line ":" count address type data checksum, upper-case, without a line end, with a
// correct checksum (`adjust` is added to the checksum to make it wrong).
std::string HexLine(std::uint16_t address, std::uint8_t type, const std::uint8_t* data, std::size_t count,
                    std::uint8_t adjust = 0);
std::string HexLine(std::uint16_t address, std::uint8_t type, const std::vector<std::uint8_t>& data,
                    std::uint8_t adjust = 0);

}  // namespace corvax::test
