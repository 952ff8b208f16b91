#pragma once
// The CX3 firmware image of generation 3 loggers as a value: the file's bytes padded to whole
// transfer blocks, the fields of its little-endian header, and the checksums of file and blocks.
//
// Cx3Image::Read takes the bytes of a file and either refuses them with a Cx3Fault or yields the
// image. Nothing here touches a file or a device: the selection reads the file and hands its bytes
// over, CUsbLoader keeps the image it uploads, and corvax_cli dump writes it out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvax {

inline constexpr std::size_t kCx3BlockSize = 512;           // bytes of image per block frame
inline constexpr std::uint8_t kCx3BlockFiller = 0xFF;       // pads the last block (erased flash)
inline constexpr std::size_t kCx3MinImageSize = 8;          // bytes 0..7 hold the header offset
inline constexpr std::size_t kCx3HeaderOffsetPos = 4;       // u32 header offset in the file
inline constexpr std::size_t kCx3HeaderSize = 19;           // bytes from H to the end of its fields
inline constexpr std::size_t kCx3VersionPos = 1;            // H + 1: u16 version
inline constexpr std::size_t kCx3DeviceCodePos = 3;         // H + 3: u32 device code
inline constexpr std::size_t kCx3IdentifierPos = 7;         // H + 7: u32 identifier offset
inline constexpr std::size_t kCx3SerialSlotPos = 11;        // H + 11: u32 serial-number slot offset
inline constexpr std::size_t kCx3ExpectedChecksumPos = 15;  // H + 15: u32 expected-checksum offset
inline constexpr std::size_t kCx3MaxDeviceIdLength = 255;   // characters kept of the identifier

// Why bytes are not a CX3 image, in the order Read tests them.
enum class Cx3Fault {
  kNone,
  kTooLarge,                // more bytes than a 32-bit size holds
  kTooShort,                // fewer than kCx3MinImageSize
  kWrongChecksum,           // the CRC-16 trailer differs
  kBadHeader,               // the header lies (partly) outside the file
  kBadIdentifier,           // the identifier offset lies outside the file
  kUnterminatedIdentifier,  // no zero after the identifier inside the file
  kBadSerialSlot,           // the serial-number slot lies (partly) outside the file
  kBadExpectedChecksum,     // the expected-checksum field lies (partly) outside the file
};

// The loader's text for a fault ("wrong checksum", "image too short", ...); empty for kNone.
[[nodiscard]] std::string_view Cx3FaultText(Cx3Fault fault);

// Shifts one byte, most significant bit first, into the 16-bit register (polynomial 0x1021).
[[nodiscard]] std::uint16_t Cx3FeedChecksumByte(std::uint16_t reg, std::uint8_t byte);
// Register from 0 fed with the bytes; no trailing zero bytes (the block checksum of transfers).
[[nodiscard]] std::uint16_t Cx3BlockChecksum(std::span<const std::uint8_t> bytes);
// CRC-16/XMODEM: Cx3BlockChecksum followed by two zero bytes (the file checksum).
[[nodiscard]] std::uint16_t Cx3FileChecksum(std::span<const std::uint8_t> bytes);

class Cx3Image {
 public:
  // Takes the bytes of a file (moved in). kNone: `image` now holds them and the header's fields;
  // any other fault leaves `image` as it was.
  [[nodiscard]] static Cx3Fault Read(std::vector<std::uint8_t> file, Cx3Image& image);
  // False when a file of `size` bytes that starts with `head` cannot be a CX3 image whatever its
  // other bytes: too short, or its header offset leaves no room for the header. A true answer
  // proves nothing; Read decides. Lets the selection pass over other files without reading them.
  [[nodiscard]] static bool MayBeImage(std::span<const std::uint8_t> head, std::uint64_t size);

  // The file's bytes followed by kCx3BlockFiller up to a whole number of blocks; size() of them
  // are the file.
  [[nodiscard]] const std::vector<std::uint8_t>& Padded() const { return bytes_; }
  [[nodiscard]] std::uint32_t size() const { return size_; }
  [[nodiscard]] std::uint32_t header() const { return header_; }
  [[nodiscard]] std::uint16_t version() const { return version_; }
  [[nodiscard]] std::uint32_t device_code() const { return device_code_; }
  [[nodiscard]] const std::string& device_id() const { return device_id_; }  // <= 255 characters
  [[nodiscard]] std::uint16_t expected_checksum() const { return expected_checksum_; }
  [[nodiscard]] std::uint32_t serial_slot() const { return serial_slot_; }

  // The padded bytes, moved out; the image is left empty.
  [[nodiscard]] std::vector<std::uint8_t> ReleasePadded() && {
    size_ = 0;
    return std::move(bytes_);
  }

  // Writes value little-endian into the four slot bytes; nothing else changes (not the file
  // checksum either).
  void SetSerialNumber(std::uint32_t value);

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t size_ = 0;
  std::uint32_t header_ = 0;
  std::uint16_t version_ = 0;
  std::uint32_t device_code_ = 0;
  std::string device_id_;
  std::uint16_t expected_checksum_ = 0;
  std::uint32_t serial_slot_ = 0;  // the slot may overwrite its own offset field, so it is kept
};

}  // namespace corvax
