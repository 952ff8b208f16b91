#pragma once
// The machine's real links, as the jobs use them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/serial_link.hpp"
#include "link/usb_link.hpp"

namespace corvax {

// The process's one serial port link (a CComPort). Thread: one user at a time.
SerialLink& ProcessSerialLink();

// A new, closed FTDI bridge link (a CUsbPort).
std::unique_ptr<UsbPort> MakeUsbPort();

// The most serial ports the selector lists and "auto" tries.
inline constexpr std::size_t kMaxSerialPorts = 64;

// The selector entry (first in the window's list, the command line's default) that tries every
// port or bridge in turn.
inline constexpr std::string_view kAutoSelection = "auto";

// Serial ports with a device behind them, in a stable order, at most max_count distinct names;
// CORVAX_SERIAL_PORTS (colon-separated device paths) replaces the system's list when set.
std::vector<std::string> ListSerialPorts(std::size_t max_count = kMaxSerialPorts);

}  // namespace corvax
