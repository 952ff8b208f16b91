/*
 * Lists tty device nodes through libudev and finds a USB serial number for a node. ScanTty
 * enumerates the tty subsystem, builds each device from its syspath and keeps the node when the
 * filter accepts it; the two public lists differ only in their filters. UdevUsbSerialNumber goes
 * the other way, from a node path through its device number. Handles sit in unique_ptrs with unref
 * deleters, so every early return releases them, and any udev failure yields an empty result.
 */
#include "link/posix/udev_ports.hpp"

#include <libudev.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>

namespace corvax::posix {
namespace {

// Deleters that let unique_ptr release each handle with its matching unref call.
struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
};
struct EnumerateUnref {
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct DeviceUnref {
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, EnumerateUnref>;
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

// Calls keep(device) for every device of the tty subsystem and collects the device nodes of
// those it accepts. Parents returned by udev belong to their child and are not unreferenced.
std::vector<std::string> ScanTty(const std::function<bool(udev_device*)>& keep) {
  std::vector<std::string> nodes;
  UdevPtr context(udev_new());
  // A failed udev context gives an empty list, the same as no ports.
  if (!context) return nodes;
  EnumeratePtr enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return nodes;
  if (udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0) return nodes;
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return nodes;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (syspath == nullptr) continue;
    // Each device is released at the end of its iteration, also on continue.
    DevicePtr device(udev_device_new_from_syspath(context.get(), syspath));
    if (!device) continue;
    const char* node = udev_device_get_devnode(device.get());
    // Devices without a device node never reach the filter.
    if (node == nullptr || !keep(device.get())) continue;
    nodes.emplace_back(node);
  }
  return nodes;
}

}  // namespace

std::vector<std::string> UdevSerialPorts() {
  return ScanTty([](udev_device* device) {
    // Devices without a parent are dropped.
    if (udev_device_get_parent(device) == nullptr) return false;
    // serial_core registers every configured 8250 line whether a UART answers or not; those
    // without one report the port type 0 (unknown).
    const char* type = udev_device_get_sysattr_value(device, "type");
    // A device without a type attribute is kept; only type "0" is dropped.
    return type == nullptr || std::strcmp(type, "0") != 0;
  });
}

std::vector<std::string> UdevUsbSerialPorts(const char* vendor_id) {
  return ScanTty([vendor_id](udev_device* device) {
    // The vendor comparison is exact text, so case and leading zeros must match the idVendor
    // attribute.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (usb == nullptr) return false;
    const char* vendor = udev_device_get_sysattr_value(usb, "idVendor");
    return vendor != nullptr && std::strcmp(vendor, vendor_id) == 0;
  });
}

std::string UdevUsbSerialNumber(const std::string& node) {
  struct stat st {};
  // Only character devices are looked up; st_rdev gives their device number.
  if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  UdevPtr context(udev_new());
  if (!context) return {};
  // 'c' selects the character-device number space.
  DevicePtr device(udev_device_new_from_devnum(context.get(), 'c', st.st_rdev));
  if (!device) return {};
  // An empty property is treated as missing and falls back to the USB parent's serial attribute.
  if (const char* id = udev_device_get_property_value(device.get(), "ID_SERIAL_SHORT"); id != nullptr && *id != '\0') {
    return id;
  }
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
  if (usb == nullptr) return {};
  const char* serial = udev_device_get_sysattr_value(usb, "serial");
  // A parent without a serial attribute gives an empty string.
  return serial != nullptr ? std::string(serial) : std::string();
}

}  // namespace corvax::posix
