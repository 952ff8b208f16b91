// Placeholder until the serial-number sources land: no database, no settings files.
#include <cstdio>
#include <cstdlib>

#include "serial/serial_source.hpp"

namespace corvax {

// Only declared so that the std::unique_ptr<SerialDatabase> member has a complete type to destroy;
// nothing here opens a store.
class SerialDatabase {};

SerialSource::SerialSource(std::string config_dir) : config_dir_(std::move(config_dir)) {}
SerialSource::~SerialSource() = default;
// With no store to draw from, factory mode starts with Manual checked rather than "From database".
void SerialSource::StartUp(bool factory_mode) {
  factory_mode_ = factory_mode;
  mode_ = factory_mode ? SerialMode::Manual : SerialMode::None;
}
// The database radio falls back to Manual, as StartUp does.
void SerialSource::OnSerialFromDatabase() { mode_ = SerialMode::Manual; }
void SerialSource::OnSerialManual() { mode_ = SerialMode::Manual; }
void SerialSource::OnSerialNone() { mode_ = SerialMode::None; }
// Reads at most the first 8 characters as hex, e.g. "1A2B" gives 0x1A2B. Text that does not parse,
// or parses to 0, returns 1 and leaves the number unchanged.
int SerialSource::CheckManualSerial(std::string_view text) {
  unsigned long v = std::strtoul(std::string(text.substr(0, 8)).c_str(), nullptr, 16);
  if (v == 0) return 1;
  number_ = static_cast<std::uint32_t>(v);
  return 0;
}
void SerialSource::OnJobFinished(int) {}
SerialView SerialSource::View() const {
  SerialView v;
  v.checked = mode_.load();
  if (number_ != 0) {
    char buf[16];
    // Zero-padded to eight digits, so 0x1A2B shows as "00001A2B".
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(number_.load()));
    v.edit_text = buf;
  }
  // The edit can be typed in only in Manual mode, and only when no preset number applies.
  v.edit_enabled = v.checked == SerialMode::Manual && !preset_serial_;
  return v;
}

}  // namespace corvax
