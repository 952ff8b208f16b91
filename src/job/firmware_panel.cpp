// Texts of the "File Info" panel and the window title, shared by the window and corvax_cli.
#include <cstdio>
#include <ctime>

#include "job/firmware_file.hpp"

namespace corvax {
namespace {

constexpr const char* kTitleText = "Corvax Firmware Upload";
constexpr std::size_t kDateBufferSize = 128;

std::string LocalDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // A time that localtime_r cannot convert leaves the date text empty.
  if (::localtime_r(&t, &local) == nullptr) return {};
  char buf[kDateBufferSize];
  // strftime returns 0 when the text does not fit the buffer, so the date is then empty too.
  const std::size_t n = std::strftime(buf, sizeof buf, "%x", &local);
  return std::string(buf, n);
}

}  // namespace

PanelTexts MakePanelTexts(const std::string& path, const FirmwareInfo& info) {
  PanelTexts t;
  t.name = path;
  // name is set first, so an empty path returns with every text empty.
  if (path.empty()) return t;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u bytes", static_cast<unsigned>(info.file_size));
  t.size = buf;
  t.date = LocalDate(info.file_time);
  // High byte, then low byte, both in lowercase hex: version 0x216 gives "02.16".
  std::snprintf(buf, sizeof buf, "%02x.%02x", static_cast<unsigned>(info.version >> 8),
                static_cast<unsigned>(info.version & 0xFFu));
  t.version = buf;
  if (info.device_code != 0) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(info.device_code));
    t.device_code = buf;
  } else {
    t.device_code = "??";
  }
  const std::string id = info.DeviceIdText();
  t.device_id = id.empty() ? "??" : id;
  return t;
}

std::string MakeWindowTitle(const std::string& path) { return path + " " + kTitleText; }

}  // namespace corvax
