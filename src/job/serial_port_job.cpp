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

std::vector<std::string> PortsToTry(const JobSession& job, const JobDevices& devices) {
  std::string selected = job.Request().port;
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
int SetSerialAfterRestart(JobSession& job, const JobDevices& devices, const std::string& port, const JobWaits& waits,
                          std::uint32_t number) {
  job.AddLogLine("Waiting for device to reset...");
  devices.clock.get().SleepMs(waits.restart_ms);
  job.AddLogLine("Setting serial number...");
  int result = kUploadDeviceNotFound;
  for (int i = 0; i < kSerialNumberTries; ++i) {
    devices.clock.get().SleepMs(waits.serial_retry_ms);
    result = WriteSerialNumber(devices.serial.get(), devices.clock.get(), port, number, waits.serial_pause_ms);
    if (result == kUploadSuccess) break;
  }
  return result;
}

}  // namespace

int RunSerialPortJob(JobSession& job, const JobDevices& devices) {
  job.SetProgressRange(0, job.Request().info.last_address);
  job.AddLogLine("");
  SerialLink& link = devices.serial.get();
  link.SetErrorBoxes(false);

  const std::vector<std::string> ports = PortsToTry(job, devices);
  const JobWaits waits = job.Request().waits;
  // Every step below, the command after the restart and its log lines included, uses the number
  // fixed when the job started.
  const SerialSnapshot serial = job.Request().serial;
  bool stop = false;
  bool done = false;
  int result = kUploadFileError;
  FirmwareInfo hexfileinfo_l;

  // The file is read once, here, and checked; every port gets this copy, and only when it is the
  // file that was selected. A file that cannot be read or checked fails at the first port.
  const SelectedImage image = ReadSelectedImage(job.Request().path, job.Request().info);
  int image_result = kUploadSuccess;
  if (image.state == SelectedImageState::kChanged) {
    job.AddLogLine(kTextFileChanged);
    stop = true;
  } else if (image.state != SelectedImageState::kSame) {
    image_result = kUploadFileError;
  } else {
    image_result = CheckHexImage(image.content.bytes, hexfileinfo_l);
  }

  std::string silent;  // the ports where no logger answered
  for (const std::string& port : ports) {
    if (stop || done) break;
    job.SetProgressPos(0);
    job.AddLogLine("trying on " + port);
    if (devices.observer != nullptr) devices.observer->OnPort(port);
    const SerialUploadLine line{link, devices.clock.get(), waits.break_ms};
    result = image_result != kUploadSuccess
                 ? image_result
                 : UploadHexImage(image.content.bytes, port, JobProgressCallback, hexfileinfo_l,
                                  serial.wanted ? serial.number : 0, &job, line);
    if (const std::string_view text = ResultLine(result); !text.empty()) job.AddLogLine(text);
    if (const std::string hint = PermissionHint(link.TakeOpenFailure()); !hint.empty()) {
      job.AddLogLine(hint);
      job.NoteReason(hint, true);
    }
    if (result == kUploadDeviceNotFound) silent += (silent.empty() ? "" : ", ") + port;
    if (result == kUploadBadFormat && image_result == kUploadSuccess) {
      // The file passed its check: it was the logger that said no (its record is noted already).
      job.NoteReason("the logger refused a record");
    }
    if (result == kUploadFileError || result == kUploadBadFormat) {
      stop = true;
      continue;
    }
    if (result != kUploadSuccess) continue;

    if (!serial.wanted) {
      job.AddLogLine("Serial number not set");
      done = true;
      continue;
    }
    // Only images from 0x216 on with a device code above 1 carry the number in their slot; every
    // other image gets it by command once the logger has restarted (device code 0 included, so
    // that the line below is true for it as well).
    const FirmwareInfo selected = job.Request().info;
    if (selected.version < kVersionWithSerialSlot || selected.device_code <= 1) {
      result = SetSerialAfterRestart(job, devices, port, waits, serial.number);
    }
    if (result == kUploadSuccess) {
      char text[64];
      std::snprintf(text, sizeof text, "Serial number %08X OK", static_cast<unsigned>(serial.number));
      job.AddLogLine(text);
      done = true;
    } else {
      job.AddLogLine("Setting serial number failed");
      char text[80];
      std::snprintf(text, sizeof text, "the logger did not take serial number %08X",
                    static_cast<unsigned>(serial.number));
      job.NoteReason(text);
    }
  }

  link.SetErrorBoxes(true);
  if (!done && !silent.empty()) job.NoteReason("no logger answered on " + silent);
  if (!done && !stop) {
    job.AddLogLine("Failed to upload new firmware");
    job.AddLogLine("If device is blinking reset it and try again");
  }
  return ports.empty() ? kUploadFileError : result;
}

}  // namespace corvax
