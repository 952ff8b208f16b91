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

void SerialSource::StartUp(bool factory_mode) {
  factory_mode_ = factory_mode;
  number_ = 0;
  view_ = SerialView{};

  if (factory_mode) {
    db_ = std::make_unique<SerialDatabase>();
    (void)db_->OpenSerialDatabase(config_dir_);
    db_available_ = db_->Available();
    if (db_available_) {
      view_.checked = SerialMode::Database;
      OnSerialFromDatabase();
    } else {
      view_.checked = SerialMode::Manual;
      OnSerialManual();
    }
    return;
  }

  view_.checked = SerialMode::None;
  view_.database_enabled = false;
  view_.manual_enabled = false;
  OnSerialNone();

  const std::string preset = ReadIniString(config_dir_ + "sn.ini", "serial", "sn1", "", kPresetMaxChars);
  if (preset.size() != kPresetLength) return;
  view_.checked = SerialMode::Manual;
  view_.none_enabled = false;
  preset_serial_ = true;
  // Read as the settings were always read: up to 8 hexadecimal characters after optional blanks,
  // sign or 0x; 0 when nothing can be read. Eight hex digits always fit the 32 bits.
  unsigned int value = 0;
  if (std::sscanf(preset.c_str(), "%8X", &value) != 1) value = 0;
  number_ = value;
  OnSerialManual();
}

void SerialSource::OnSerialFromDatabase() {
  view_.checked = SerialMode::Database;
  mode_ = SerialMode::Database;
  std::uint32_t drawn = 0;
  if (db_ != nullptr) {
    drawn = db_->NextSerialNumber();
    db_available_ = db_->Available();
    drawn_ = drawn;
  } else {
    // Never opened (outside factory mode): the same failure as a closed database.
    SerialDatabase closed;
    drawn = closed.NextSerialNumber();
  }
  number_ = drawn;
  if (drawn == 0) {
    view_.checked = SerialMode::Manual;
    OnSerialManual();
  }
}

void SerialSource::OnSerialManual() {
  view_.checked = SerialMode::Manual;
  mode_ = SerialMode::Manual;
}

void SerialSource::OnSerialNone() {
  view_.checked = SerialMode::None;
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
  SerialSnapshot job;
  job.number = number_;
  job.wanted = SerialNumberWanted(mode_, db_available_);
  if (!job.wanted) return job;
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
  if (job.origin != SerialOrigin::Draw) return job;
  if (db_ == nullptr || db_->ClaimSerial(job.number) != 0) {
    db_available_ = db_ != nullptr && db_->Available();
    return std::nullopt;
  }
  return job;
}

int SerialSource::OnJobFinished(const SerialSnapshot& job, int result, bool logger_written,
                                const UploadRecord* record) {
  if (db_ == nullptr || !db_available_) return 0;
  const auto write_record = [&] {
    if (record != nullptr) (void)db_->WriteUploadRecord(*record);
  };
  if (job.origin != SerialOrigin::Draw) {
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
  SerialView v = view_;
  if (const std::uint32_t n = number_; n != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(n));
    v.edit_text = buf;
  }
  v.edit_enabled = v.checked == SerialMode::Manual && !preset_serial_;
  return v;
}

}  // namespace corvax
