// corvax_cli info: what the window's "File Info" panel would show for an image.
#include <cstdio>
#include <ctime>

#include "cli/commands.hpp"
#include "cli/json.hpp"
#include "cli/say.hpp"
#include "job/firmware_file.hpp"

namespace corvax::cli {
namespace {

// Drops any fraction of a second through to_time_t and writes the time as UTC in the form
// "2024-01-31T08:05:09Z". It returns an empty string when gmtime_r cannot convert the time, and
// strftime's count of 0 would also give an empty string.
std::string IsoUtc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace

int RunInfo(const InfoOptions& options) {
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  // A refused file is reported through Refuse, and with --json it is also printed as an object of
  // kind "refused". Both paths exit with kExitRefused.
  if (!fw.accepted) {
    (void)Refuse(kExitRefused, fw.message);
    if (options.json) {
      std::printf("%s\n", JsonObject().Add("kind", "refused").Add("message", fw.message).Str().c_str());
    }
    return kExitRefused;
  }
  // The same panel texts feed both outputs. JSON adds the raw values beside them, such as
  // version_word next to the formatted version.
  const PanelTexts t = MakePanelTexts(options.path, fw.info);
  if (options.json) {
    JsonObject o;
    o.Add("kind", fw.is_cx3 ? "cx3" : "hex")
        .Add("version", t.version)
        .Add("version_word", fw.info.version)
        .Add("device_code", fw.info.device_code)
        .Add("device_code_text", t.device_code)
        .Add("device_id", fw.info.DeviceIdText())
        .Add("device_id_text", t.device_id)
        .Add("file_size", fw.info.file_size)
        .Add("date", t.date)
        .Add("file_time", IsoUtc(fw.info.file_time));
    // Only hex images carry these three addresses; a cx3 object leaves them out.
    if (!fw.is_cx3) {
      o.Add("last_address", fw.info.last_address)
          .Add("info_address", fw.info.info_address)
          .Add("serial_slot_address", fw.info.serial_slot_address);
    }
    std::printf("%s\n", o.Str().c_str());
    return 0;
  }
  std::printf("Kind:        %s\n", fw.is_cx3 ? "cx3 (USB)" : "hex (serial port)");
  std::printf("Name:        %s\n", t.name.c_str());
  std::printf("Size:        %s\n", t.size.c_str());
  std::printf("Date:        %s\n", t.date.c_str());
  std::printf("Version:     %s\n", t.version.c_str());
  std::printf("Device code: %s\n", t.device_code.c_str());
  std::printf("Device ID:   %s\n", t.device_id.c_str());
  return 0;
}

}  // namespace corvax::cli
