// corvax_cli upload: selects the file like the window, chooses the serial number like the window
// (typed with --serial, the database in factory mode, else the "sn.ini" preset or none) and runs
// the shared job, which claims a drawn number before the upload and records it afterwards; in
// factory mode the job's upload record goes into the database too.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cli/cmd_gang.hpp"
#include "cli/commands.hpp"
#include "cli/event_front.hpp"
#include "cli/say.hpp"
#include "cli/terminal_front.hpp"
#include "common/config.hpp"
#include "common/message.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "job/production_guard.hpp"
#include "record/serial_text.hpp"
#include "serial/serial_database.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {
namespace {

// Keeps the text of the last message shown while it lives (the sink before it still shows them),
// for the event that reports a refusal.
class LastMessage {
 public:
  LastMessage() {
    previous_ = SetMessageSink([this](std::string_view caption, std::string_view text, MessageIcon icon) {
      {
        std::lock_guard lock(mutex_);
        text_ = text;
      }
      if (previous_) previous_(caption, text, icon);
    });
  }
  ~LastMessage() { SetMessageSink(std::move(previous_)); }
  LastMessage(const LastMessage&) = delete;
  LastMessage& operator=(const LastMessage&) = delete;

  [[nodiscard]] std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  MessageSink previous_;
  mutable std::mutex mutex_;
  std::string text_;
};

// A number typed by hand in factory mode goes into the audit trail of the store the settings name
// before any port is opened; without that row there is no job.
int AuditTypedNumber(const SerialSource& serial, const UploadOptions& options) {
  if (!options.master || !options.serial) return kExitOk;
  const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
  if (!setting.problem.empty()) return kExitOk;  // no store named: no trail
  SerialDatabase db;
  if (db.OpenLocation(setting.location) != 0) return kExitFailed;  // after the store's message
  std::string failure;
  if (db.AuditTypedNumber(serial.Number(), &failure) != 0) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + failure);
  }
  return kExitOk;
}

int UploadOne(const UploadOptions& options) {
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  if (!fw.accepted) return Refuse(kExitRefused, fw.message);
  if (options.gang) return RunGang(options, fw);

  SerialSource serial(ConfigDir());
  if (const int refused = ChooseSerial(serial, options); refused != 0) return refused;
  if (const int refused = RefuseUnapproved(serial, options, fw); refused != 0) return refused;
  if (const int refused = AuditTypedNumber(serial, options); refused != 0) return refused;

  // The job claims a drawn number before anything goes to a logger; without the claim, no job.
  std::optional<JobOutcome> outcome;
  if (options.json) {
    EventSink sink(stdout, true, {});
    EventReport report(sink, 0, options.path, options.port);
    outcome = RunJob(UploadRequest(options, fw), report, DefaultJobDevices(), &serial);
    if (outcome) sink.End(0, *outcome);
  } else {
    TerminalReport report(stdout);
    outcome = RunJob(UploadRequest(options, fw), report, DefaultJobDevices(), &serial);
  }
  // A number that went into a logger and could not be recorded stops the station.
  return outcome && outcome->Succeeded() ? kExitOk : kExitFailed;
}

}  // namespace

int RefuseUnapproved(SerialSource& serial, const UploadOptions& options, const SelectedFirmware& fw) {
  if (!options.master) return kExitOk;
  // A typed number opens no store: the list is read from the one the settings name.
  const std::optional<std::string> refusal =
      serial.FactoryMode() ? ProductionImageRefusal(serial, fw.info) : ProductionImageRefusal(ConfigDir(), fw.info);
  return refusal ? Refuse(kExitRefused, *refusal) : kExitOk;
}

JobRequest UploadRequest(const UploadOptions& options, const SelectedFirmware& fw) {
  JobRequest request;
  request.path = options.path;
  request.info = fw.info;
  request.is_cx3 = fw.is_cx3;
  request.allow_downgrade = options.master;
  request.port = options.port;
  return request;
}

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
  // A factory station without a number from its store has said why (the store's message); there is
  // no field to type one into here.
  if (options.master && serial.Mode() == SerialMode::Manual) return kExitRefused;
  // Start checks a Manual number as the window's Start button does: an unreadable "sn.ini" preset
  // must not program a logger with number 0.
  if (serial.Mode() == SerialMode::Manual && serial.CheckManualSerial(serial.View().edit_text) != 0)
    return kExitRefused;
  return kExitOk;
}

int RunUpload(const UploadOptions& options) {
  if (!options.json) return UploadOne(options);
  // With --json a refusal is an event too, carrying the message that was shown for it.
  const LastMessage last;
  const int status = UploadOne(options);
  if (status == kExitRefused) EventSink(stdout, true, {}).Refused(last.Text());
  return status;
}

}  // namespace corvax::cli
