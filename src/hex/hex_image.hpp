#pragma once
// Intel HEX firmware images of generation 1/2 loggers: the one record pass that every caller runs.
//
// The pass reads the text line by line (at most kHexReadChars characters per read), decodes each
// record into its byte form, checks the record's checksum as the file holds it, and interprets
// every data byte by its image address (information record, identifier text, serial-number slot).
// The selection runs it in check-only form over the file (CheckHexFile); the upload job runs it
// over the copy of the file it read at its start, first to check it and then, in the serial
// bootloader, with its transfer steps added through a HexRecordSink.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "common/image_file.hpp"
#include "common/types.hpp"

namespace corvax {

// Characters taken by one read of a line (the line buffer holds this many plus the zero).
inline constexpr std::size_t kHexReadChars = 299;
// Largest byte form of a record: ':' count, address high, address low, type and the data bytes.
inline constexpr std::size_t kHexRecordMaxBytes = 256;
// Characters of a record line besides its data pairs: ':' and the count, address, type and
// checksum pairs.
inline constexpr std::size_t kHexRecordFrameChars = 11;
// Where the information record's address is stored, and the marker that moves it to 0x8C.
inline constexpr std::uint32_t kInfoPointerAddress = 0x14;
inline constexpr std::uint32_t kInfoPointerMarker = 0xAAAA;
inline constexpr std::uint32_t kInfoFixedAddress = 0x8C;
// Versions from which the information record carries more fields.
inline constexpr std::uint16_t kVersionWithDeviceCode = 0x214;
inline constexpr std::uint16_t kVersionWithSerialSlot = 0x216;
// Most identifier characters kept; device_id holds them and the terminating zero.
inline constexpr std::size_t kDeviceIdMaxChars = sizeof(FirmwareInfo{}.device_id) - 1;

// Two hexadecimal characters to a byte. Characters at or above 'A' count as their code - 55, all
// others as their code - 48; the value is taken modulo 256. Only 0-9 and A-F are meaningful;
// nothing is rejected here (a wrong digit shows up in the record's checksum).
[[nodiscard]] std::uint8_t HexPairToByte(char high, char low);

// Interprets one data byte at image address `address` and returns the byte to pass on: the
// serial number's byte when the address lies in the serial-number slot of an image that takes the
// number (version 0x216 or above, device code above 1), otherwise `byte` unchanged. Updates the
// image fields of `info`. For addresses from 4 on, calls `callback` (when set) with type 1, the
// address as position, an empty text and `owner`.
[[nodiscard]] std::uint8_t ScanImageByte(std::uint32_t address, std::uint8_t byte, const ProgressCallback& callback,
                                         FirmwareInfo& info, void* owner);

// The byte form of one record line.
struct HexRecord {
  std::array<std::uint8_t, kHexRecordMaxBytes> bytes{};  // ':' count addr-hi addr-lo type data...
  std::size_t length = 0;                                // 5 + count
  std::uint8_t checksum = 0;                             // computed over count..data after substitution; the byte sent
  bool substituted = false;                              // a data byte differs from the file's

  [[nodiscard]] std::uint8_t Count() const { return bytes[1]; }
  [[nodiscard]] std::uint16_t Address() const { return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]); }
  [[nodiscard]] std::uint8_t Type() const { return bytes[4]; }
  [[nodiscard]] const std::uint8_t* Data() const { return bytes.data() + 5; }
};

// Steps a caller adds to the pass at its two fixed points. A non-zero return ends the pass with
// that value as its result.
class HexRecordSink {
 public:
  virtual ~HexRecordSink() = default;
  // The record's bytes are final (after substitution); its checksum has not been tested yet.
  [[nodiscard]] virtual int OnRecordBytes(const HexRecord& record) = 0;
  // The file's checksum of the record was right; record.checksum is the byte to send.
  [[nodiscard]] virtual int OnRecordChecked(const HexRecord& record) = 0;
};

// Resets the image fields of `info` for a new pass and stores `serial` as the number to place.
// Leaves file_size, file_time and sha256 alone.
void StartHexPass(FirmwareInfo& info, std::uint32_t serial);

// Runs the record pass over the HEX text from `file`'s current position to its end (streamed:
// nothing of the image is kept beyond the current line), or over `text` in memory. Starts the
// pass (StartHexPass) first. A line ends at LF, CR LF or a lone CR; lines not beginning with ':'
// are skipped. Every record's checksum is tested as the file holds it, before anything of the
// record is substituted; the checksum handed on (HexRecord::checksum) is computed over the bytes
// that go out. The image ends with its end-of-file record (type 1): no record may follow it.
// Returns
//   0  every record read and checked (and accepted by the sink), the end-of-file record last;
//   2  a read error, a record line too short for its byte count, a checksum that differs from the
//      file's, a record after the end-of-file record, or no end-of-file record at all;
//   the sink's non-zero result, when it ends the pass.
// `file` stays open and owned by the caller. `callback`, `owner` as for ScanImageByte; `sink` may
// be null (check only).
[[nodiscard]] int RunHexPass(std::FILE* file, FirmwareInfo& info, std::uint32_t serial,
                             const ProgressCallback& callback, void* owner, HexRecordSink* sink);
[[nodiscard]] int RunHexPass(std::span<const std::uint8_t> text, FirmwareInfo& info, std::uint32_t serial,
                             const ProgressCallback& callback, void* owner, HexRecordSink* sink);

// The selection's check of a HEX image file: the pass in check-only form, streamed in blocks of
// fixed size (constant memory whatever the file's size), with no serial number placed. Fills
// file_time (whenever the path was found), file_size, sha256 (of every byte read) and the pass's
// fields of `info`. 0 a valid image; 1 not found, not a regular file, not readable, larger than
// kMaxImageFileBytes or changed while it was read; 2 wrong format or corrupted.
[[nodiscard]] int CheckHexFile(const std::string& path, FirmwareInfo& info);
// The same on a file the caller has opened (read from its start), with the pass's progress
// reports going to `callback` (may be null).
[[nodiscard]] int CheckHexFile(const ImageFile& file, FirmwareInfo& info, const ProgressCallback& callback = nullptr,
                               void* owner = nullptr);
// The check of an image already in memory (the upload job's copy): the pass's fields of `info`
// are filled; 0 or 2.
[[nodiscard]] int CheckHexImage(std::span<const std::uint8_t> text, FirmwareInfo& info);

// True when ScanImageByte(address, ...) would neither change `info` nor the byte it returns
// (apart from its progress report). The pass uses it to skip the full interpretation for most
// bytes of an image; it must agree with ScanImageByte for every address from 4 on.
[[nodiscard]] inline bool IsPlainImageByte(const FirmwareInfo& info, std::uint32_t address) {
  return address - kInfoPointerAddress > 4 && address - info.info_address > 21 && address != info.device_id_address &&
         info.device_id_length <= 0 && address - info.serial_slot_address > 3;
}

}  // namespace corvax
