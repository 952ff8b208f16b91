#pragma once
// Intel HEX firmware images of generation 1/2 loggers: the one record pass that every caller runs.
//
// The pass reads the file line by line (at most kHexReadChars characters per read, nothing of the
// image kept beyond the current line), decodes each record into its byte form, interprets every
// data byte by its image address (information record, identifier text, serial-number slot) and
// checks the record's checksum. The selection runs it in check-only form; the serial bootloader
// runs the same pass and adds its transfer steps through a HexRecordSink.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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
[[nodiscard]] std::uint8_t ScanImageByte(std::uint32_t address, std::uint8_t byte,
                                         const ProgressCallback& callback, FirmwareInfo& info,
                                         void* owner);

// The byte form of one record line.
struct HexRecord {
  std::array<std::uint8_t, kHexRecordMaxBytes> bytes{};  // ':' count addr-hi addr-lo type data...
  std::size_t length = 0;      // 5 + count
  std::uint8_t checksum = 0;   // computed over count..data after substitution; the byte sent
  bool substituted = false;    // a data byte differs from the file's (its checksum was not tested)

  [[nodiscard]] std::uint8_t Count() const { return bytes[1]; }
  [[nodiscard]] std::uint16_t Address() const {
    return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  }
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
  // The record passed the checksum test (or was substituted); record.checksum is the byte to send.
  [[nodiscard]] virtual int OnRecordChecked(const HexRecord& record) = 0;
};

// Resets the image fields of `info` for a new pass and stores `serial` as the number to place.
// Leaves file_size and file_time alone.
void StartHexPass(FirmwareInfo& info, std::uint32_t serial);

// Runs the record pass over `file` from its current position to its end. Starts the pass
// (StartHexPass) first. Lines not beginning with ':' are skipped. Returns
//   0  every record read and checked (and accepted by the sink);
//   2  a read error, a record line too short for its byte count, a checksum that differs from the
//      file's on a record with nothing substituted, or a file without any record line;
//   the sink's non-zero result, when it ends the pass.
// `file` stays open and owned by the caller. `callback`, `owner` as for ScanImageByte; `sink` may
// be null (check only).
[[nodiscard]] int RunHexPass(std::FILE* file, FirmwareInfo& info, std::uint32_t serial,
                             const ProgressCallback& callback, void* owner, HexRecordSink* sink);

// Owns an open file of the pass.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using HexFileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The file steps before a pass: looks `path` up (file_time from its last-write time), opens it
// for reading and stores its size in file_size (clamped to 32 bits). Null when the path is not
// found, is a directory or cannot be opened (result 1 for the callers); file_time is kept when
// the lookup succeeded.
[[nodiscard]] HexFileHandle OpenHexFile(const std::string& path, FirmwareInfo& info);

struct SerialUploadLine;  // serial_boot.hpp

// Reads or uploads the HEX image at `path`.
//  - check-only form (`check_only` true): no port is touched, `port` and `line` are ignored;
//    result 0 valid image, 1 file not found or not openable, 2 wrong format or corrupted.
//  - upload form: sends the image to the logger on device `port` through line->link (up to five
//    attempts while the logger is not found); results are the UploadResult values 0..5. A null
//    `line` gives 5 (no port can be opened).
// In both forms `info` receives file_time (last-write time) and file_size when the file is found
// and the fields of the pass; `serial` goes into the serial-number slot where the image takes it.
[[nodiscard]] int UploadHexFile(const std::string& path, const std::string& port, bool check_only,
                                const ProgressCallback& callback, FirmwareInfo& info,
                                std::uint32_t serial, void* owner,
                                const SerialUploadLine* line = nullptr);

}  // namespace corvax
