// libFuzzer target: the HEX record pass in check-only form over arbitrary file contents, streamed
// from a file as the selection reads it and in memory as the upload job reads it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "hex/hex_image.hpp"

namespace {

// Every record handed on must be well formed: its length follows its count and fits the byte
// form, and the checksum that would be sent makes the record's sum zero.
struct CheckingSink final : corvax::HexRecordSink {
  std::size_t records = 0;
  bool end_seen = false;
  int OnRecordBytes(const corvax::HexRecord& r) override {
    if (r.length != 5u + r.Count() || r.length > corvax::kHexRecordMaxBytes || r.bytes[0] != ':') std::abort();
    if (end_seen) std::abort();  // nothing goes out after the end-of-file record
    return 0;
  }
  int OnRecordChecked(const corvax::HexRecord& r) override {
    unsigned sum = r.checksum;
    for (std::size_t i = 1; i < r.length; ++i) sum += r.bytes[i];
    if (sum % 256 != 0) std::abort();
    ++records;
    end_seen = r.Type() == 1;
    return 0;
  }
};

bool SameFields(const corvax::FirmwareInfo& a, const corvax::FirmwareInfo& b) {
  return a.info_address == b.info_address && a.version == b.version && a.last_address == b.last_address &&
         a.device_code == b.device_code && a.device_id == b.device_id && a.device_id_address == b.device_id_address &&
         a.device_id_length == b.device_id_length && a.serial_slot_address == b.serial_slot_address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // a memory file cannot be empty
  std::vector<std::uint8_t> copy(data, data + size);
  std::FILE* file = fmemopen(copy.data(), copy.size(), "r");
  if (file == nullptr) return 0;
  corvax::FirmwareInfo info;
  CheckingSink sink;
  const int result = corvax::RunHexPass(file, info, 0x12345678, nullptr, nullptr, &sink);
  std::fclose(file);
  if (result != 0 && result != 2) std::abort();
  if (result == 0 && !sink.end_seen) std::abort();  // an accepted image ends with its end record
  if (info.device_id[corvax::kDeviceIdMaxChars] != '\0') std::abort();
  if (info.device_id_length > static_cast<int>(corvax::kDeviceIdMaxChars)) std::abort();

  corvax::FirmwareInfo in_memory;
  CheckingSink memory_sink;
  const int memory_result =
      corvax::RunHexPass(std::span(data, size), in_memory, 0x12345678, nullptr, nullptr, &memory_sink);
  if (memory_result != result || memory_sink.records != sink.records || !SameFields(in_memory, info)) std::abort();
  return 0;
}
