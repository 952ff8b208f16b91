#pragma once
// The upload job shared by every front end. The window and corvax_cli implement JobFrontEnd;
// the job reads what it needs through it at the moments it needs it and reports through it.
// RunUploadJob runs on a worker thread (the window) or the main thread (the command line).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/types.hpp"
#include "hex/serial_boot.hpp"
#include "hex/serial_number.hpp"
#include "record/upload_record.hpp"
#include "link/serial_link.hpp"
#include "link/system_links.hpp"
#include "link/usb_link.hpp"
#include "serial/serial_snapshot.hpp"

namespace corvax {

// Pure waits of the serial-port job, in milliseconds. Tests shorten them; protocol time limits
// are not here and keep their values.
struct JobWaits {
  int restart_ms = 10000;                // logger restart before the serial-number command
  int serial_retry_ms = 5000;            // before each serial-number try
  int serial_pause_ms = kSerialPauseMs;  // quiet pause inside the serial-number exchange
  int break_ms = kAttentionBreakMs;      // line held in break to wake the serial bootloader
};

class JobFrontEnd {
 public:
  virtual ~JobFrontEnd() = default;

  // Read without a lock from the job's thread; each call returns the value current then.
  [[nodiscard]] virtual std::string FirmwarePath() const = 0;
  [[nodiscard]] virtual bool IsCx3Image() const = 0;
  [[nodiscard]] virtual FirmwareInfo FileInfo() const = 0;
  // The job's serial number, fixed when it started; every step of the job uses this one.
  [[nodiscard]] virtual SerialSnapshot JobSerial() const = 0;
  [[nodiscard]] virtual bool AllowDowngrade() const = 0;
  // Text of the port selector's current entry; "auto" (the first entry) tries every port.
  [[nodiscard]] virtual std::string SelectedPort() const = 0;
  [[nodiscard]] virtual JobWaits Waits() const { return {}; }
  // USB path: "auto" tries every bridge in turn; a bridge's device path or "usb-serial:ID" (its
  // USB serial number) tries that bridge only.
  [[nodiscard]] virtual std::string SelectedBridge() const { return std::string(kAutoSelection); }

  // Reporting from the job's thread.
  virtual void AddLogLine(std::string_view text) = 0;
  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  // The job is about to send image data, or a logger's bootloader has answered: from here on the
  // logger may hold part of the image, so a claimed number must never be handed out again.
  virtual void NoteLoggerWritten() = 0;
  // The job's upload record, once written (before RunUploadJob returns), for the follow-up.
  virtual void OnRecord(const UploadRecord& /*record*/) {}
};

// What a job learns on its way, for its upload record. Called on the job's thread.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // The job now talks through this port or bridge (its device path).
  virtual void OnPort(std::string_view path) = 0;
  // A generation 3 logger's information block: its device code and firmware version.
  virtual void OnLoggerInfo(std::uint8_t device_code, std::uint16_t firmware_version) = 0;
};

// The devices a job talks to. DefaultJobDevices() gives the machine's real links; the serial link
// and the clock are always there (the process's own unless a test puts its fakes in).
struct JobDevices {
  std::reference_wrapper<SerialLink> serial = ProcessSerialLink();
  std::function<std::unique_ptr<UsbPort>()> make_usb_port;  // a fresh, closed bridge link
  std::reference_wrapper<Clock> clock = SystemClock();
  // Serial ports for "auto" (at most kMaxSerialPorts, in order).
  std::function<std::vector<std::string>()> list_serial_ports;
  // A closed bridge link that knows only the bridge a selector names (SelectedBridge() other than
  // "auto"); null with the reason in error when no attached bridge matches.
  std::function<std::unique_ptr<UsbPort>(const std::string& selector, std::string& error)> make_pinned_usb_port;
  // Set by RunUploadJob for the paths it runs; may be null.
  JobObserver* observer = nullptr;
  // Where RunUploadJob writes each job's record (null: nowhere); a failure is a log line.
  std::shared_ptr<UploadRecordWriter> records;
  // Called with each job's record after it was written (e.g. for a front end's summary).
  std::function<void(const UploadRecord&)> on_record;
};
JobDevices DefaultJobDevices();

// Whether the job writes a serial number (from its snapshot).
[[nodiscard]] bool SerialNumberWanted(const JobFrontEnd& front);

// The front ends' progress callback: type 1 sets the position (>= 0) and logs a non-empty text;
// type 2 logs "Device found... Uploading... Please stand by..." and notes that the logger may
// now be written; other types do nothing. Owner is
// the JobFrontEnd. Returns 0.
int JobProgressCallback(int type, int position, std::string_view text, void* owner);

// Chooses the path by IsCx3Image(); 0 success, otherwise the path's failure result. Builds the
// job's UploadRecord, writes it to devices.records and hands it to devices.on_record.
int RunUploadJob(JobFrontEnd& front, const JobDevices& devices);
// USB path: 0 or 1.
int RunUsbJob(JobFrontEnd& front, const JobDevices& devices);
// Serial-port path: 0 or the last UploadResult / serial-number result; 1 when no port was tried.
int RunSerialPortJob(JobFrontEnd& front, const JobDevices& devices);

}  // namespace corvax
