#include <cstdio>
#include <string>
#include <vector>

#include "hex/hex_image.hpp"
#include "hex/serial_boot.hpp"
#include "hex/serial_number.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"

namespace corvax {
namespace {

constexpr int kSerialNumberTries = 5;

std::vector<std::string> PortsToTry(const JobFrontEnd& front, const JobDevices& devices) {
  std::string selected = front.SelectedPort();
  if (selected != kAutoSelection) return {std::move(selected)};
  std::vector<std::string> ports;
  if (devices.list_serial_ports) ports = devices.list_serial_ports();
  if (ports.size() > kMaxSerialPorts) ports.resize(kMaxSerialPorts);
  return ports;
}

// Line of the port loop for an upload result; empty for values outside the table.
std::string_view ResultLine(int result) {
  switch (result) {
    case kUploadSuccess: return "New firmware successfully uploaded";
    case kUploadFileError: return "Cannot open file";
    case kUploadBadFormat: return "File has wrong format or corrupted";
    case kUploadDeviceNotFound: return "Device not found";
    case kUploadTransferError: return "Data transfer error";
    case kUploadPortError: return "Com port doesn't exist or accupied by another application";
    default: return {};
  }
}

// The number after the restart, for images that could not carry it. Returns the last try's result.
int SetSerialAfterRestart(JobFrontEnd& front, const JobDevices& devices, const std::string& port, const JobWaits& waits,
                          std::uint32_t number) {
  front.AddLogLine("Waiting for device to reset...");
  devices.clock.get().SleepMs(waits.restart_ms);
  front.AddLogLine("Setting serial number...");
  int result = kUploadDeviceNotFound;
  for (int i = 0; i < kSerialNumberTries; ++i) {
    devices.clock.get().SleepMs(waits.serial_retry_ms);
    result = WriteSerialNumber(devices.serial.get(), devices.clock.get(), port, number, waits.serial_pause_ms);
    if (result == kUploadSuccess) break;
  }
  return result;
}

}  // namespace

int RunSerialPortJob(JobFrontEnd& front, const JobDevices& devices) {
  front.SetProgressRange(0, front.FileInfo().last_address);
  front.AddLogLine("");
  SerialLink& link = devices.serial.get();
  link.SetErrorBoxes(false);

  const std::vector<std::string> ports = PortsToTry(front, devices);
  const JobWaits waits = front.Waits();
  // Every step below, the command after the restart and its log lines included, uses the number
  // fixed when the job started.
  const SerialSnapshot serial = front.JobSerial();
  bool stop = false;
  bool done = false;
  int result = kUploadFileError;
  FirmwareInfo hexfileinfo_l;

  // The file is read once, here, and checked; every port gets this copy, and only when it is the
  // file that was selected. A file that cannot be read or checked fails at the first port.
  const SelectedImage image = ReadSelectedImage(front.FirmwarePath(), front.FileInfo());
  int image_result = kUploadSuccess;
  if (image.state == SelectedImageState::kChanged) {
    front.AddLogLine(kTextFileChanged);
    stop = true;
  } else if (image.state != SelectedImageState::kSame) {
    image_result = kUploadFileError;
  } else {
    image_result = CheckHexImage(image.content.bytes, hexfileinfo_l);
  }

  for (const std::string& port : ports) {
    if (stop || done) break;
    front.SetProgressPos(0);
    front.AddLogLine("trying on " + port);
    if (devices.observer != nullptr) devices.observer->OnPort(port);
    const SerialUploadLine line{link, devices.clock.get(), waits.break_ms};
    result = image_result != kUploadSuccess
                 ? image_result
                 : UploadHexImage(image.content.bytes, port, JobProgressCallback, hexfileinfo_l,
                                  serial.wanted ? serial.number : 0, &front, line);
    if (const std::string_view text = ResultLine(result); !text.empty()) front.AddLogLine(text);
    if (const std::string hint = PermissionHint(link.TakeOpenFailure()); !hint.empty()) front.AddLogLine(hint);
    if (result == kUploadFileError || result == kUploadBadFormat) {
      stop = true;
      continue;
    }
    if (result != kUploadSuccess) continue;

    if (!serial.wanted) {
      front.AddLogLine("Serial number not set");
      done = true;
      continue;
    }
    // Only images from 0x216 on with a device code above 1 carry the number in their slot; every
    // other image gets it by command once the logger has restarted (device code 0 included, so
    // that the line below is true for it as well).
    const FirmwareInfo selected = front.FileInfo();
    if (selected.version < kVersionWithSerialSlot || selected.device_code <= 1) {
      result = SetSerialAfterRestart(front, devices, port, waits, serial.number);
    }
    if (result == kUploadSuccess) {
      char text[64];
      std::snprintf(text, sizeof text, "Serial number %08X OK", static_cast<unsigned>(serial.number));
      front.AddLogLine(text);
      done = true;
    } else {
      front.AddLogLine("Setting serial number failed");
    }
  }

  link.SetErrorBoxes(true);
  if (!done && !stop) {
    front.AddLogLine("Failed to upload new firmware");
    front.AddLogLine("If device is blinking reset it and try again");
  }
  return ports.empty() ? kUploadFileError : result;
}

}  // namespace corvax
