// Placeholder until the image readers land: every file is refused.
#include "job/firmware_file.hpp"

namespace corvax {

SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous) {
  SelectedFirmware s;
  s.info = previous;
  s.message = "Cannot open " + path;
  return s;
}

PanelTexts MakePanelTexts(const std::string& path, const FirmwareInfo&) {
  PanelTexts t;
  t.name = path;
  return t;
}

std::string MakeWindowTitle(const std::string& path) { return path + " Corvax Firmware Upload"; }

}  // namespace corvax
