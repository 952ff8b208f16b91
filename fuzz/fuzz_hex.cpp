// libFuzzer target: the HEX record pass in check-only form over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hex/hex_image.hpp"

namespace {

// Every record handed on must be well formed: its length follows its count and fits the byte
// form, and the checksum that would be sent makes the record's sum zero.
struct CheckingSink final : corvax::HexRecordSink {
  int OnRecordBytes(const corvax::HexRecord& r) override {
    if (r.length != 5u + r.Count() || r.length > corvax::kHexRecordMaxBytes || r.bytes[0] != ':') std::abort();
    return 0;
  }
  int OnRecordChecked(const corvax::HexRecord& r) override {
    unsigned sum = r.checksum;
    for (std::size_t i = 1; i < r.length; ++i) sum += r.bytes[i];
    if (sum % 256 != 0) std::abort();
    return 0;
  }
};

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
  if (info.device_id[corvax::kDeviceIdMaxChars] != '\0') std::abort();
  if (info.device_id_length > static_cast<int>(corvax::kDeviceIdMaxChars)) std::abort();
  return 0;
}
