#pragma once
// The demo firmware images committed under samples/ (the README's demo uploads them to the
// simulated loggers). The test cx3_samples_test regenerates them and compares; with
// CORVAX_UPDATE_SAMPLES=1 it rewrites the files instead.
//
// samples/demo.cx3 (generation 3, USB): 4000 bytes, so the last of its eight blocks is padded.
//   offset 4: header offset 0x100; header: version 0x0216, device code 5, identifier at 0x120
//   ("CX3 demo logger"), serial-number slot at 0x140 (FF FF FF FF), expected checksum at 0x144
//   (0xC0DE, the value a logger that stored this image reports); everything else a fixed
//   pseudo-random pattern; the last two bytes the CRC-16/XMODEM of the rest, low byte first.
// samples/demo.hex (generation 1/2, serial port): 4096 bytes at addresses 0..0xFFF in 256 data
//   records of 16 bytes, between an extended linear address record (0) and the end-of-file record.
//   Addresses 20..23 hold the information record's address 0x100 (little-endian); the record holds
//   version 0x0216, device code 2, identifier address 0x120 ("CX2 demo logger") and serial-number
//   slot address 0x140 (FF FF FF FF); the rest is the same kind of pattern.

#include <cstdint>
#include <string>
#include <vector>

namespace corvax::test {

inline constexpr std::uint16_t kDemoVersion = 0x0216;
inline constexpr std::uint32_t kDemoCx3DeviceCode = 5;
inline constexpr std::uint32_t kDemoHexDeviceCode = 2;
inline constexpr std::uint16_t kDemoExpectedChecksum = 0xC0DE;
inline constexpr std::uint32_t kDemoCx3SerialSlot = 0x140;
inline constexpr std::uint32_t kDemoHexSerialSlot = 0x140;
inline constexpr const char* kDemoCx3Identifier = "CX3 demo logger";
inline constexpr const char* kDemoHexIdentifier = "CX2 demo logger";

std::vector<std::uint8_t> MakeDemoCx3();
// The memory image that demo.hex describes (4096 bytes from address 0).
std::vector<std::uint8_t> MakeDemoHexImage();
// demo.hex as text, LF line ends, upper-case digits.
std::string MakeDemoHex();

}  // namespace corvax::test
