#include "serial/serial_source.hpp"

#include <cstdio>
#include <utility>

#include "common/config.hpp"
#include "common/message.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"
#include "serial/serial_database.hpp"

namespace corvax {
namespace {

constexpr std::size_t kPresetMaxChars = 15;
constexpr std::size_t kPresetLength = 8;

}  // namespace

SerialSource::SerialSource(std::string config_dir) : config_dir_(std::move(config_dir)) {}

SerialSource::~SerialSource() = default;

void SerialSource::SetChecked(SerialMode mode) {
  std::lock_guard lock(view_lock_);
  view_.checked = mode;
}

void SerialSource::SetProblem(std::string problem) {
  std::lock_guard lock(view_lock_);
  problem_ = std::move(problem);
}

std::string SerialSource::StoreProblem() const {
  std::lock_guard lock(view_lock_);
  return problem_;
}

void SerialSource::PrepareStartUp(bool factory_mode) {
  factory_mode_ = factory_mode;
  if (!factory_mode) return;
  SetChecked(SerialMode::Database);
  mode_ = SerialMode::Database;
}

void SerialSource::OpenStore() {
  db_ = std::make_unique<SerialDatabase>();
  drawn_ = 0;
  (void)db_->OpenSerialDatabase(config_dir_);
  db_available_ = db_->Available();
  if (!db_available_) SetProblem(db_->LastError());
}

void SerialSource::StartUp(bool factory_mode) {
  factory_mode_ = factory_mode;
  number_ = 0;
  {
    std::lock_guard lock(view_lock_);
    view_ = SerialView{};
    problem_.clear();
  }

  if (factory_mode) {
    OpenStore();
    if (db_available_) {
      OnSerialFromDatabase();
    } else {
      OnSerialManual();
    }
    return;
  }

  {
    std::lock_guard lock(view_lock_);
    view_.database_enabled = false;
    view_.manual_enabled = false;
  }
  OnSerialNone();

  const std::string preset = ReadIniString(config_dir_ + "sn.ini", "serial", "sn1", "", kPresetMaxChars);
  if (preset.size() != kPresetLength) return;
  {
    std::lock_guard lock(view_lock_);
    view_.none_enabled = false;
  }
  preset_serial_ = true;
  // Read as the settings were always read: up to 8 hexadecimal characters after optional blanks,
  // sign or 0x; 0 when nothing can be read. Eight hex digits always fit the 32 bits.
  unsigned int value = 0;
  if (std::sscanf(preset.c_str(), "%8X", &value) != 1) value = 0;
  number_ = value;
  OnSerialManual();
}

bool SerialSource::RetryStore() {
  if (!factory_mode_) return false;
  SetProblem({});
  if (db_ == nullptr || !db_->Available()) OpenStore();
  if (!db_available_) return false;
  OnSerialFromDatabase();
  return db_available_ && mode_ == SerialMode::Database && number_ != 0;
}

void SerialSource::OnSerialFromDatabase() {
  SetChecked(SerialMode::Database);
  mode_ = SerialMode::Database;
  std::uint32_t drawn = 0;
  if (db_ != nullptr) {
    drawn = db_->NextSerialNumber();
    db_available_ = db_->Available();
    drawn_ = drawn;
    SetProblem(drawn == 0 ? db_->LastError() : std::string());
  } else {
    // Never opened (outside factory mode): the same failure as a closed database.
    SerialDatabase closed;
    drawn = closed.NextSerialNumber();
  }
  number_ = drawn;
  if (drawn == 0) OnSerialManual();
}

void SerialSource::OnSerialManual() {
  SetChecked(SerialMode::Manual);
  mode_ = SerialMode::Manual;
}

void SerialSource::OnSerialNone() {
  SetChecked(SerialMode::None);
  mode_ = SerialMode::None;
}

int SerialSource::CheckManualSerial(std::string_view edit_text) {
  const std::optional<std::uint32_t> value = ParseSerialText(edit_text.substr(0, kSerialTextMaxChars));
  if (!value || *value == 0) {
    ShowMessage(kAppName, "Wrong serial number", MessageIcon::Error);
    return 1;
  }
  number_ = *value;
  return 0;
}

std::optional<SerialSnapshot> SerialSource::StartJob() {
  SetProblem({});
  if (factory_mode_ && mode_ == SerialMode::Database && (!db_available_ || number_ == 0)) {
    // "From database" never passes a logger without its number: a store that a failure has
    // closed (a lock that has passed, a server back again) is opened again, and a number drawn.
    if (db_ == nullptr || !db_->Available()) OpenStore();
    if (db_available_) {
      const std::uint32_t drawn = db_->NextSerialNumber();
      db_available_ = db_->Available();
      drawn_ = drawn;
      number_ = drawn;
    }
    if (!db_available_ || number_ == 0) {
      SetProblem(db_ != nullptr && !db_->LastError().empty() ? db_->LastError() : "no serial number could be drawn");
      return std::nullopt;
    }
  }
  SerialSnapshot job;
  job.number = number_;
  job.wanted = SerialNumberWanted(mode_, db_available_);
  if (!job.wanted) return job;
  if (job.number == 0) {
    // Nothing to write (a draw that failed since the operator pressed Start): no job.
    SetProblem(factory_mode_ && !db_available_ && db_ != nullptr && !db_->LastError().empty()
                   ? db_->LastError()
                   : "no serial number to write");
    return std::nullopt;
  }
  if (mode_ == SerialMode::Database) {
    job.origin = SerialOrigin::Draw;
  } else if (preset_serial_) {
    job.origin = SerialOrigin::Preset;
  } else if (factory_mode_ && db_available_ && drawn_ != 0 && job.number == drawn_) {
    // "Manual" showing the current draw writes the drawn number: it is treated as the draw, so
    // that it is recorded and never drawn again.
    job.origin = SerialOrigin::Draw;
  } else {
    job.origin = SerialOrigin::Typed;
  }
  if (job.origin == SerialOrigin::Typed && factory_mode_ && db_available_) {
    if (!ClaimTypedNumber(job.number)) return std::nullopt;
    job.claimed = true;
    return job;
  }
  if (job.origin != SerialOrigin::Draw) return job;
  if (db_ == nullptr || db_->ClaimSerial(job.number) != 0) {
    db_available_ = db_ != nullptr && db_->Available();
    SetProblem(db_ != nullptr ? db_->LastError() : std::string());
    return std::nullopt;
  }
  return job;
}

bool SerialSource::ClaimTypedNumber(std::uint32_t number) {
  // The one place where a number typed in factory mode is taken into the store.
  if (db_ == nullptr || !db_available_) return false;
  if (std::string refusal = db_->TypedNumberRefusal(number); !refusal.empty()) {
    SetProblem(std::move(refusal));
    return false;
  }
  if (db_->ClaimSerial(number) != 0) {
    db_available_ = db_->Available();
    SetProblem(db_->LastError());
    return false;
  }
  // A number typed by hand goes into the audit trail before any port is opened; without that
  // row there is no job.
  if (std::string failure; db_->AuditTypedNumber(number, &failure) != 0) {
    db_->ReleaseClaim(number);
    SetProblem("the audit trail did not take serial number " + FormatSerial(number) + ": " + failure);
    return false;
  }
  return true;
}

int SerialSource::OnJobFinished(const SerialSnapshot& job, int result, bool logger_written,
                                const UploadRecord* record) {
  if (db_ == nullptr || !db_available_) return 0;
  const auto write_record = [&] {
    if (record != nullptr) (void)db_->WriteUploadRecord(*record);
  };
  if (!job.Claimed()) {
    write_record();
    return 0;
  }
  if (result != 0 && !logger_written) {
    // Nothing went into a logger: the number is free again (this station still holds it).
    db_->ReleaseClaim(job.number);
    write_record();
    return 0;
  }
  int rc = 0;
  if (result == 0) {
    std::string failure;
    rc = db_->MarkSerialUsed(job.number, record, &failure);
    if (rc != 0 && record != nullptr) NoteUnrecorded(*record, failure);
  } else {
    write_record();
  }
  // The number is recorded, or stays claimed; either way it is never written again: the next
  // number replaces it where it is still shown.
  if (rc == 0) {
    const bool shown = number_ == job.number;
    const std::uint32_t next = db_->NextSerialNumber();
    drawn_ = next;
    if (shown || mode_ == SerialMode::Database) number_ = next;
  }
  db_available_ = db_->Available();
  return rc;
}

void SerialSource::NoteUnrecorded(const UploadRecord& record, const std::string& failure) const {
  // The job's journal line was written before the follow-up: a second line for the same job
  // says that its number is not in the database.
  UploadRecord unrecorded = record;
  unrecorded.serial_not_recorded = failure.empty() ? "the serial number could not be recorded" : failure;
  std::string error;
  if (!JournalWriter(JournalPath(config_dir_)).Write(unrecorded, error)) {
    ShowMessage(kAppName, "Upload record not written: " + error, MessageIcon::Error);
  }
}

int SerialSource::AuditTypedNumber(std::uint32_t number, std::string* failure) {
  if (db_ == nullptr || !db_available_) {
    if (failure != nullptr) *failure = "the serial keys database is not open";
    return 1;
  }
  return db_->AuditTypedNumber(number, failure);
}

ImageApproval SerialSource::CheckImageApproval(const std::string& sha256, std::string* failure) {
  if (db_ == nullptr || !db_available_) {
    if (failure != nullptr) *failure = "the serial keys database is not open";
    return ImageApproval::kUnknown;
  }
  return db_->CheckImageApproval(sha256, failure);
}

int SerialSource::SetUploadLabel(std::uint32_t number, const std::string& label) {
  if (db_ == nullptr || !db_available_) return 1;
  const int rc = db_->SetUploadLabel(number, label);
  db_available_ = db_->Available();
  return rc;
}

SerialView SerialSource::View() const {
  SerialView v;
  {
    std::lock_guard lock(view_lock_);
    v = view_;
  }
  if (const std::uint32_t n = number_; n != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(n));
    v.edit_text = buf;
  }
  v.edit_enabled = v.checked == SerialMode::Manual && !preset_serial_;
  return v;
}

}  // namespace corvax
