// The CX3 image: reading and checking a file's bytes, checksums, serial-number slot; and the
// image side of CUsbLoader, which keeps the image it uploads and reports for it.

#include "cx3/cx3_image.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/image_file.hpp"
#include "cx3/usb_loader.hpp"

namespace corvax {
namespace {

constexpr std::string_view kTextCannotOpen = "Cannot open file\n";
// Shared by the bit-by-bit block checksum and the table of the file checksum, so both shift with
// the same polynomial.
constexpr std::uint16_t kChecksumPolynomial = 0x1021;

// Little-endian: bytes 0x34 then 0x12 at pos give 0x1234; pos + 1 must lie inside b.
std::uint16_t ReadLe16(std::span<const std::uint8_t> b, std::size_t pos) {
  return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | (static_cast<std::uint32_t>(b[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(b[pos + 2]) << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}

void WriteLe32(std::vector<std::uint8_t>& b, std::size_t pos, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// True when width bytes from offset lie inside a file of size bytes. Offsets come from the file,
// so the sum is formed in 64 bits.
bool FitsInFile(std::uint64_t offset, std::uint64_t width, std::uint64_t size) {
  // Subtracting only after offset <= size holds means nothing wraps: offset 0xFFFFFFF0, width 19,
  // size 100 fails the first test.
  return offset <= size && width <= size - offset;
}

}  // namespace

std::string_view Cx3FaultText(Cx3Fault fault) {
  switch (fault) {
    case Cx3Fault::kNone: return {};
    case Cx3Fault::kTooLarge: return CUsbLoader::kTextTooLarge;
    case Cx3Fault::kTooShort: return CUsbLoader::kTextTooShort;
    case Cx3Fault::kWrongChecksum: return "wrong checksum";
    case Cx3Fault::kBadHeader: return CUsbLoader::kTextBadHeader;
    case Cx3Fault::kBadIdentifier: return CUsbLoader::kTextBadIdentifier;
    case Cx3Fault::kUnterminatedIdentifier: return CUsbLoader::kTextUnterminatedIdentifier;
    case Cx3Fault::kBadSerialSlot: return CUsbLoader::kTextBadSerialSlot;
    case Cx3Fault::kBadExpectedChecksum: return CUsbLoader::kTextBadExpectedChecksum;
  }
  return {};
}

std::uint16_t Cx3FeedChecksumByte(std::uint16_t reg, std::uint8_t byte) {
  // Bits enter most significant first; when the bit pushed out of the top was 1 the polynomial is
  // XORed in. Example: reg 0x8000, byte 0x00 gives 0x1021 after the first bit.
  for (int bit = 7; bit >= 0; --bit) {
    const bool carry = (reg & 0x8000u) != 0;
    reg = static_cast<std::uint16_t>((unsigned{reg} << 1) | ((unsigned{byte} >> bit) & 1u));
    if (carry) reg ^= kChecksumPolynomial;
  }
  return reg;
}

std::uint16_t Cx3BlockChecksum(std::span<const std::uint8_t> bytes) {
  // No zero bytes follow the data, unlike the file checksum; an empty span gives 0.
  std::uint16_t reg = 0;
  for (const std::uint8_t b : bytes) reg = Cx3FeedChecksumByte(reg, b);
  return reg;
}

std::uint16_t Cx3FileChecksum(std::span<const std::uint8_t> bytes) {
  // Feeding the message and then two zero bytes bit by bit is the table-driven CRC-16/XMODEM,
  // which takes a byte per step: a file of many megabytes is checked in milliseconds.
  static constexpr auto kTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Entry i is byte i in the high half after eight shift steps, the work of one byte done once
      // at compile time.
      auto reg = static_cast<std::uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit) {
        reg = static_cast<std::uint16_t>((reg & 0x8000u) != 0 ? (reg << 1) ^ kChecksumPolynomial : reg << 1);
      }
      table[i] = reg;
    }
    return table;
  }();
  std::uint16_t crc = 0;
  for (const std::uint8_t b : bytes) {
    // The top byte of crc XORed with the data byte selects the entry for eight shifts; the low
    // byte moves up.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFFu]);
  }
  return crc;
}

bool Cx3Image::MayBeImage(std::span<const std::uint8_t> head, std::uint64_t size) {
  // Both the stated size and the bytes at hand must reach 8, since the header offset is read from
  // bytes 4 to 7 of head.
  if (size < kCx3MinImageSize || head.size() < kCx3MinImageSize) return false;
  return FitsInFile(ReadLe32(head, kCx3HeaderOffsetPos), kCx3HeaderSize, size);
}

Cx3Fault Cx3Image::Read(std::vector<std::uint8_t> file, Cx3Image& image) {
  // Tested first so that the uint32 size_ stored below never truncates.
  if (file.size() > std::numeric_limits<std::uint32_t>::max()) return Cx3Fault::kTooLarge;
  const std::size_t n = file.size();
  if (n < kCx3MinImageSize) return Cx3Fault::kTooShort;
  const std::span<const std::uint8_t> bytes(file);
  // The last two bytes hold, little-endian, the CRC of all bytes before them; an 8-byte file's
  // trailer covers its first 6.
  if (Cx3FileChecksum(bytes.first(n - 2)) != ReadLe16(bytes, n - 2)) return Cx3Fault::kWrongChecksum;

  const std::uint32_t h = ReadLe32(bytes, kCx3HeaderOffsetPos);
  // All 19 header bytes, H through H + 18, must lie in the file before any field of it is read.
  if (!FitsInFile(h, kCx3HeaderSize, n)) return Cx3Fault::kBadHeader;
  const std::uint32_t id_offset = ReadLe32(bytes, h + kCx3IdentifierPos);
  const std::uint32_t slot_offset = ReadLe32(bytes, h + kCx3SerialSlotPos);
  const std::uint32_t checksum_offset = ReadLe32(bytes, h + kCx3ExpectedChecksumPos);
  if (!FitsInFile(id_offset, 1, n)) return Cx3Fault::kBadIdentifier;
  const auto id_begin = bytes.begin() + id_offset;
  // The identifier runs to the first zero byte at or after id_offset, searched up to the file's
  // end, trailer included.
  const auto id_end = std::find(id_begin, bytes.end(), std::uint8_t{0});
  if (id_end == bytes.end()) return Cx3Fault::kUnterminatedIdentifier;
  if (!FitsInFile(slot_offset, 4, n)) return Cx3Fault::kBadSerialSlot;
  if (!FitsInFile(checksum_offset, 2, n)) return Cx3Fault::kBadExpectedChecksum;

  // Filled separately and moved into image only after every test has passed, so a fault leaves
  // image untouched.
  Cx3Image read;
  read.header_ = h;
  read.version_ = ReadLe16(bytes, h + kCx3VersionPos);
  read.device_code_ = ReadLe32(bytes, h + kCx3DeviceCodePos);
  // An identifier of 300 characters keeps its first 255.
  const auto id_length = std::min<std::size_t>(static_cast<std::size_t>(id_end - id_begin), kCx3MaxDeviceIdLength);
  read.device_id_.assign(reinterpret_cast<const char*>(bytes.data() + id_offset), id_length);
  read.expected_checksum_ = ReadLe16(bytes, checksum_offset);
  read.size_ = static_cast<std::uint32_t>(n);
  read.serial_slot_ = slot_offset;
  // Padded with 0xFF to whole 512-byte blocks: a 1000-byte file becomes 1024 bytes, of which size_
  // keeps 1000.
  file.resize((n + kCx3BlockSize - 1) / kCx3BlockSize * kCx3BlockSize, kCx3BlockFiller);
  read.bytes_ = std::move(file);
  image = std::move(read);
  return Cx3Fault::kNone;
}

void Cx3Image::SetSerialNumber(std::uint32_t value) {
  // size_ is 0 for an image never read or whose bytes were released, and then nothing is written.
  if (size_ == 0) return;
  WriteLe32(bytes_, serial_slot_, value);
}

// --- CUsbLoader, image side ---------------------------------------------------------------------

std::uint16_t CUsbLoader::FeedChecksumByte(std::uint16_t reg, std::uint8_t byte) {
  return Cx3FeedChecksumByte(reg, byte);
}

std::uint16_t CUsbLoader::BlockChecksum(std::span<const std::uint8_t> bytes) { return Cx3BlockChecksum(bytes); }

std::uint16_t CUsbLoader::FileChecksum(std::span<const std::uint8_t> bytes) { return Cx3FileChecksum(bytes); }

void CUsbLoader::Report(int position, std::string_view text) const {
  // Dropped when no callback is set; the callback's return value is ignored.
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

int CUsbLoader::LoadImage(const std::filesystem::path& path) { return LoadImage(ReadImageFile(path.string())); }

int CUsbLoader::LoadImage(ImageFileContent file) {
  // A path that names nothing fails silently, so that another reader can be tried.
  if (file.status == ImageFileStatus::kNotFound) return 1;
  // Set even for a load that fails below, as ResetImage leaves image_time alone; a kNotFound path
  // returns before this and keeps the previous image.
  image_time = file.stamp.time;
  // A failed load leaves no usable image behind.
  ResetImage();
  if (file.status == ImageFileStatus::kTooLarge) {
    Report(-1, kTextTooLarge);
    return 1;
  }
  if (file.status != ImageFileStatus::kOk) {
    Report(-1, kTextCannotOpen);
    return 1;
  }
  Cx3Image read;
  // Position -1 reports the fault's text as a log line without moving the progress bar.
  if (const Cx3Fault fault = Cx3Image::Read(std::move(file.bytes), read); fault != Cx3Fault::kNone) {
    Report(-1, Cx3FaultText(fault));
    return 1;
  }
  TakeImage(std::move(read));
  return 0;
}

void CUsbLoader::TakeImage(Cx3Image read) {
  // Fields are copied out before ReleasePadded, which empties read.
  ResetImage();
  header = read.header();
  version = read.version();
  device_code = read.device_code();
  device_id = read.device_id();
  expected_checksum = read.expected_checksum();
  image_size = read.size();
  serial_slot_ = read.serial_slot();
  image = std::move(read).ReleasePadded();
  loaded_ = true;
}

int CUsbLoader::SetSerialNumber(std::uint32_t value) {
  // Without a loaded image nothing is written and 1 is returned.
  if (!loaded_) return 1;
  WriteLe32(image, serial_slot_, value);
  return 0;
}

}  // namespace corvax
