// corvax_cli upload: selects the file like the window, chooses the serial number like the window
// (typed with --serial, the database in factory mode, else the "sn.ini" preset or none), runs the
// shared upload job and, for a drawn number, claims it before the job and records it afterwards;
// in factory mode the job's upload record goes into the database too.
#include <optional>

#include "cli/cmd_gang.hpp"
#include "cli/commands.hpp"
#include "cli/event_front.hpp"
#include "cli/say.hpp"
#include "cli/terminal_front.hpp"
#include "common/config.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "serial/serial_source.hpp"
#include "record/serial_text.hpp"

namespace corvax::cli {

int ChooseSerial(SerialSource& serial, const UploadOptions& options) {
  if (options.serial) {
    // A typed number: Manual mode, the database is not opened. The window's field holds at most
    // eight characters; a longer argument is refused rather than cut.
    if (options.serial->size() > kSerialTextMaxChars) return Refuse(kExitRefused, kWrongSerial);
    if (serial.CheckManualSerial(*options.serial) != 0) return kExitRefused;
    serial.OnSerialManual();
    return kExitOk;
  }
  serial.StartUp(options.master);
  // Start checks a Manual number as the window's Start button does: a factory station whose
  // database failed, or an unreadable "sn.ini" preset, must not program a logger with number 0.
  if (serial.Mode() == SerialMode::Manual && serial.CheckManualSerial(serial.View().edit_text) != 0)
    return kExitRefused;
  return kExitOk;
}

int RunUpload(const UploadOptions& options) {
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  if (!fw.accepted) return Refuse(kExitRefused, fw.message);
  if (options.gang) return RunGang(options, fw);

  SerialSource serial(ConfigDir());
  if (const int refused = ChooseSerial(serial, options); refused != 0) return refused;

  // A drawn number is claimed before anything goes to a logger; without the claim, no job.
  const std::optional<SerialSnapshot> job_serial = serial.StartJob();
  if (!job_serial) return kExitFailed;
  int result = 1;
  bool written = false;
  std::optional<UploadRecord> record;  // the job's record, for the follow-up
  if (options.json) {
    EventSink sink(stdout, true, {});
    EventFront front({options.path, fw.is_cx3, fw.info, options.master, options.port}, *job_serial, sink, 0);
    JobDevices devices = DefaultJobDevices();
    devices.on_record = [&sink, &record](const UploadRecord& r) {
      record = r;
      sink.End(0, r);
    };
    sink.Start(0, options.path, options.port);
    result = RunUploadJob(front, devices);
    written = front.LoggerWritten();
  } else {
    TerminalFront front(options.path, fw.is_cx3, fw.info, *job_serial, options.master, options.port, stdout);
    JobDevices devices = DefaultJobDevices();
    devices.on_record = [&record](const UploadRecord& r) { record = r; };
    result = RunUploadJob(front, devices);
    written = front.LoggerWritten();
  }
  // A number that went into a logger and could not be recorded stops the station. In factory
  // mode the record goes into the database as well.
  if (serial.OnJobFinished(*job_serial, result, written, record ? &*record : nullptr) != 0) return kExitFailed;
  return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace corvax::cli
