#pragma once
// The serial bootloader of generation 1/2 loggers: wake-up by a break at 19200 baud, then the HEX
// records one by one at 57600 baud, each acknowledged by the logger ('S', checksum echo, status).
//
// Everything runs on the caller's thread and blocks it; the link has no other user meanwhile.
// Time limits of the logger's answers are the constants below (passed to the link's
// ReadByteTimeout); pure waits go through the Clock so that tests can run them on virtual time.

#include <cstdint>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "hex/hex_image.hpp"
#include "link/serial_link.hpp"

namespace corvax {

inline constexpr std::uint32_t kBootWakeBaud = 19200;    // bits per second, wake-up
inline constexpr std::uint32_t kBootRecordBaud = 57600;  // bits per second, everything after it
inline constexpr int kUploadAttempts = 5;                // attempts while the logger is not found

inline constexpr int kWakeSettleMs = 100;            // after 0xFF, before the break
inline constexpr int kAttentionBreakMs = 1500;       // line held in break
inline constexpr int kReopenSettleMs = 50;           // after the reopen at 57600 baud
inline constexpr int kSyncEchoTimeoutMs = 100;       // for each 'B' echo
inline constexpr int kSyncTries = 5;                 // 'B' sent this many times
inline constexpr int kReadyTimeoutMs = 200;          // for each byte while waiting for 'C'
inline constexpr int kReadySkipLimit = 100;          // bytes skipped before going on without 'C'
inline constexpr int kRecordAckTimeoutMs = 1000;     // for 'S' after a record's checksum
inline constexpr int kChecksumEchoTimeoutMs = 100;   // for the checksum echo after 'S'
inline constexpr int kRecordStatusTimeoutMs = 1000;  // for the status byte
inline constexpr int kSetBreakTries = 4;
inline constexpr int kClearBreakTries = 3;

inline constexpr std::uint8_t kBootWake = 0xFF;
inline constexpr std::uint8_t kBootSync = 'B';
inline constexpr std::uint8_t kBootReady = 'C';
inline constexpr std::uint8_t kBootRecordAck = 'S';
inline constexpr std::uint8_t kBootAccepted = 'C';
inline constexpr std::uint8_t kBootAcceptedToo = 'E';
inline constexpr std::uint8_t kBootRefused = 'L';

// What the upload form talks through. The link and clock are borrowed for the call.
struct SerialUploadLine {
  SerialLink& link;
  Clock& clock;
  int break_ms = kAttentionBreakMs;  // pure wait; tests shorten it
};

// One attempt on a port that is open at 19200 baud (`settings` names it), sending the HEX image
// `text` (the file's bytes in memory). Callback type 0, the pass started, the handshake (result 3
// logger not found, 5 the reopen at 57600 failed), callback type 2, then the record pass with
// every record sent and acknowledged (2 bad file or record refused, 4 transfer error); callback
// type 3 and 0 when all were accepted. With `check_only` there is no handshake and nothing is
// sent or received (`line` may then be null). Leaves the port open (or closed after a failed
// reopen); the caller closes it.
[[nodiscard]] int TransferHexImage(std::span<const std::uint8_t> text, const PortSettings& settings, bool check_only,
                                   const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial,
                                   void* owner, const SerialUploadLine* line);

// The upload of the HEX image `text` (the bytes read from the file when the job started) to the
// logger on device `port` through line.link: up to five attempts while the logger is not found,
// each from the first byte of `text`. Results are the UploadResult values 2..5 and 0; `info`
// receives the pass's fields and `serial` goes into the serial-number slot where the image takes it.
[[nodiscard]] int UploadHexImage(std::span<const std::uint8_t> text, const std::string& port,
                                 const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial,
                                 void* owner, const SerialUploadLine& line);

// Reads or uploads the HEX image at `path`.
//  - check-only form (`check_only` true): CheckHexFile with the pass's progress reports and
//    callback types 0, 2 and 3 as an attempt would give them; no port is touched, `port` and
//    `line` are ignored; result 0 valid image, 1 file not found or not openable, 2 wrong format
//    or corrupted.
//  - upload form: reads the file once (ReadImageFile; 1 when that fails) and sends that copy with
//    UploadHexImage. A null `line` gives 5 (no port can be opened).
// In both forms `info` receives file_time (last-write time), file_size and sha256 when the file
// is read and the fields of the pass; `serial` goes into the serial-number slot where the image
// takes it (the check-only form places nothing and ignores it).
[[nodiscard]] int UploadHexFile(const std::string& path, const std::string& port, bool check_only,
                                const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial, void* owner,
                                const SerialUploadLine* line = nullptr);

// The attention signal: the line in break for break_ms (up to four tries to set it, three to
// clear it, acknowledging line errors after each failure). No result: the handshake goes on.
void SendAttention(SerialLink& link, Clock& clock, int break_ms = kAttentionBreakMs);

}  // namespace corvax
