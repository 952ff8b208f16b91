#pragma once
// CUsbLoader: the CX3 firmware image in memory and the USB bootloader conversation of a
// generation 3 logger.
//
// Image side (cx3_image.cpp): LoadImage reads a *.cx3 file (or takes the bytes the caller read)
// and has Cx3Image check its CRC-16/XMODEM trailer and header, then keeps the image it uploads;
// SetSerialNumber patches the serial-number slot of that in-memory copy. Device side (usb_loader.cpp): OpenDevice finds
// a logger behind one of the FTDI bridges and wakes its bootloader, ReadDeviceInfo reads the 130-byte information
// block, Upload sends the image in checksummed 512-byte blocks, ReadDeviceChecksum asks for the checksum of what the
// logger stored, Close ends the session.
//
// Results are 0 for success and 1 (SendBlock: non-zero) for failure. Every detail goes out through
// Report, i.e. the installed ProgressCallback with type 1; the loader never prints. Without a
// callback the texts are dropped.
//
// Thread: one thread at a time uses a loader (the upload job's worker, or the selection on the
// user-interface thread while no job runs); the loader takes no lock. Time limits are measured
// with the injected Clock; waits inside the link (Receive, ReadByteTimeout) use the link's own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/image_file.hpp"
#include "common/types.hpp"
#include "cx3/cx3_image.hpp"
#include "link/usb_link.hpp"

namespace corvax {

// 8-bit Galois shift-register generator (x^8 + x^6 + x^5 + x^4 + 1, period 255) for the bytes that
// wake the bootloader. Starts from kWakeUpSeed, so every wake-up sends the same sequence.
class WakeUpSequence {
 public:
  static constexpr std::uint8_t kWakeUpSeed = 0xA5;
  static constexpr std::uint8_t kWakeUpTaps = 0xB8;

  void Restart() { state_ = kWakeUpSeed; }
  // Steps the register and returns its new state.
  [[nodiscard]] std::uint8_t Next() {
    const bool out = (state_ & 1u) != 0;
    state_ = static_cast<std::uint8_t>(state_ >> 1);
    if (out) state_ ^= kWakeUpTaps;
    return state_;
  }

 private:
  std::uint8_t state_ = kWakeUpSeed;
};

class CUsbLoader {
 public:
  // --- image layout -------------------------------------------------------------------------
  static constexpr std::size_t kBlockSize = kCx3BlockSize;
  static constexpr std::uint8_t kBlockFiller = kCx3BlockFiller;
  static constexpr std::size_t kMinImageSize = kCx3MinImageSize;
  static constexpr std::size_t kHeaderOffsetPos = kCx3HeaderOffsetPos;
  static constexpr std::size_t kHeaderSize = kCx3HeaderSize;
  static constexpr std::size_t kVersionPos = kCx3VersionPos;
  static constexpr std::size_t kDeviceCodePos = kCx3DeviceCodePos;
  static constexpr std::size_t kIdentifierPos = kCx3IdentifierPos;
  static constexpr std::size_t kSerialSlotPos = kCx3SerialSlotPos;
  static constexpr std::size_t kExpectedChecksumPos = kCx3ExpectedChecksumPos;
  static constexpr std::size_t kMaxDeviceIdLength = kCx3MaxDeviceIdLength;

  // --- protocol -----------------------------------------------------------------------------
  static constexpr std::size_t kInfoBlockSize = 130;
  static constexpr std::size_t kChecksumAnswerSize = 4;
  static constexpr std::uint32_t kWakeUpBaud = 19200;        // bits per second
  static constexpr std::uint32_t kTransferBaud = 115200;     // bits per second
  static constexpr std::int64_t kWakeUpWindowMs = 2000;      // wake-up bytes until 'b'
  static constexpr std::uint32_t kWakeUpMaxQueuedBytes = 2;  // bytes left unsent before the next
  static constexpr int kWakeUpLineBusyWaitMs = 1;            // wait for the line or an answer
  static constexpr int kContactAttempts = 40;                // 'k' sent at most this often
  static constexpr std::int64_t kContactPauseMs = 10;        // before each 'k'
  static constexpr std::int64_t kContactListenMs = 50;       // listening for 'l' after each 'k'
  static constexpr std::int64_t kBaudSettleMs = 100;         // after the change to 115200 baud
  static constexpr int kInfoBlockTimeoutMs = 1000;           // whole information block
  static constexpr int kTransferStartTimeoutMs = 100;        // 'e' after 'd'
  static constexpr int kBlockReadyTimeoutMs = 100;           // 'h' after 'f'
  static constexpr int kBlockAcceptTimeoutMs = 300;          // 'i' after the block's checksum
  static constexpr int kChecksumTimeoutMs = 10000;           // 'g' answer of 4 bytes
  static constexpr int kBlockAttempts = 5;                   // tries per block, the first included

  // Texts of refused images that are not CX3-consistent (besides "Cannot open file\n" and
  // "wrong checksum").
  static constexpr std::string_view kTextTooShort = "image too short";
  static constexpr std::string_view kTextTooLarge = "image too large";
  static constexpr std::string_view kTextBadHeader = "image header outside the file";
  static constexpr std::string_view kTextBadIdentifier = "device identifier outside the file";
  static constexpr std::string_view kTextUnterminatedIdentifier = "device identifier not terminated";
  static constexpr std::string_view kTextBadSerialSlot = "serial number slot outside the file";
  static constexpr std::string_view kTextBadExpectedChecksum = "checksum field outside the file";

  // port may be null: images still load; every device operation then fails with 1.
  // clock must outlive the loader.
  explicit CUsbLoader(std::unique_ptr<UsbPort> port = nullptr, Clock& clock = SystemClock());
  ~CUsbLoader();
  CUsbLoader(const CUsbLoader&) = delete;
  CUsbLoader& operator=(const CUsbLoader&) = delete;

  // --- image (cx3_image.cpp) ----------------------------------------------------------------
  // 0 when the file was read, its CRC-16 trailer matched and a consistent header was taken over.
  // 1 otherwise: a missing path silently (so another reader can be tried), anything else with one
  // Report text ("image too large" above kMaxImageFileBytes). Any attempt that finds the file
  // drops the previous image and its fields first.
  [[nodiscard]] int LoadImage(const std::filesystem::path& path);
  // The same on a file's bytes that the caller has read (ReadImageFile): the loader sends exactly
  // these bytes.
  [[nodiscard]] int LoadImage(ImageFileContent file);
  // Makes an image read elsewhere the loader's current one.
  void TakeImage(Cx3Image read);
  // Writes value little-endian into the four slot bytes of the in-memory image; nothing else
  // changes (not the file, not its checksum). 0; 1 only when no image is loaded.
  int SetSerialNumber(std::uint32_t value);
  // Shifts one byte, most significant bit first, into the 16-bit register (polynomial 0x1021).
  [[nodiscard]] static std::uint16_t FeedChecksumByte(std::uint16_t reg, std::uint8_t byte);
  // Register from 0 fed with the bytes; no trailing zero bytes (the block checksum of transfers).
  [[nodiscard]] static std::uint16_t BlockChecksum(std::span<const std::uint8_t> bytes);
  // CRC-16/XMODEM: BlockChecksum followed by two zero bytes (the file checksum).
  [[nodiscard]] static std::uint16_t FileChecksum(std::span<const std::uint8_t> bytes);
  // callback(1, position, text, owner) when a callback is installed; dropped otherwise.
  // position -1 leaves the progress bar, an empty text adds no log line.
  void Report(int position, std::string_view text) const;

  // --- device (usb_loader.cpp) --------------------------------------------------------------
  // Tries each bridge in order until one's bootloader is in contact at 115200 baud (0; the port
  // stays open) or none qualified (1). Bridges that fail are closed again.
  [[nodiscard]] int OpenDevice();
  // 19200 baud, no flow control.
  [[nodiscard]] int SetLineSettings();
  // Wake-up bytes until 'b' (2000 ms), then up to 40 'k' until 'l', then 115200 baud.
  [[nodiscard]] int EnterBootloader();
  // 'c' and the 130-byte block; fills info_block and the fields taken from it.
  [[nodiscard]] int ReadDeviceInfo();
  // 'd'/'e', then every 512-byte block of image (5 attempts each); progress after each block.
  // Requires a loaded image.
  [[nodiscard]] int Upload();
  // One block frame: 'f'/'h', the bytes, their checksum high byte first, 'i'. bytes must hold
  // exactly kBlockSize bytes.
  [[nodiscard]] int SendBlock(std::span<const std::uint8_t> bytes);
  // 'g' and the 4-byte answer; checksum = high * 256 + low.
  [[nodiscard]] int ReadDeviceChecksum(std::uint16_t& checksum);
  // Closes the port; harmless when it is closed or absent.
  void Close();

  // --- state ---------------------------------------------------------------------------------
  // The file's bytes followed by kBlockFiller up to a whole number of blocks; image_size of them
  // are the file.
  std::vector<std::uint8_t> image;
  std::uint32_t header = 0;  // offset of the image header in the file
  std::unique_ptr<UsbPort> port;
  std::array<std::uint8_t, kInfoBlockSize> info_block{};
  std::array<std::uint8_t, 3> device_bytes{};
  std::uint16_t bootloader_version = 0;
  std::uint8_t target_device_code = 0;
  std::uint16_t target_version = 0;  // 0xFFFF: the logger has no firmware version
  ProgressCallback callback;
  void* owner = nullptr;  // handed back to callback, never owned
  std::uint16_t version = 0;
  std::uint32_t device_code = 0;
  std::string device_id;  // at most kMaxDeviceIdLength characters
  std::uint16_t expected_checksum = 0;
  std::uint32_t image_size = 0;  // bytes of the file
  std::chrono::system_clock::time_point image_time{};

 private:
  void ResetImage();

  Clock& clock_;
  bool loaded_ = false;            // a LoadImage returned 0 and nothing replaced it since
  std::uint32_t serial_slot_ = 0;  // validated at load; the slot may overwrite its own offset field
};

}  // namespace corvax
