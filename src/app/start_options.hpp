#pragma once
// What the program does before it opens its window: print its usage or version, or refuse to
// start without a display. Decided from the arguments and the environment alone, so it runs
// before the Qt application exists (Qt itself aborts when it finds no display).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvax {

enum class StartAction {
  kRun,      // open the window
  kHelp,     // print UsageText() and end
  kVersion,  // print VersionText() and end
};

// "--help" or "--version" anywhere among the arguments (after the program name); the first of
// them decides. Everything else, `master` included, is left to the window.
[[nodiscard]] StartAction StartActionFor(const std::vector<std::string>& args);

// The usage, several lines ending in a line feed.
[[nodiscard]] std::string UsageText();
// "corvax_firm 02.14 255B" and a line feed.
[[nodiscard]] std::string VersionText();

// Reads one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// True when Qt has somewhere to show the window: QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is
// set and not empty, or the arguments choose a platform with Qt's own "-platform" option.
[[nodiscard]] bool DisplayAvailable(const EnvLookup& env, const std::vector<std::string>& args);

// The one line printed instead of opening a window when there is no display.
[[nodiscard]] std::string NoDisplayText();

}  // namespace corvax
