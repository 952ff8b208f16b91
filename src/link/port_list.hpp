#pragma once
// Port-name lists as the port selector and the USB bridge index see them: parsing of the
// environment overrides and the stable order of discovered device paths. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvax {

// Environment variables that replace the system's lists (colon-separated device paths).
inline constexpr const char* kSerialPortsEnv = "CORVAX_SERIAL_PORTS";
inline constexpr const char* kUsbPortsEnv = "CORVAX_USB_PORTS";

// Splits a colon-separated list: empty entries are skipped, a repeated path is kept once (at its
// first place), the given order is kept otherwise.
[[nodiscard]] std::vector<std::string> ParsePortList(std::string_view text);

// The list in the named environment variable, or nothing when it is not set (set but empty is
// an empty list).
[[nodiscard]] std::optional<std::vector<std::string>> PortListFromEnv(const char* name);

// True when a sorts before b with runs of digits compared as numbers, so that /dev/ttyS2 comes
// before /dev/ttyS10.
[[nodiscard]] bool NaturalLess(std::string_view a, std::string_view b);

// Sorts names naturally, drops repeats and keeps at most max_count of them.
[[nodiscard]] std::vector<std::string> SortedDistinct(std::vector<std::string> names, std::size_t max_count);

}  // namespace corvax
