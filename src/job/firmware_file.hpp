#pragma once
// Firmware selection without the window: decide by content what a file is (CX3 first, with its
// reports silenced, then the HEX check) and the texts of the "File Info" panel. The window and
// corvax_cli both use these.

#include <string>

#include "common/types.hpp"

namespace corvax {

struct SelectedFirmware {
  bool accepted = false;   // false: refused; message says why
  bool is_cx3 = false;     // true: CX3 image (USB path); false: HEX image (serial-port path)
  FirmwareInfo info;       // what the reader found
  std::string message;     // "Cannot open" + " " + path when refused
};

// Reads the file at path. `previous` is the FirmwareInfo the caller held: a CX3 image fills only
// version, file_size, device_code, device_id and file_time and leaves its other fields as they were.
SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous = {});

// Texts of the panel for a selected path; all empty when path is empty.
struct PanelTexts {
  std::string name;         // the full path
  std::string size;         // "%d bytes"
  std::string date;         // strftime "%x" of the local file time
  std::string version;      // "%02x.%02x"
  std::string device_code;  // "%02X", or "??" for 0
  std::string device_id;    // the identifier, or "??" when empty
};
PanelTexts MakePanelTexts(const std::string& path, const FirmwareInfo& info);

// Window title: path + " " + "Corvax Firmware Upload".
std::string MakeWindowTitle(const std::string& path);

}  // namespace corvax
