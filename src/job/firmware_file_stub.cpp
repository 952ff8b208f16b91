// Placeholder until the image readers land: every file is refused.
#include "job/firmware_file.hpp"

namespace corvax {

SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous) {
  SelectedFirmware s;
  s.info = previous;
  s.message = "Cannot open " + path;
  return s;
}

}  // namespace corvax
