#include "hex/hex_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace corvax {
namespace {

static_assert(5 + (kHexReadChars - kHexRecordFrameChars) / 2 <= kHexRecordMaxBytes,
              "every record that fits a read must fit the byte form");

// Splits HEX text into reads as the line reads of the standard library would with a buffer of
// kHexReadChars + 1: each read yields up to kHexReadChars characters, the line end included when
// it fits, and a longer line is continued by the next read. A line ends at LF or at CR (so CR LF
// gives the line and an empty one, which the pass skips like any non-record line). A file is read
// through a block buffer of fixed size, so a line costs one search for its end and no copy; text
// in memory is split where it lies.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kError };

  // Streams `file`; every block read also goes into `hash` when it is given.
  LineReader(std::FILE* file, Sha256* hash) : file_(file), hash_(hash), buffer_(kBlockChars) { data_ = buffer_.data(); }
  explicit LineReader(std::span<const std::uint8_t> text)
      : data_(reinterpret_cast<const char*>(text.data())), end_(text.size()), at_end_(true) {}

  // On kLine, [line, line + length) is the read without its line end, valid until the next call.
  Outcome Next(const char*& line, std::size_t& length) {
    for (;;) {
      const std::size_t available = end_ - pos_;
      const std::size_t window = std::min(available, kHexReadChars);
      const char* const start = data_ + pos_;
      const char* stop = nullptr;
      if (window > 0) {  // text in memory may be empty, with no buffer behind it
        stop = static_cast<const char*>(std::memchr(start, '\n', window));
        const std::size_t before_lf = stop != nullptr ? static_cast<std::size_t>(stop - start) : window;
        if (const auto* cr = static_cast<const char*>(std::memchr(start, '\r', before_lf)); cr != nullptr) stop = cr;
      }
      std::size_t taken = 0;
      if (stop != nullptr) {
        length = static_cast<std::size_t>(stop - start);
        taken = length + 1;
      } else if (window == kHexReadChars || (at_end_ && available > 0)) {
        length = taken = window;
      } else if (at_end_) {
        return failed_ ? Outcome::kError : Outcome::kEnd;
      } else {
        Refill();
        continue;
      }
      pos_ += taken;
      line = start;
      return Outcome::kLine;
    }
  }

  // Bytes taken from the file so far.
  [[nodiscard]] std::uint64_t BytesRead() const { return bytes_read_; }

 private:
  static constexpr std::size_t kBlockChars = 64 * 1024;

  // Keeps the unread rest at the front and fills the buffer behind it.
  void Refill() {
    const std::size_t rest = end_ - pos_;
    if (rest > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
    pos_ = 0;
    end_ = rest;
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    if (hash_ != nullptr) hash_->Update(std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data() + end_), got));
    bytes_read_ += got;
    end_ += got;
    if (got == 0) {
      at_end_ = true;
      failed_ = std::ferror(file_) != 0;
    }
  }

  std::FILE* file_ = nullptr;
  Sha256* hash_ = nullptr;
  std::vector<char> buffer_;
  const char* data_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  std::uint64_t bytes_read_ = 0;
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
    info.version = static_cast<std::uint16_t>((info.version & 0x00FFu) | (unsigned{byte} << 8));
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
  } else if (address - info.serial_slot_address < 4 && version >= kVersionWithSerialSlot && info.device_code > 1) {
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

namespace {

int RunPass(LineReader& reader, FirmwareInfo& info, std::uint32_t serial, const ProgressCallback& callback, void* owner,
            HexRecordSink* sink) {
  StartHexPass(info, serial);
  std::uint32_t base = 0;
  bool end_record_seen = false;
  HexRecord record;
  record.bytes[0] = ':';

  for (;;) {
    const char* line = nullptr;
    std::size_t length = 0;
    const LineReader::Outcome read = reader.Next(line, length);
    if (read == LineReader::Outcome::kError) return kUploadBadFormat;
    if (read == LineReader::Outcome::kEnd) break;
    if (length == 0 || line[0] != ':') continue;
    // Nothing may follow the end of the image: a record there is a damaged or joined file.
    if (end_record_seen) return kUploadBadFormat;

    // A record shorter than its byte count asks for (or too short for its header) is refused
    // before anything of it is decoded past its end.
    if (length < kHexRecordFrameChars) return kUploadBadFormat;
    const std::uint8_t count = DecodePair(line + 1);
    if (length < kHexRecordFrameChars + 2u * count) return kUploadBadFormat;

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
      const std::uint32_t value = (static_cast<std::uint32_t>(DecodePair(pairs)) << 8) | DecodePair(pairs + 2);
      base = type == 2 ? value << 4 : value << 16;
    }

    record.substituted = false;
    // The file's checksum covers the file's bytes; the one sent covers the bytes sent.
    const auto header_sum = static_cast<std::uint8_t>(count + address_high + address_low + type);
    std::uint8_t file_sum = header_sum;
    std::uint8_t sent_sum = header_sum;
    const std::uint32_t start = base + ((static_cast<std::uint32_t>(address_high) << 8) | address_low);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t byte = DecodePair(pairs + 2 * i);
      std::uint8_t passed = byte;
      if (type == 0) {
        const std::uint32_t address = start + static_cast<std::uint32_t>(i);
        info.last_address = static_cast<std::int32_t>(address);
        if (address >= 4 && IsPlainImageByte(info, address)) {
          if (callback) callback(kProgressReport, static_cast<int>(address), {}, owner);
        } else {
          passed = ScanImageByte(address, byte, callback, info, owner);
          if (passed != byte) record.substituted = true;
        }
      }
      record.bytes[5 + i] = passed;
      file_sum = static_cast<std::uint8_t>(file_sum + byte);
      sent_sum = static_cast<std::uint8_t>(sent_sum + passed);
    }
    record.checksum = static_cast<std::uint8_t>(-sent_sum);

    if (sink != nullptr) {
      if (const int r = sink->OnRecordBytes(record); r != 0) return r;
    }
    if (DecodePair(pairs + 2 * count) != static_cast<std::uint8_t>(-file_sum)) return kUploadBadFormat;
    if (sink != nullptr) {
      if (const int r = sink->OnRecordChecked(record); r != 0) return r;
    }
    if (type == 1) end_record_seen = true;
  }
  // A file cut short (at a line boundary, say) has lost its end-of-file record; a text file
  // without any record has none either.
  return end_record_seen ? kUploadSuccess : kUploadBadFormat;
}

}  // namespace

int RunHexPass(std::FILE* file, FirmwareInfo& info, std::uint32_t serial, const ProgressCallback& callback, void* owner,
               HexRecordSink* sink) {
  LineReader reader(file, nullptr);
  return RunPass(reader, info, serial, callback, owner, sink);
}

int RunHexPass(std::span<const std::uint8_t> text, FirmwareInfo& info, std::uint32_t serial,
               const ProgressCallback& callback, void* owner, HexRecordSink* sink) {
  LineReader reader(text);
  return RunPass(reader, info, serial, callback, owner, sink);
}

int CheckHexFile(const ImageFile& file, FirmwareInfo& info, const ProgressCallback& callback, void* owner) {
  if (file.status() != ImageFileStatus::kNotFound) info.file_time = file.stamp().time;
  if (file.status() != ImageFileStatus::kOk || !file.Rewind()) return kUploadFileError;
  info.file_size = static_cast<std::uint32_t>(file.stamp().size);  // at most kMaxImageFileBytes
  Sha256 hash;
  LineReader reader(file.stream(), &hash);
  if (const int r = RunPass(reader, info, 0, callback, owner, nullptr); r != kUploadSuccess) return r;
  // What was hashed must be the whole file as it stood when it was opened.
  if (reader.BytesRead() != file.stamp().size || file.CheckUnchanged() != ImageFileStatus::kOk) {
    return kUploadFileError;
  }
  info.sha256 = hash.Final();
  return kUploadSuccess;
}

int CheckHexFile(const std::string& path, FirmwareInfo& info) { return CheckHexFile(ImageFile::Open(path), info); }

int CheckHexImage(std::span<const std::uint8_t> text, FirmwareInfo& info) {
  return RunHexPass(text, info, 0, nullptr, nullptr, nullptr);
}

}  // namespace corvax
