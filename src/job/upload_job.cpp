// The job every front end runs: its session, its record, its journal line and the follow-up of its
// serial number.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/config.hpp"
#include "common/sha256.hpp"
#include "common/station_identity.hpp"
#include "common/trace.hpp"
#include "job/job.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"
#include "serial/serial_source.hpp"

namespace corvax {
namespace {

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
UploadRecord BeginRecord(const JobRequest& request) {
  UploadRecord r;
  r.time = std::chrono::system_clock::now();
  r.station = HostName();
  r.user = OsUserName();
  r.tool_version = ToolVersion();
  r.front_end = request.front_end.empty() ? ProgramName() : request.front_end;
  r.port = request.port;
  r.file = request.path;
  // The job sends only the bytes that were selected: their size and digest are the selection's.
  const FirmwareInfo& info = request.info;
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
  d.record_hook = SettingsRecordHook(ConfigDir());
  d.labels = SettingsLabelPrinter(ConfigDir());
  return d;
}

namespace {

// The one follow-up of a job's number, on the source's thread: what the store did with it.
NumberFate FollowUp(SerialSource& source, const SerialSnapshot& serial, int result, bool logger_written,
                    const UploadRecord* record) {
  // A store that went away after the claim can neither record nor release the number: its claim
  // stays, and a written number is not recorded.
  const bool store_open = source.DbAvailable();
  const int rc = source.OnJobFinished(serial, result, logger_written, record);
  if (!serial.Claimed()) return NumberFate::kNone;
  if (!store_open || rc != 0) return result == 0 ? NumberFate::kNotRecorded : NumberFate::kClaimKept;
  if (result == 0) return NumberFate::kRecorded;
  return logger_written ? NumberFate::kClaimKept : NumberFate::kReleased;
}

void WriteJournal(const JobDevices& devices, const UploadRecord& record, JobReport& report) {
  if (!devices.records) return;
  std::string error;
  if (!devices.records->Write(record, error)) report.Log("Upload record not written: " + error);
}

// The label of a number just recorded; its status goes into the record and the store's row.
void PrintJobLabel(const LabelPrinter& labels, const JobNumbers& numbers, JobOutcome& outcome, JobReport& report) {
  outcome.label = labels.Print(outcome.record);
  outcome.record.label = outcome.label;
  if (outcome.label != kLabelPrinted) report.Log("Label not printed: " + outcome.label);
  const auto note = [&] { (void)numbers.source->SetUploadLabel(outcome.serial.number, outcome.label); };
  if (numbers.on_source_thread) {
    (void)numbers.on_source_thread(note);
  } else {
    note();
  }
}

}  // namespace

long long JobProgress::Done() const {
  return std::clamp(static_cast<long long>(pos) - lower, 0LL, std::max(Total(), 0LL));
}

int JobProgress::Percent() const {
  const long long total = Total();
  if (total <= 0) return -1;
  return static_cast<int>(Done() * 100 / total);
}

std::string_view JobOutcome::Status() const {
  if (result != 0) return kStatusFailed;
  return number == NumberFate::kNotRecorded ? kStatusNotRecorded : kStatusSuccess;
}

void JobSession::NoteReason(std::string_view text, bool more_specific) {
  if (reason_.empty() || more_specific) reason_ = text;
}

void JobSession::AddLogLine(std::string_view text) {
  if (!text.empty()) last_line_ = text;
  report_.Log(text);
}

void JobSession::SetProgressRange(int lower, int upper) {
  progress_.lower = lower;
  progress_.upper = upper;
  last_percent_.reset();
  ReportProgress(JobProgress::Change::kRange);
}

void JobSession::SetProgressPos(int pos) {
  progress_.pos = pos;
  ReportProgress(JobProgress::Change::kPosition);
}

void JobSession::ReportProgress(JobProgress::Change change) {
  progress_.change = change;
  progress_.new_percent = false;
  if (change == JobProgress::Change::kPosition) {
    const int percent = progress_.Percent();
    progress_.new_percent = last_percent_ != percent;
    last_percent_ = percent;
  }
  report_.Progress(progress_);
}

void JobSession::NoteLoggerWritten() {
  logger_written_ = true;
  report_.Phase(JobPhase::kWriting);
}

int JobProgressCallback(int type, int position, std::string_view text, void* owner) {
  auto* session = static_cast<JobSession*>(owner);
  if (session == nullptr) return 0;
  if (type == kProgressReport) {
    if (position >= 0) session->SetProgressPos(position);
    if (!text.empty()) session->AddLogLine(text);
  } else if (type == kProgressFound) {
    session->NoteLoggerWritten();
    session->AddLogLine("Device found... Uploading... Please stand by...");
  } else if (type == kProgressRefused) {
    session->NoteReason("the logger refused record " + std::to_string(position), true);
  }
  return 0;
}

int RunUpload(JobSession& session, const JobDevices& devices) {
  return session.Request().is_cx3 ? RunUsbJob(session, devices) : RunSerialPortJob(session, devices);
}

bool ClaimJobNumber(JobRequest& request, SerialSource& source) {
  const std::optional<SerialSnapshot> serial = source.StartJob();
  if (!serial) return false;
  request.serial = *serial;
  return true;
}

JobOutcome RunStartedJob(const JobRequest& request, JobReport& report, const JobDevices& devices,
                         const JobNumbers& numbers) {
  const auto started = std::chrono::steady_clock::now();
  JobOutcome outcome;
  outcome.serial = request.serial;
  report.Phase(JobPhase::kStarted);

  UploadRecord record = BeginRecord(request);
  RecordObserver observer(record);
  JobDevices observed = devices;
  observed.observer = &observer;
  JobSession session(request, report);
  bool threw = false;
  bool label_due = false;
  try {
    outcome.result = devices.upload ? devices.upload(session) : RunUpload(session, observed);
  } catch (...) {
    // A job that throws has failed; it must not take the front end (or the other lanes) with it.
    outcome.result = 1;
    threw = true;
  }
  outcome.logger_written = session.LoggerWritten();
  // Every number the store records gets its label: drawn, or typed and claimed in factory mode.
  label_due = !threw && outcome.result == 0 && devices.labels != nullptr && numbers.source != nullptr &&
              request.serial.Claimed();

  if (!threw) {
    if (request.serial.wanted) record.serial = request.serial.number;
    record.serial_source = SourceName(request.serial.origin);
    record.result = outcome.result;
    record.last_line = session.LastLine();
    if (outcome.result != 0) outcome.reason = session.Reason().empty() ? session.LastLine() : session.Reason();
    record.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (request.is_cx3 && record.port.rfind("/", 0) == 0) record.bridge_serial = UsbBridgeSerial(record.port);
    // A label may be due: the journal's line then waits for its outcome.
    if (!label_due) WriteJournal(devices, record, report);
    outcome.record = std::move(record);
  }
  // Said after the record, which keeps the job's own last line.
  if (const std::string trace = TraceFailure(); !trace.empty()) {
    report.Log("Wire trace not written completely: " + trace);
  }

  if (numbers.source != nullptr) {
    const UploadRecord* written_record = threw ? nullptr : &outcome.record;
    std::optional<NumberFate> fate;
    const auto follow_up = [&] {
      fate = FollowUp(*numbers.source, request.serial, outcome.result, outcome.logger_written, written_record);
    };
    if (numbers.on_source_thread) {
      (void)numbers.on_source_thread(follow_up);
    } else {
      follow_up();
    }
    // No follow-up ran (the front end went away): a drawn number keeps its claim.
    if (!fate && request.serial.Claimed()) {
      fate = outcome.result == 0 ? NumberFate::kNotRecorded : NumberFate::kClaimKept;
    }
    outcome.number = fate.value_or(NumberFate::kNone);
  }
  if (label_due) {
    if (outcome.number == NumberFate::kRecorded) PrintJobLabel(*devices.labels, numbers, outcome, report);
    WriteJournal(devices, outcome.record, report);
  }
  // Last, so the command's time never holds the number's follow-up back.
  if (!threw && devices.record_hook) {
    std::string error;
    if (!devices.record_hook->Run(outcome.record, error)) report.Log("Record hook failed: " + error);
  }
  return outcome;
}

std::optional<JobOutcome> RunJob(JobRequest request, JobReport& report, const JobDevices& devices,
                                 SerialSource* source) {
  if (source != nullptr && !ClaimJobNumber(request, *source)) return std::nullopt;
  return RunStartedJob(request, report, devices, JobNumbers{source, nullptr});
}

void AbandonJob(const JobRequest& request, SerialSource& source) {
  (void)FollowUp(source, request.serial, 1, false, nullptr);
}

}  // namespace corvax
