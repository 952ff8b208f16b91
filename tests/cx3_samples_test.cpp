// The committed demo images are exactly what their generator makes; CORVAX_UPDATE_SAMPLES=1
// rewrites them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cx3/usb_loader.hpp"
#include "support/cx3_builder.hpp"
#include "support/sample_images.hpp"

namespace corvax {
namespace {

// Samples folder under the source tree named by the build-defined CORVAX_SOURCE_DIR macro; both
// tests read from it and, when updating, write to it.
const std::filesystem::path kSamples = std::filesystem::path(CORVAX_SOURCE_DIR) / "samples";

// True only for exactly "1"; unset, "0", "true" or "1 " all leave the committed files untouched,
// so a plain run only compares.
bool Updating() {
  const char* v = std::getenv("CORVAX_UPDATE_SAMPLES");
  return v != nullptr && std::string(v) == "1";
}

// Binary mode keeps line endings as stored; a missing file gives an empty string, which fails the
// comparison instead of throwing.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Cx3Samples, DemoCx3MatchesItsGeneratorAndLoads) {
  const auto path = kSamples / "demo.cx3";
  const test::Bytes bytes = test::MakeDemoCx3();
  // The write comes before the existence check, so an update run can create a missing sample and
  // then pass.
  if (Updating()) test::WriteBytes(path, bytes);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(test::ReadBytes(path), bytes);

  CUsbLoader loader;
  // A return of 0 means the image loaded; the header fields read from it are then checked against
  // the generator's constants.
  ASSERT_EQ(loader.LoadImage(path), 0);
  EXPECT_EQ(loader.version, test::kDemoVersion);
  EXPECT_EQ(loader.device_code, test::kDemoCx3DeviceCode);
  EXPECT_EQ(loader.device_id, test::kDemoCx3Identifier);
  EXPECT_EQ(loader.expected_checksum, test::kDemoExpectedChecksum);
  EXPECT_EQ(loader.image_size, 4000u);
}

TEST(Cx3Samples, DemoHexMatchesItsGeneratorAndDescribesTheImage) {
  const auto path = kSamples / "demo.hex";
  const std::string text = test::MakeDemoHex();
  if (Updating()) {
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(ReadText(path), text);

  // Every record's checksum holds, and the data records rebuild the image byte for byte.
  std::istringstream lines(text);
  std::string line;
  std::vector<std::uint8_t> rebuilt;
  int data_records = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line[0], ':');
    std::vector<std::uint8_t> b;
    // Each pair of hex digits after the colon becomes one byte; i + 1 < size stops at the last
    // whole pair.
    for (std::size_t i = 1; i + 1 < line.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    unsigned sum = 0;
    for (const auto v : b) sum += v;
    // Every byte, the checksum included, must sum to zero modulo 256: for bytes 01 00 00 00 41 the
    // sum is 0x42, so the checksum is 0xBE and the total is 0x100.
    EXPECT_EQ(sum & 0xFF, 0u) << line;
    if (b[3] == 0) {
      // Byte 3 is the record type (0 for data), and bytes 1 and 2 are a big-endian address that
      // must equal the bytes rebuilt so far, so data records must be contiguous and in order.
      EXPECT_EQ((b[1] << 8) | b[2], static_cast<int>(rebuilt.size()));
      // The payload is what lies between the four header bytes and the trailing checksum byte.
      rebuilt.insert(rebuilt.end(), b.begin() + 4, b.end() - 1);
      ++data_records;
    }
  }
  EXPECT_EQ(data_records, 256);
  EXPECT_EQ(rebuilt, test::MakeDemoHexImage());
}

}  // namespace
}  // namespace corvax
