#pragma once
// Serial-port discovery through libudev. Device paths come back unsorted; callers order them.

#include <string>
#include <vector>

namespace corvax::posix {

// Device nodes of the "tty" subsystem that have a device behind them: real serial ports,
// USB-serial adapters, modems. Virtual terminals, ptys and the placeholder ports of the 8250
// driver with no UART present are left out. Empty when udev is unavailable.
[[nodiscard]] std::vector<std::string> UdevSerialPorts();

// Device nodes of the "tty" subsystem whose USB device has the given vendor id ("0403" for FTDI
// bridges, hexadecimal as sysfs spells it).
[[nodiscard]] std::vector<std::string> UdevUsbSerialPorts(const char* vendor_id);

// The USB serial number of the device behind a tty device node: udev's ID_SERIAL_SHORT, else the
// "serial" attribute of its USB device; empty when there is none or udev does not know the node.
[[nodiscard]] std::string UdevUsbSerialNumber(const std::string& node);

}  // namespace corvax::posix
