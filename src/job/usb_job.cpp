// The USB path of the upload job: one bootloader session with a generation 3 logger.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "cx3/usb_loader.hpp"
#include "job/job.hpp"

namespace corvax {
namespace {

constexpr std::uint16_t kNoFirmwareVersion = 0xFFFF;
constexpr std::string_view kAutoBridge = "auto";

// Every step up to the final checksum; the caller closes the device whatever happens here.
int RunUsbSession(JobFrontEnd& front, CUsbLoader& loader, JobObserver* observer) {
  if (loader.LoadImage(front.FirmwarePath()) != 0) return 1;
  front.SetProgressRange(0, static_cast<int>(std::min<std::uint32_t>(loader.image_size, INT_MAX)));
  if (SerialNumberWanted(front)) static_cast<void>(loader.SetSerialNumber(front.SerialNumber()));

  if (loader.OpenDevice() != 0) {
    front.AddLogLine("corvax not found");
    return 1;
  }
  if (const std::string bridge = loader.port->DevicePath(); !bridge.empty()) {
    front.AddLogLine("using USB bridge " + bridge);
    if (observer != nullptr) observer->OnPort(bridge);
  }
  if (loader.ReadDeviceInfo() != 0) {
    front.AddLogLine("cannot read device information");
    return 1;
  }
  if (observer != nullptr) observer->OnLoggerInfo(loader.target_device_code, loader.target_version);
  if (static_cast<std::uint32_t>(loader.target_device_code) != loader.device_code) {
    front.AddLogLine("this software is not compatible with device");
    return 1;
  }
  if (loader.target_version != kNoFirmwareVersion && loader.version <= loader.target_version) {
    char line[64];
    std::snprintf(line, sizeof line, "software version on device %02x.%02x is same or newer",
                  loader.target_version >> 8, loader.target_version & 0xFF);
    front.AddLogLine(line);
    if (!front.AllowDowngrade()) return 1;
  }

  front.AddLogLine("uploading...");
  if (loader.Upload() != 0) {
    front.AddLogLine("upload failed");
    return 1;
  }
  front.AddLogLine("comparing ...");
  std::uint16_t checksum = 0;
  if (loader.ReadDeviceChecksum(checksum) != 0 || checksum != loader.expected_checksum) {
    front.AddLogLine("not compared; upload fialed");
    return 1;
  }
  front.AddLogLine("upload succeeded");
  return 0;
}

}  // namespace

int RunUsbJob(JobFrontEnd& front, const JobDevices& devices) {
  std::unique_ptr<UsbPort> port;
  std::string pin_error;
  if (const std::string bridge = front.SelectedBridge(); bridge.empty() || bridge == kAutoBridge) {
    if (devices.make_usb_port) port = devices.make_usb_port();
  } else {
    // A pinned bridge is the only one tried; without it the job fails as with no logger.
    if (devices.make_pinned_usb_port) port = devices.make_pinned_usb_port(bridge, pin_error);
    if (!port && pin_error.empty()) pin_error = "no USB bridge " + bridge;
  }
  if (!pin_error.empty()) front.AddLogLine(pin_error);
  CUsbLoader loader(std::move(port), devices.clock != nullptr ? *devices.clock : SystemClock());
  loader.callback = JobProgressCallback;
  loader.owner = &front;
  const int result = RunUsbSession(front, loader, devices.observer);
  loader.Close();
  return result;
}

}  // namespace corvax
