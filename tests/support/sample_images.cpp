/*
 * Generates the demo firmware images. MakeDemoCx3 passes a fixed specification to BuildCx3.
 * MakeDemoHexImage fills 4096 bytes from a fixed-seed pseudo-random sequence, then writes the
 * information record, the identifier and a blank serial slot over them. MakeDemoHex turns that
 * image into HEX text, so each run gives the same bytes.
 */
#include "support/sample_images.hpp"

#include <cstdio>

#include "support/cx3_builder.hpp"

namespace corvax::test {
namespace {

constexpr std::uint32_t kHexImageSize = 4096;
constexpr std::uint32_t kHexRecordBytes = 16;
constexpr std::uint32_t kHexInfoAddress = 0x100;
constexpr std::uint32_t kHexIdAddress = 0x120;

// Stores the low width bytes of value, little-endian. The caller must keep pos + width inside b.
void PutLe(std::vector<std::uint8_t>& b, std::size_t pos, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string Record(std::uint8_t type, std::uint16_t address, const std::uint8_t* data, std::size_t n) {
  char buf[16];
  std::string line = ":";
  // sum may go past 255; only its low byte counts toward the checksum.
  unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(n), address, type);
  line += buf;
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    line += buf;
    sum += data[i];
  }
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  line += buf;
  line += '\n';
  return line;
}

}  // namespace

std::vector<std::uint8_t> MakeDemoCx3() {
  Cx3Image spec;
  spec.size = 4000;
  spec.header = 0x100;
  spec.version = kDemoVersion;
  spec.device_code = kDemoCx3DeviceCode;
  spec.device_id = kDemoCx3Identifier;
  spec.id_offset = 0x120;
  spec.serial_slot = kDemoCx3SerialSlot;
  // The expected-checksum field comes right after the four-byte serial slot, at 0x144.
  spec.checksum_offset = kDemoCx3SerialSlot + 4;
  spec.serial = 0xFFFFFFFF;
  spec.expected_checksum = kDemoExpectedChecksum;
  spec.content_seed = 3;
  return BuildCx3(spec);
}

std::vector<std::uint8_t> MakeDemoHexImage() {
  std::vector<std::uint8_t> image(kHexImageSize);
  std::uint32_t x = 0x2016;
  for (auto& b : image) {
    // A linear congruential step from a fixed seed, so the same bytes come on every run; each
    // image byte takes only the top byte of the state.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  PutLe(image, 20, kHexInfoAddress, 4);
  PutLe(image, kHexInfoAddress + 0, kDemoVersion, 2);
  PutLe(image, kHexInfoAddress + 2, kDemoHexDeviceCode, 4);
  PutLe(image, kHexInfoAddress + 6, kHexIdAddress, 4);
  PutLe(image, kHexInfoAddress + 10, kDemoHexSerialSlot, 4);
  PutLe(image, kHexInfoAddress + 14, 0, 4);
  PutLe(image, kHexInfoAddress + 18, 0, 4);
  const std::string id = kDemoHexIdentifier;
  // Runs one step past the identifier so that its terminating zero is stored too.
  for (std::size_t i = 0; i <= id.size(); ++i)
    image[kHexIdAddress + i] = i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0;
  PutLe(image, kDemoHexSerialSlot, 0xFFFFFFFF, 4);
  return image;
}

std::string MakeDemoHex() {
  const std::vector<std::uint8_t> image = MakeDemoHexImage();
  const std::uint8_t upper[2] = {0, 0};
  std::string text = Record(4, 0, upper, 2);
  // 4096 is a multiple of 16, so all 256 data records are full.
  for (std::uint32_t a = 0; a < image.size(); a += kHexRecordBytes) {
    text += Record(0, static_cast<std::uint16_t>(a), image.data() + a, kHexRecordBytes);
  }
  text += Record(1, 0, nullptr, 0);
  return text;
}

}  // namespace corvax::test
