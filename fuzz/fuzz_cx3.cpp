// LoadImage on arbitrary file contents: it must refuse or accept without reading outside the file,
// and an accepted image must be consistent enough for SetSerialNumber and the block transfer.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "cx3/usb_loader.hpp"

namespace {

// One input file per process, removed when the process ends normally.
struct InputFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_cx3_" + std::to_string(::getpid()) + ".cx3");
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::filesystem::path& InputPath() {
  static const InputFile file;
  return file.path;
}

void WriteInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteInput(data, size);
  corvax::CUsbLoader loader;
  if (loader.LoadImage(InputPath()) != 0) return 0;
  if (loader.image_size != size || loader.image.size() % corvax::CUsbLoader::kBlockSize != 0 ||
      loader.image.size() < size || loader.device_id.size() > corvax::CUsbLoader::kMaxDeviceIdLength) {
    std::abort();
  }
  if (loader.SetSerialNumber(0xA5A5A5A5u) != 0) std::abort();
  for (std::size_t offset = 0; offset < loader.image_size; offset += corvax::CUsbLoader::kBlockSize) {
    static_cast<void>(corvax::CUsbLoader::BlockChecksum(
        std::span(loader.image).subspan(offset, corvax::CUsbLoader::kBlockSize)));
  }
  return 0;
}
