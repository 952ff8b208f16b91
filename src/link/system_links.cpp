/*
 * Hands out the real links: one function-local static CComPort for the whole process, a new
 * CUsbPort per call, and serial port names, where an environment list keeps its own order and is
 * only cut short.
 */
#include "link/system_links.hpp"

#include "link/com_port.hpp"
#include "link/port_list.hpp"
#include "link/posix/udev_ports.hpp"
#include "link/usb_port.hpp"

namespace corvax {

SerialLink& ProcessSerialLink() {
  static CComPort link;
  return link;
}

std::unique_ptr<UsbPort> MakeUsbPort() { return std::make_unique<CUsbPort>(); }

std::vector<std::string> ListSerialPorts(std::size_t max_count) {
  if (auto ports = PortListFromEnv(kSerialPortsEnv)) {
    if (ports->size() > max_count) ports->resize(max_count);
    return *ports;
  }
  return SortedDistinct(posix::UdevSerialPorts(), max_count);
}

}  // namespace corvax
