// Firmware selection by content: a CX3 image first (its reports silenced: a file that is not one
// fails with texts nobody should see during a selection), then the HEX check, else refused.
#include "job/firmware_file.hpp"

#include <algorithm>
#include <cstring>

#include "cx3/usb_loader.hpp"
#include "hex/hex_image.hpp"

namespace corvax {

SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous) {
  SelectedFirmware s;
  s.info = previous;

  CUsbLoader loader;
  loader.callback = [](int, int, std::string_view, void*) { return 0; };
  if (loader.LoadImage(path) == 0) {
    s.accepted = true;
    s.is_cx3 = true;
    s.info.version = loader.version;
    s.info.file_size = loader.image_size;
    s.info.device_code = loader.device_code;
    s.info.device_id.fill('\0');
    const std::size_t n = std::min(loader.device_id.size(), s.info.device_id.size() - 1);
    std::memcpy(s.info.device_id.data(), loader.device_id.data(), n);
    s.info.file_time = loader.image_time;
    return s;
  }

  if (UploadHexFile(path, std::string(), true, nullptr, s.info, 0, nullptr) == 0) {
    s.accepted = true;
    return s;
  }
  s.message = "Cannot open " + path;
  return s;
}

}  // namespace corvax
