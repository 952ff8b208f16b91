#pragma once
// What the window takes from the desktop and the machine: its arguments, the settings folder, the
// port lists, the file choosers, the browser and the job's devices. Tests replace parts of it.

#include <QUrl>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"

class QWidget;

namespace corvax {

// Host of the help page when "cx_firm.ini" [help] host gives none.
inline constexpr std::string_view kDefaultHelpHost = "https://help.corvax.example";
// Path and query of the help page on its host.
inline constexpr std::string_view kHelpPagePath = "/tiki-index.php?page=Corvax+Firmware+Update";

// The help page address for a configured host. A host without a scheme gets "http://"; a host
// that is empty or names any scheme other than http or https gives kDefaultHelpHost instead, so a
// settings file cannot make the help key open a local file or start another program.
[[nodiscard]] QUrl HelpPageUrl(std::string_view host);

struct DlgEnvironment {
  std::vector<std::string> args;  // command-line arguments after the program name
  std::string config_dir;         // folder of "cx_firm.ini" and "sn.ini", ending in '/'
  // The serial ports for the selector, in the system's order.
  std::function<std::vector<std::string>()> list_serial_ports;
  // The USB bridges for the selector while a CX3 image is selected, in index order.
  std::function<std::vector<std::string>()> list_usb_bridges;
  // Modal file-open dialog; nullopt when the operator cancels.
  std::function<std::optional<std::string>(QWidget* owner)> choose_firmware;
  // Modal file-save dialog for the log; nullopt when the operator cancels.
  std::function<std::optional<std::string>(QWidget* owner)> choose_log_file;
  // Opens an address in the desktop's browser; the outcome is not reported.
  std::function<void(const QUrl&)> open_url;
  // What the window's jobs talk to (tests put a scripted upload in).
  JobDevices devices;
  // The audible signal of a result (passed: the logger is numbered and verified); null: the
  // desktop's bell, once after a pass and three times after a failure. Not called when
  // "cx_firm.ini" [window] sound is 0.
  std::function<void(bool passed)> signal_result;
};

// The real machine: ConfigDir(), ListSerialPorts(64), ListUsbBridges(), QFileDialog (open and save),
// QDesktopServices and DefaultJobDevices().
[[nodiscard]] DlgEnvironment DefaultDlgEnvironment(std::vector<std::string> args);

}  // namespace corvax
