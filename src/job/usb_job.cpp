// The USB path of the upload job: one bootloader session with a generation 3 logger.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "cx3/usb_loader.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"

namespace corvax {
namespace {

constexpr std::uint16_t kNoFirmwareVersion = 0xFFFF;

// Every step up to the final checksum; the caller closes the device whatever happens here.
int RunUsbSession(JobSession& job, CUsbLoader& loader, const SerialSnapshot& serial, JobObserver* observer) {
  // The file is read once, here; what goes to the logger is this copy, and only when it is the
  // file that was selected.
  SelectedImage selected = ReadSelectedImage(job.Request().path, job.Request().info);
  if (selected.state == SelectedImageState::kChanged) {
    job.AddLogLine(kTextFileChanged);
    return 1;
  }
  if (selected.state == SelectedImageState::kNotFound || selected.state == SelectedImageState::kNotReadable) {
    // A file removed or made unreadable since it was selected: the operator learns why nothing ran.
    job.AddLogLine("Cannot open " + job.Request().path);
    return 1;
  }
  if (loader.LoadImage(std::move(selected.content)) != 0) return 1;
  job.SetProgressRange(0, static_cast<int>(std::min<std::uint32_t>(loader.image_size, INT_MAX)));
  const bool placed = serial.wanted && loader.SetSerialNumber(serial.number) == 0;

  if (loader.OpenDevice() != 0) {
    job.AddLogLine("corvax not found");
    const std::string bridge = job.Request().port;
    job.NoteReason("no logger answered on " +
                   (bridge.empty() || bridge == kAutoSelection ? std::string("any USB bridge") : bridge));
    return 1;
  }
  if (const std::string bridge = loader.port->DevicePath(); !bridge.empty()) {
    job.AddLogLine("using USB bridge " + bridge);
    if (observer != nullptr) observer->OnPort(bridge);
  }
  if (loader.ReadDeviceInfo() != 0) {
    job.AddLogLine("cannot read device information");
    return 1;
  }
  if (observer != nullptr) observer->OnLoggerInfo(loader.target_device_code, loader.target_version);
  if (static_cast<std::uint32_t>(loader.target_device_code) != loader.device_code) {
    job.AddLogLine("this software is not compatible with device");
    return 1;
  }
  if (loader.target_version != kNoFirmwareVersion && loader.version <= loader.target_version) {
    char line[64];
    std::snprintf(line, sizeof line, "software version on device %02x.%02x is same or newer",
                  loader.target_version >> 8, loader.target_version & 0xFF);
    job.AddLogLine(line);
    if (!job.Request().allow_downgrade) return 1;
  }

  job.AddLogLine("uploading...");
  job.NoteLoggerWritten();
  if (loader.Upload() != 0) {
    job.AddLogLine("upload failed");
    return 1;
  }
  job.AddLogLine("comparing ...");
  std::uint16_t checksum = 0;
  if (loader.ReadDeviceChecksum(checksum) != 0 || checksum != loader.expected_checksum) {
    job.AddLogLine("not compared; upload fialed");
    return 1;
  }
  job.AddLogLine("upload succeeded");
  char line[64];
  if (placed) {
    std::snprintf(line, sizeof line, "Serial number %08X written", static_cast<unsigned>(serial.number));
  } else {
    std::snprintf(line, sizeof line, "Serial number not set");
  }
  job.AddLogLine(line);
  return 0;
}

}  // namespace

int RunUsbJob(JobSession& job, const JobDevices& devices) {
  std::unique_ptr<UsbPort> port;
  std::string pin_error;
  if (const std::string bridge = job.Request().port; bridge.empty() || bridge == kAutoSelection) {
    if (devices.make_usb_port) port = devices.make_usb_port();
  } else {
    // A pinned bridge is the only one tried; without it the job fails as with no logger.
    if (devices.make_pinned_usb_port) port = devices.make_pinned_usb_port(bridge, pin_error);
    if (!port && pin_error.empty()) pin_error = "no USB bridge " + bridge;
  }
  if (!pin_error.empty()) {
    job.AddLogLine(pin_error);
    job.NoteReason(pin_error, true);
  }
  CUsbLoader loader(std::move(port), devices.clock.get());
  // A bridge the user may not open gets the reason and the fix right after the loader's line.
  loader.callback = [&loader](int type, int position, std::string_view text, void* owner) {
    const int rc = JobProgressCallback(type, position, text, owner);
    if (const std::string hint = loader.port ? PermissionHint(loader.port->TakeOpenFailure()) : ""; !hint.empty()) {
      static_cast<JobSession*>(owner)->AddLogLine(hint);
      static_cast<JobSession*>(owner)->NoteReason(hint, true);
    }
    return rc;
  };
  loader.owner = &job;
  const int result = RunUsbSession(job, loader, job.Request().serial, devices.observer);
  loader.Close();
  return result;
}

}  // namespace corvax
