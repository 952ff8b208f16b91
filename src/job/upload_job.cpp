#include "job/job.hpp"

#include "link/system_links.hpp"

namespace corvax {

JobDevices DefaultJobDevices() {
  JobDevices d;
  d.serial = &ProcessSerialLink();
  d.make_usb_port = [] { return MakeUsbPort(); };
  d.clock = &SystemClock();
  d.list_serial_ports = [] { return ListSerialPorts(64); };
  return d;
}

bool SerialNumberWanted(const JobFrontEnd& front) { return front.JobSerial().wanted; }

int JobProgressCallback(int type, int position, std::string_view text, void* owner) {
  auto* front = static_cast<JobFrontEnd*>(owner);
  if (front == nullptr) return 0;
  if (type == kProgressReport) {
    if (position >= 0) front->SetProgressPos(position);
    if (!text.empty()) front->AddLogLine(text);
  } else if (type == kProgressFound) {
    front->NoteLoggerWritten();
    front->AddLogLine("Device found... Uploading... Please stand by...");
  }
  return 0;
}

int RunUploadJob(JobFrontEnd& front, const JobDevices& devices) {
  if (front.IsCx3Image()) return RunUsbJob(front, devices);
  return RunSerialPortJob(front, devices);
}

}  // namespace corvax
