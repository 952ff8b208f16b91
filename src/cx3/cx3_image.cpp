// The CX3 image: file reading, header take-over, checksums, serial-number slot, reporting.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

#include "cx3/usb_loader.hpp"

namespace corvax {
namespace {

constexpr std::string_view kTextCannotOpen = "Cannot open file\n";
constexpr std::string_view kTextWrongChecksum = "wrong checksum";
constexpr std::uint16_t kChecksumPolynomial = 0x1021;

std::uint16_t ReadLe16(const std::vector<std::uint8_t>& b, std::size_t pos) {
  return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}

std::uint32_t ReadLe32(const std::vector<std::uint8_t>& b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | (static_cast<std::uint32_t>(b[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(b[pos + 2]) << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}

// True when width bytes from offset lie inside a file of size bytes. Offsets come from the file,
// so the sum is formed in 64 bits.
bool FitsInFile(std::uint64_t offset, std::uint64_t width, std::uint64_t size) {
  return offset <= size && width <= size - offset;
}

}  // namespace

std::uint16_t CUsbLoader::FeedChecksumByte(std::uint16_t reg, std::uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    const bool carry = (reg & 0x8000u) != 0;
    reg = static_cast<std::uint16_t>((reg << 1) | ((byte >> bit) & 1u));
    if (carry) reg ^= kChecksumPolynomial;
  }
  return reg;
}

std::uint16_t CUsbLoader::BlockChecksum(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0;
  for (const std::uint8_t b : bytes) reg = FeedChecksumByte(reg, b);
  return reg;
}

std::uint16_t CUsbLoader::FileChecksum(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = BlockChecksum(bytes);
  reg = FeedChecksumByte(reg, 0);
  return FeedChecksumByte(reg, 0);
}

void CUsbLoader::Report(int position, std::string_view text) const {
  if (callback) static_cast<void>(callback(kProgressReport, position, text, owner));
}

void CUsbLoader::ResetImage() {
  image.clear();
  image.shrink_to_fit();
  header = 0;
  version = 0;
  device_code = 0;
  device_id.clear();
  expected_checksum = 0;
  image_size = 0;
  loaded_ = false;
  serial_slot_ = 0;
}

int CUsbLoader::LoadImage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return 1;
  const auto write_time = std::filesystem::last_write_time(path, ec);
  image_time = ec ? std::chrono::system_clock::time_point{}
                  : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                        std::chrono::file_clock::to_sys(write_time));

  // A failed load leaves no usable image behind. Only a regular file is an image: a device would
  // never end and a named pipe would block the caller.
  ResetImage();
  std::ifstream file;
  if (std::filesystem::is_regular_file(status)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    Report(-1, kTextCannotOpen);
    return 1;
  }

  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (end < 0 || !file) {
    Report(-1, kTextCannotOpen);
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(end);
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    Report(-1, kTextTooLarge);
    return 1;
  }
  const std::size_t padded = (static_cast<std::size_t>(size) + kBlockSize - 1) / kBlockSize * kBlockSize;
  image.assign(padded, kBlockFiller);
  if (!file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(size))) {
    Report(-1, kTextCannotOpen);
    return 1;
  }
  file.close();

  if (size < kMinImageSize) {
    Report(-1, kTextTooShort);
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(size);
  const std::uint16_t stored = ReadLe16(image, n - 2);
  if (FileChecksum(std::span(image.data(), n - 2)) != stored) {
    Report(-1, kTextWrongChecksum);
    return 1;
  }

  const std::uint32_t h = ReadLe32(image, kHeaderOffsetPos);
  if (!FitsInFile(h, kHeaderSize, n)) {
    Report(-1, kTextBadHeader);
    return 1;
  }
  const std::uint32_t id_offset = ReadLe32(image, h + kIdentifierPos);
  const std::uint32_t slot_offset = ReadLe32(image, h + kSerialSlotPos);
  const std::uint32_t checksum_offset = ReadLe32(image, h + kExpectedChecksumPos);
  if (!FitsInFile(id_offset, 1, n)) {
    Report(-1, kTextBadIdentifier);
    return 1;
  }
  const auto id_begin = image.begin() + id_offset;
  const auto id_end = std::find(id_begin, image.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
  if (id_end == image.begin() + static_cast<std::ptrdiff_t>(n)) {
    Report(-1, kTextUnterminatedIdentifier);
    return 1;
  }
  if (!FitsInFile(slot_offset, 4, n)) {
    Report(-1, kTextBadSerialSlot);
    return 1;
  }
  if (!FitsInFile(checksum_offset, 2, n)) {
    Report(-1, kTextBadExpectedChecksum);
    return 1;
  }

  header = h;
  version = ReadLe16(image, h + kVersionPos);
  device_code = ReadLe32(image, h + kDeviceCodePos);
  const auto id_length = std::min<std::size_t>(static_cast<std::size_t>(id_end - id_begin), kMaxDeviceIdLength);
  device_id.assign(reinterpret_cast<const char*>(image.data() + id_offset), id_length);
  expected_checksum = ReadLe16(image, checksum_offset);
  image_size = static_cast<std::uint32_t>(n);
  serial_slot_ = slot_offset;
  loaded_ = true;
  return 0;
}

int CUsbLoader::SetSerialNumber(std::uint32_t value) {
  if (!loaded_) return 1;
  for (std::size_t i = 0; i < 4; ++i) image[serial_slot_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return 0;
}

}  // namespace corvax
