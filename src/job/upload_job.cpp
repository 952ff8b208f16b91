#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/config.hpp"
#include "common/sha256.hpp"
#include "common/trace.hpp"
#include "job/forwarding_front.hpp"
#include "job/job.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"

namespace corvax {
namespace {

// Keeps the job's last log line for the record.
class LastLineFront final : public ForwardingFront {
 public:
  using ForwardingFront::ForwardingFront;
  void AddLogLine(std::string_view text) override {
    if (!text.empty()) last_line_ = text;
    ForwardingFront::AddLogLine(text);
  }
  [[nodiscard]] const std::string& LastLine() const { return last_line_; }

 private:
  std::string last_line_;
};

class RecordObserver final : public JobObserver {
 public:
  explicit RecordObserver(UploadRecord& record) : record_(record) {}
  void OnPort(std::string_view path) override { record_.port = path; }
  void OnLoggerInfo(std::uint8_t device_code, std::uint16_t firmware_version) override {
    record_.logger_device_code = device_code;
    record_.logger_version = firmware_version;
  }

 private:
  UploadRecord& record_;
};

std::string HostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::string UserName() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr) return user;
  return std::to_string(::geteuid());
}

// The running program's name: which front end ran the job.
std::string ProgramName() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

std::string SourceName(SerialOrigin origin) {
  switch (origin) {
    case SerialOrigin::Draw: return "database";
    case SerialOrigin::Typed: return "manual";
    case SerialOrigin::Preset: return "preset";
    case SerialOrigin::None: return "none";
  }
  return "none";
}

// What is known before the job runs.
UploadRecord BeginRecord(const JobFrontEnd& front) {
  UploadRecord r;
  r.time = std::chrono::system_clock::now();
  r.station = HostName();
  r.user = UserName();
  r.tool_version = ToolVersion();
  r.front_end = ProgramName();
  r.port = front.IsCx3Image() ? front.SelectedBridge() : front.SelectedPort();
  r.file = front.FirmwarePath();
  // The job sends only the bytes that were selected: their size and digest are the selection's.
  const FirmwareInfo info = front.FileInfo();
  if (info.sha256 != Sha256Digest{}) {
    r.file_size = info.file_size;
    r.sha256 = Sha256Hex(info.sha256);
  }
  r.version = info.version;
  r.device_code = info.device_code;
  r.device_id = info.DeviceIdText();
  return r;
}

std::shared_ptr<UploadRecordWriter> DefaultJournal() {
  return std::make_shared<JournalWriter>(JournalPath(ConfigDir()));
}

}  // namespace

JobDevices DefaultJobDevices() {
  JobDevices d;
  d.serial = ProcessSerialLink();
  d.make_usb_port = [] { return MakeUsbPort(); };
  d.clock = SystemClock();
  d.list_serial_ports = [] { return ListSerialPorts(); };
  d.make_pinned_usb_port = [](const std::string& selector, std::string& error) -> std::unique_ptr<UsbPort> {
    const std::optional<std::string> path = ResolveUsbBridge(selector, error);
    if (!path) return nullptr;
    return std::make_unique<CUsbPort>(*path);
  };
  d.records = DefaultJournal();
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
  const auto started = std::chrono::steady_clock::now();
  UploadRecord record = BeginRecord(front);
  RecordObserver observer(record);
  JobDevices observed = devices;
  observed.observer = &observer;
  LastLineFront tracked(front);

  const int result = front.IsCx3Image() ? RunUsbJob(tracked, observed) : RunSerialPortJob(tracked, observed);

  const SerialSnapshot serial = front.JobSerial();
  if (serial.wanted) record.serial = serial.number;
  record.serial_source = SourceName(serial.origin);
  record.result = result;
  record.last_line = tracked.LastLine();
  record.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (front.IsCx3Image() && record.port.rfind("/", 0) == 0) record.bridge_serial = UsbBridgeSerial(record.port);

  if (devices.records) {
    std::string error;
    if (!devices.records->Write(record, error)) front.AddLogLine("Upload record not written: " + error);
  }
  if (const std::string trace = TraceFailure(); !trace.empty()) {
    front.AddLogLine("Wire trace not written completely: " + trace);
  }
  front.OnRecord(record);
  if (devices.on_record) devices.on_record(record);
  return result;
}

}  // namespace corvax
