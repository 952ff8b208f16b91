#pragma once
// Types shared by every layer of the core: image information, upload results, the progress
// callback through which loaders report, the serial-number source and serial line settings.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace corvax {

// What is known of a firmware image. The HEX pass fills every field; the CX3 loader fills
// version, file_size, device_code, device_id and file_time (the rest keep what they held). The
// selection adds sha256; file_size, file_time and sha256 together tell whether the file on disk
// is still the one that was selected.
struct FirmwareInfo {
  std::uint32_t info_address = 0;                     // image address of the information record; 0 until known
  std::uint16_t version = 0;                          // major in the high byte, minor in the low byte
  std::int32_t last_address = 0;                      // image address of the last type 0 data byte scanned
  std::uint32_t file_size = 0;                        // bytes
  std::uint32_t device_code = 0;                      // 0: none given
  std::array<char, 128> device_id{};                  // zero-terminated, at most 127 characters
  std::uint32_t device_id_address = 0;                // image address of the identifier text
  std::int16_t device_id_length = 0;                  // 0 not started, >0 characters taken, -1 complete
  std::uint32_t serial_number = 0;                    // number to place into the slot
  std::uint32_t serial_slot_address = 0;              // 0 when not present
  std::chrono::system_clock::time_point file_time{};  // last-write time of the file
  Sha256Digest sha256{};                              // of the file's bytes as read; all zero until read

  [[nodiscard]] std::string DeviceIdText() const {
    std::size_t n = 0;
    while (n < device_id.size() && device_id[n] != '\0') ++n;
    return std::string(device_id.data(), n);
  }
};

// Result of one serial-port upload attempt and of the serial-number command. Results travel as
// plain integers, so values outside this list are possible and handled by the callers.
enum UploadResult : int {
  kUploadSuccess = 0,
  kUploadFileError = 1,       // file not found or not openable
  kUploadBadFormat = 2,       // wrong format or corrupted, or the logger refused a record
  kUploadDeviceNotFound = 3,  // the only result that is retried
  kUploadTransferError = 4,
  kUploadPortError = 5,  // serial port missing or occupied
};

// Callback types.
enum ProgressType : int {
  kProgressAttempt = 0,  // serial path: an attempt starts (ignored by the front ends)
  kProgressReport = 1,   // position >= 0 sets the progress bar; a non-empty text is a log line
  kProgressFound = 2,    // the logger's bootloader has answered
  kProgressDone = 3,     // serial path: transfer complete (ignored by the front ends)
  kProgressRefused = 4,  // serial path: the logger refused the record numbered position (from 1)
};

// (type, position, text, owner) -> int. Called on the thread that runs the loader; owner is
// handed back unchanged and never owned.
using ProgressCallback = std::function<int(int type, int position, std::string_view text, void* owner)>;

// Where the serial number to write comes from.
enum class SerialMode : std::int32_t { Database = 0, Manual = 1, None = 2 };

// Serial line settings. On this platform a port is named by its device path.
struct PortSettings {
  std::string port;            // device path, e.g. "/dev/ttyS0"
  std::uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
  std::uint8_t data_bits = 8;
  std::uint8_t parity = 0;          // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint32_t baud_rate = 19200;  // bits per second
};

}  // namespace corvax
