/*
 * Decides from the argument list and the environment alone whether the program prints its usage or
 * version, or opens the window, and whether a display exists for it. main uses these before it
 * makes any Qt object.
 */
#include "app/start_options.hpp"

#include <algorithm>

#include "ui/version.hpp"

namespace corvax {

StartAction StartActionFor(const std::vector<std::string>& args) {
  // Exact matches only, in argument order: "x --version --help" gives kVersion, while "-help" or
  // "--help=1" fall through to kRun.
  for (const std::string& arg : args) {
    if (arg == "--help") return StartAction::kHelp;
    if (arg == "--version") return StartAction::kVersion;
  }
  return StartAction::kRun;
}

std::string UsageText() {
  return "Usage: corvax_firm [master] [--help] [--version]\n"
         "The operator window: uploads firmware to Corvax data loggers and can write their serial numbers.\n"
         "\n"
         "  master     factory mode: serial numbers come from the database named in cx_firm.ini and are\n"
         "             recorded there after each successful upload; a version that is not newer than the\n"
         "             logger's may be uploaded. Also accepted as -master, /master and --master.\n"
         "  --help     print this text and end\n"
         "  --version  print the program's version and end\n"
         "\n"
         "Other arguments are ignored. Settings are read from cx_firm.ini and sn.ini beside the program\n"
         "(or in CORVAX_CONFIG_DIR). The window needs a display; without one, run it under a virtual\n"
         "display: xvfb-run corvax_firm\n";
}

std::string VersionText() { return "corvax_firm " + FormatVersionLabel() + "\n"; }

bool DisplayAvailable(const EnvLookup& env, const std::vector<std::string>& args) {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    // An empty lookup function counts as no variable set, and an empty value counts the same as an
    // unset one.
    const char* value = env ? env(name) : nullptr;
    if (value != nullptr && *value != '\0') return true;
  }
  // Both "-platform offscreen" and "-platform=offscreen" count; the platform named is not checked.
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "-platform" || a.starts_with("-platform="); });
}

std::string NoDisplayText() {
  return "corvax_firm: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
         "run it on a desktop, or under a virtual display with xvfb-run corvax_firm\n";
}

}  // namespace corvax
