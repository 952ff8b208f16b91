#pragma once
// The one upload job of every front end: the window, corvax_cli upload and every gang lane.
//
//   JobRequest (fixed at Start) -> ClaimJobNumber -> RunStartedJob: upload -> journal ->
//   follow-up (record / release / keep the claim) -> label of a recorded number -> JobOutcome
//
// A front end builds a JobRequest from what the operator chose, has the job claim its number
// (ClaimJobNumber, on the thread that owns the SerialSource), runs the job (RunStartedJob, on any
// thread) and shows the JobOutcome. RunJob does all of it in one call for a front end with one
// thread. Only this layer calls the serial-number follow-up and knows whether the logger may have
// been written. Everything the job reports goes through one JobReport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "hex/serial_boot.hpp"
#include "hex/serial_number.hpp"
#include "link/serial_link.hpp"
#include "link/system_links.hpp"
#include "link/usb_link.hpp"
#include "record/label.hpp"
#include "record/record_hook.hpp"
#include "record/upload_record.hpp"
#include "serial/serial_snapshot.hpp"

namespace corvax {

class SerialSource;

// Pure waits of the serial-port job, in milliseconds. Tests shorten them; protocol time limits
// are not here and keep their values.
struct JobWaits {
  int restart_ms = 10000;                // logger restart before the serial-number command
  int serial_retry_ms = 5000;            // before each serial-number try
  int serial_pause_ms = kSerialPauseMs;  // quiet pause inside the serial-number exchange
  int break_ms = kAttentionBreakMs;      // line held in break to wake the serial bootloader
};

// Everything a job needs, fixed when the operator starts it: later changes in a front end apply to
// the next job. The job reads the file once and sends it only when its size, time and SHA-256 are
// still those of the selection (info).
struct JobRequest {
  std::string path;       // the firmware file as selected
  FirmwareInfo info;      // what the selection found in it, with its SHA-256
  bool is_cx3 = false;    // generation 3 image (USB path); else a HEX image (serial-port path)
  SerialSnapshot serial;  // the job's number; ClaimJobNumber fills it from a SerialSource
  bool allow_downgrade = false;
  // HEX: the serial port; CX3: the bridge (a device path or "usb-serial:ID"). "auto" tries every
  // port or bridge in turn.
  std::string port{kAutoSelection};
  std::string front_end;  // the program that runs the job, for its record; empty: this program
  JobWaits waits;
};

// Where the job is, as every front end shows it. The arithmetic lives here once.
struct JobProgress {
  enum class Change { kRange, kPosition };
  Change change = Change::kPosition;  // what the job has just set
  int lower = 0;                      // the job's own units (bytes or image addresses)
  int upper = 100;
  int pos = 0;
  bool new_percent = false;  // the first report of this percent since the range was set

  // The part of the range done, clamped to it; and the range's size (0 or less: no measure).
  [[nodiscard]] long long Done() const;
  [[nodiscard]] long long Total() const { return static_cast<long long>(upper) - lower; }
  // Percent done; -1 when the range is empty.
  [[nodiscard]] int Percent() const;
};

enum class JobPhase {
  kStarted,  // the number is fixed and claimed; the upload begins
  kWriting,  // the job sends image data, or a bootloader answered: the logger may now hold part
             // of the image, so a claimed number must never be handed out again
};

// What a job reports, called on the job's thread. The one interface behind the window's log, bar
// and status band, the terminal, the JSON events and the gang lanes.
class JobReport {
 public:
  virtual ~JobReport() = default;
  // One line of the job's log (may be empty: a blank line).
  virtual void Log(std::string_view text) = 0;
  virtual void Progress(const JobProgress& /*progress*/) {}
  virtual void Phase(JobPhase /*phase*/) {}
};

// What became of the job's serial number.
enum class NumberFate {
  kNone,         // no number, or one that is not the store's (typed, preset)
  kRecorded,     // drawn, written and recorded in the store
  kNotRecorded,  // drawn and written, but the store did not record it (its claim stays)
  kReleased,     // drawn, nothing went into a logger: free again
  kClaimKept,    // drawn, the job failed after the logger may have been written: never handed out again
};

// The job's end, the one truth every front end shows.
struct JobOutcome {
  int result = 1;               // the upload's: 0 success, else the path's failure result
  bool logger_written = false;  // the logger may hold part of the image
  SerialSnapshot serial;        // the job's number
  NumberFate number = NumberFate::kNone;
  UploadRecord record;  // as written to the journal (empty file: the upload threw; none written)
  // The label of a recorded number: "printed", or why it was not (the job's result stays); empty
  // when no label was due.
  std::string label;

  // Why the job failed, as specifically as the job knows it, for a front end's status ("the
  // logger refused record 12", "no logger answered on /dev/ttyS0", the permission hint); the
  // job's last log line when it knows nothing more; empty after success.
  std::string reason;

  // The job succeeded: the upload did and its number, if drawn, is recorded.
  [[nodiscard]] bool Succeeded() const { return result == 0 && number != NumberFate::kNotRecorded; }
  // "success", "failed" or "not recorded" (the upload succeeded, its number is not in the store).
  [[nodiscard]] std::string_view Status() const;
  // The result a front end reports: result, or 1 when the number could not be recorded.
  [[nodiscard]] int Result() const { return result == 0 && !Succeeded() ? 1 : result; }
};

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusNotRecorded = "not recorded";

// What a job learns on its way, for its upload record. Called on the job's thread.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // The job now talks through this port or bridge (its device path).
  virtual void OnPort(std::string_view path) = 0;
  // A generation 3 logger's information block: its device code and firmware version.
  virtual void OnLoggerInfo(std::uint8_t device_code, std::uint16_t firmware_version) = 0;
};

// One running job as its upload code sees it: the request, and where it reports. Keeps what the
// job itself must know afterwards (its last log line, whether the logger may have been written).
// Used on the job's thread only.
class JobSession {
 public:
  JobSession(const JobRequest& request, JobReport& report) : request_(request), report_(report) {}

  [[nodiscard]] const JobRequest& Request() const { return request_; }
  void AddLogLine(std::string_view text);
  void SetProgressRange(int lower, int upper);
  void SetProgressPos(int pos);
  void NoteLoggerWritten();
  [[nodiscard]] bool LoggerWritten() const { return logger_written_; }
  [[nodiscard]] const std::string& LastLine() const { return last_line_; }
  // The most specific reason of a failure the job has found so far (the first one noted stays,
  // unless a later one is more specific: more_specific); also a log line when log is set.
  void NoteReason(std::string_view text, bool more_specific = false);
  [[nodiscard]] const std::string& Reason() const { return reason_; }

 private:
  void ReportProgress(JobProgress::Change change);

  const JobRequest& request_;
  JobReport& report_;
  JobProgress progress_;
  std::optional<int> last_percent_;
  bool logger_written_ = false;
  std::string last_line_;
  std::string reason_;
};

// The devices a job talks to. DefaultJobDevices() gives the machine's real links; the serial link
// and the clock are always there (the process's own unless a test puts its fakes in).
struct JobDevices {
  std::reference_wrapper<SerialLink> serial = ProcessSerialLink();
  std::function<std::unique_ptr<UsbPort>()> make_usb_port;  // a fresh, closed bridge link
  std::reference_wrapper<Clock> clock = SystemClock();
  // Serial ports for "auto" (at most kMaxSerialPorts, in order).
  std::function<std::vector<std::string>()> list_serial_ports;
  // A closed bridge link that knows only the bridge a selector names (a port other than "auto");
  // null with the reason in error when no attached bridge matches.
  std::function<std::unique_ptr<UsbPort>(const std::string& selector, std::string& error)> make_pinned_usb_port;
  // Set by RunStartedJob for the paths it runs; may be null.
  JobObserver* observer = nullptr;
  // Where each job's record is written (null: nowhere); a failure is a log line.
  std::shared_ptr<UploadRecordWriter> records;
  // Handed each job's record after the job (null: nothing); a failure is a log line and never
  // changes the job's result.
  std::shared_ptr<RecordHook> record_hook;
  // Prints the label of each number recorded after a success (null: no label printer). Its
  // failure is a log line "Label not printed: REASON" and never changes the job's result.
  std::shared_ptr<LabelPrinter> labels;
  // The upload step (null: RunUpload on these devices); tests put a scripted one in.
  std::function<int(JobSession&)> upload;
};
JobDevices DefaultJobDevices();

// The serial-number source of a job and the thread it belongs to.
struct JobNumbers {
  SerialSource* source = nullptr;  // null: the request's number is used as it is, nothing recorded
  // Runs work on the source's thread and waits for it; false when it did not run (the front end
  // is going away). Null: on the job's thread.
  std::function<bool(const std::function<void()>&)> on_source_thread;
};

// Fixes the request's number from the source as it stands now (on the source's thread): a number
// drawn from the store is claimed there first. False: no job (the store's message has been shown).
[[nodiscard]] bool ClaimJobNumber(JobRequest& request, SerialSource& source);

// Runs a job whose number is fixed: reports kStarted, uploads, writes its record to
// devices.records, does the follow-up of its number through numbers (recorded with the record in
// one transaction after success; released only when provably nothing was written; else the claim
// stays), prints the label of a number recorded after success (devices.labels; the journal's line
// of such a job is written once the label is settled, with its outcome) and returns the outcome.
// A throwing upload is a failed job.
[[nodiscard]] JobOutcome RunStartedJob(const JobRequest& request, JobReport& report, const JobDevices& devices,
                                       const JobNumbers& numbers = {});

// ClaimJobNumber, then RunStartedJob, on this thread. Nothing when the number could not be claimed.
[[nodiscard]] std::optional<JobOutcome> RunJob(JobRequest request, JobReport& report, const JobDevices& devices,
                                               SerialSource* source);

// A job whose number was claimed but which could not run at all (no thread): its claim is released.
void AbandonJob(const JobRequest& request, SerialSource& source);

// The loaders' progress callback: type 1 sets the position (>= 0) and logs a non-empty text;
// type 2 logs "Device found... Uploading... Please stand by..." and notes that the logger may now
// be written; type 4 notes "the logger refused record N" as the job's reason; other types do
// nothing. Owner is the JobSession. Returns 0.
int JobProgressCallback(int type, int position, std::string_view text, void* owner);

// The upload step: chooses the path by the request's is_cx3; 0 success, otherwise the path's result.
int RunUpload(JobSession& session, const JobDevices& devices);
// USB path: 0 or 1.
int RunUsbJob(JobSession& session, const JobDevices& devices);
// Serial-port path: 0 or the last UploadResult / serial-number result; 1 when no port was tried.
int RunSerialPortJob(JobSession& session, const JobDevices& devices);

}  // namespace corvax
