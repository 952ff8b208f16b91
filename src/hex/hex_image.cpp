#include "hex/hex_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

namespace corvax {
namespace {

static_assert(5 + (kHexReadChars - kHexRecordFrameChars) / 2 <= kHexRecordMaxBytes,
              "every record that fits a read must fit the byte form");

// Reads a file as the line reads of the standard library would with a buffer of
// kHexReadChars + 1: each read yields up to kHexReadChars characters, the line feed included when
// it fits, and a longer line is continued by the next read. The characters come from a block
// buffer of fixed size, so a line costs one search for its end and no copy.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kError };

  explicit LineReader(std::FILE* file) : file_(file), buffer_(kBlockChars) {}

  // On kLine, [line, line + length) is the read without its line end (CR LF or LF), valid until
  // the next call.
  Outcome Next(const char*& line, std::size_t& length) {
    for (;;) {
      const std::size_t available = end_ - pos_;
      const std::size_t window = std::min(available, kHexReadChars);
      const char* const start = buffer_.data() + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', window));
      std::size_t taken = 0;
      if (newline != nullptr) {
        taken = static_cast<std::size_t>(newline - start) + 1;
      } else if (window == kHexReadChars || (at_end_ && available > 0)) {
        taken = window;
      } else if (at_end_) {
        return failed_ ? Outcome::kError : Outcome::kEnd;
      } else {
        Refill();
        continue;
      }
      pos_ += taken;
      line = start;
      length = taken;
      // Text-mode reading: CR LF and LF end a line alike.
      while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
      return Outcome::kLine;
    }
  }

 private:
  static constexpr std::size_t kBlockChars = 64 * 1024;

  // Keeps the unread rest at the front and fills the buffer behind it.
  void Refill() {
    const std::size_t rest = end_ - pos_;
    if (rest > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
    pos_ = 0;
    end_ = rest;
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += got;
    if (got == 0) {
      at_end_ = true;
      failed_ = std::ferror(file_) != 0;
    }
  }

  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};

// Digit values as HexPairToByte defines them, for the pass's inner loop.
constexpr std::array<std::uint8_t, 256> MakeDigitTable() {
  std::array<std::uint8_t, 256> table{};
  for (int code = 0; code < 256; ++code) {
    table[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(code >= 'A' ? code - 55 : code - 48);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDigit = MakeDigitTable();

inline std::uint8_t DecodePair(const char* pair) {
  return static_cast<std::uint8_t>((kDigit[static_cast<unsigned char>(pair[0])] << 4) +
                                   kDigit[static_cast<unsigned char>(pair[1])]);
}

// True when ScanImageByte would neither change `info` nor the byte at `address` (apart from its
// progress report): most bytes of an image, so the pass skips the full interpretation for them.
inline bool IsPlainImageByte(const FirmwareInfo& info, std::uint32_t address) {
  return address - kInfoPointerAddress > 4 && address - info.info_address > 21 &&
         address != info.device_id_address && info.device_id_length <= 0 &&
         address - info.serial_slot_address > 3;
}

std::chrono::system_clock::time_point ToTimePoint(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::uint8_t HexPairToByte(char high, char low) {
  const char pair[2] = {high, low};
  return DecodePair(pair);
}

std::uint8_t ScanImageByte(std::uint32_t address, std::uint8_t byte, const ProgressCallback& callback,
                           FirmwareInfo& info, void* owner) {
  // Addresses 0 and 1 would otherwise be taken for the version while info_address is still 0.
  if (address < 4) return byte;

  if (address >= kInfoPointerAddress && address < kInfoPointerAddress + 4) {
    info.info_address |= static_cast<std::uint32_t>(byte) << (8 * (address - kInfoPointerAddress));
  } else if (address == kInfoPointerAddress + 4 && info.info_address == kInfoPointerMarker) {
    info.info_address = kInfoFixedAddress;
  }

  const std::uint32_t offset = address - info.info_address;  // offset into the information record
  const std::uint16_t version = info.version;
  if (offset == 0) {
    info.version = static_cast<std::uint16_t>((info.version & 0xFF00u) | byte);
  } else if (offset == 1) {
    info.version = static_cast<std::uint16_t>((info.version & 0x00FFu) | (byte << 8));
  } else if (version < kVersionWithDeviceCode) {
    // Older records carry nothing more.
  } else if (offset >= 2 && offset <= 5) {
    info.device_code |= static_cast<std::uint32_t>(byte) << (8 * (offset - 2));
  } else if (offset >= 18 && offset <= 21) {
    // Not interpreted.
  } else if (offset >= 6 && offset <= 9) {
    info.device_id_address |= static_cast<std::uint32_t>(byte) << (8 * (offset - 6));
  } else if (offset >= 10 && offset <= 13) {
    if (version >= kVersionWithSerialSlot) {
      info.serial_slot_address |= static_cast<std::uint32_t>(byte) << (8 * (offset - 10));
    }
  } else if (address == info.device_id_address) {
    info.device_id[0] = static_cast<char>(byte);
    info.device_id_length = 1;
  } else if (info.device_id_length > 0) {
    const auto index = static_cast<std::size_t>(info.device_id_length);
    info.device_id[index] = static_cast<char>(byte);
    ++info.device_id_length;
    // Complete at its zero, or cut at the room of device_id.
    if (byte == 0 || index + 1 >= kDeviceIdMaxChars) {
      info.device_id[std::min(index + 1, kDeviceIdMaxChars)] = '\0';
      info.device_id_length = -1;
    }
  } else if (address - info.serial_slot_address < 4 && version >= kVersionWithSerialSlot &&
             info.device_code > 1) {
    byte = static_cast<std::uint8_t>(info.serial_number >> (8 * (address - info.serial_slot_address)));
  }

  if (callback) callback(kProgressReport, static_cast<int>(address), {}, owner);
  return byte;
}

void StartHexPass(FirmwareInfo& info, std::uint32_t serial) {
  info.version = 0;
  info.info_address = 0;
  info.device_id_length = 0;
  info.device_id_address = 0;
  info.serial_slot_address = 0;
  info.device_code = 0;
  info.device_id.fill('\0');
  info.serial_number = serial;
}

int RunHexPass(std::FILE* file, FirmwareInfo& info, std::uint32_t serial,
               const ProgressCallback& callback, void* owner, HexRecordSink* sink) {
  StartHexPass(info, serial);
  std::uint32_t base = 0;
  bool any_record = false;
  LineReader reader(file);
  HexRecord record;
  record.bytes[0] = ':';

  for (;;) {
    const char* line = nullptr;
    std::size_t length = 0;
    const LineReader::Outcome read = reader.Next(line, length);
    if (read == LineReader::Outcome::kError) return kUploadBadFormat;
    if (read == LineReader::Outcome::kEnd) break;
    if (length == 0 || line[0] != ':') continue;

    // A record shorter than its byte count asks for (or too short for its header) is refused
    // before anything of it is decoded past its end.
    if (length < kHexRecordFrameChars) return kUploadBadFormat;
    const std::uint8_t count = DecodePair(line + 1);
    if (length < kHexRecordFrameChars + 2u * count) return kUploadBadFormat;
    any_record = true;

    const std::uint8_t address_high = DecodePair(line + 3);
    const std::uint8_t address_low = DecodePair(line + 5);
    const std::uint8_t type = DecodePair(line + 7);
    record.bytes[1] = count;
    record.bytes[2] = address_high;
    record.bytes[3] = address_low;
    record.bytes[4] = type;
    record.length = 5u + count;

    const char* pairs = line + 9;
    if ((type == 2 || type == 4) && count >= 2) {
      const std::uint32_t value =
          (static_cast<std::uint32_t>(DecodePair(pairs)) << 8) |
          DecodePair(pairs + 2);
      base = type == 2 ? value << 4 : value << 16;
    }

    record.substituted = false;
    std::uint8_t sum = static_cast<std::uint8_t>(count + address_high + address_low + type);
    const std::uint32_t start = base + ((static_cast<std::uint32_t>(address_high) << 8) | address_low);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t byte = DecodePair(pairs + 2 * i);
      if (type == 0) {
        const std::uint32_t address = start + static_cast<std::uint32_t>(i);
        info.last_address = static_cast<std::int32_t>(address);
        if (address >= 4 && IsPlainImageByte(info, address)) {
          if (callback) callback(kProgressReport, static_cast<int>(address), {}, owner);
        } else {
          const std::uint8_t passed = ScanImageByte(address, byte, callback, info, owner);
          if (passed != byte) record.substituted = true;
          byte = passed;
        }
      }
      record.bytes[5 + i] = byte;
      sum = static_cast<std::uint8_t>(sum + byte);
    }
    record.checksum = static_cast<std::uint8_t>(-sum);

    if (sink != nullptr) {
      if (const int r = sink->OnRecordBytes(record); r != 0) return r;
    }
    // A substituted record no longer matches the file's checksum; the computed one stands.
    if (!record.substituted &&
        DecodePair(pairs + 2 * count) != record.checksum) {
      return kUploadBadFormat;
    }
    if (sink != nullptr) {
      if (const int r = sink->OnRecordChecked(record); r != 0) return r;
    }
  }
  // Without a single record line the file is no HEX image (any text file would pass otherwise).
  return any_record ? kUploadSuccess : kUploadBadFormat;
}

HexFileHandle OpenHexFile(const std::string& path, FirmwareInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  info.file_time = ToTimePoint(st.st_mtim);
  // Only a regular file is an image: a device (/dev/zero) would never end and a named pipe would
  // block the caller. Opening without blocking and checking the opened file closes the gap
  // between the lookup and the open.
  if (!S_ISREG(st.st_mode)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  HexFileHandle file(::fdopen(fd, "r"));
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  std::uint32_t size = 0;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(file.get());
    if (end > 0) {
      size = static_cast<std::uint32_t>(
          std::min<unsigned long>(static_cast<unsigned long>(end), std::numeric_limits<std::uint32_t>::max()));
    }
  }
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
  info.file_size = size;
  return file;
}

}  // namespace corvax
