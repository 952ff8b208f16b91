#pragma once
// Where the serial number to write comes from: database (factory mode), typed, preset by
// "sn.ini", or none. Holds the state of the window's "Serial Number" group without any widget:
// the window and corvax_cli drive it and show View(). Database and message-box work runs on the
// front end's thread that owns the source (a window gives it a worker thread of its own, so that a
// slow or locked store never stops the window); Mode(), Number(), DbAvailable(), View() and
// StoreProblem() may be read from any thread. A job works only with the SerialSnapshot that
// StartJob gives it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.hpp"
#include "serial/serial_snapshot.hpp"

namespace corvax {

class SerialDatabase;      // the serial-number store (SQLite file or PostgreSQL URI)
enum class ImageApproval;  // serial/serial_database.hpp
struct UploadRecord;       // record/upload_record.hpp

// What the "Serial Number" group shows.
struct SerialView {
  SerialMode checked = SerialMode::None;  // checked radio: Database 1013, Manual 1014, None 1015
  bool database_enabled = true;           // radio 1013
  bool manual_enabled = true;             // radio 1014
  bool none_enabled = true;               // radio 1015
  std::string edit_text;                  // edit 1004: "%08X" of the number, empty for 0
  bool edit_enabled = false;
};

class SerialSource {
 public:
  // config_dir: folder of the settings files, ending in '/'.
  explicit SerialSource(std::string config_dir);
  ~SerialSource();
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  // Start-up selection after the command line is parsed (factory_mode: `master` was given).
  // In factory mode opens the database and draws the first number (or falls back to Manual).
  void StartUp(bool factory_mode);
  // What the source shows before StartUp has run (a front end that runs StartUp on another
  // thread calls this first): in factory mode "From database", with no number and no store yet.
  void PrepareStartUp(bool factory_mode);

  // Factory mode: opens the store again when a failure has closed it, and draws a number when
  // none is drawn; "From database" is checked again when that succeeds. True: the store gives a
  // number. The store's words of a failure are in StoreProblem().
  bool RetryStore();

  // Radio handlers (clicks on 1013, 1014, 1015).
  void OnSerialFromDatabase();
  void OnSerialManual();
  void OnSerialNone();

  // Checks a typed number (at most the first 8 characters count): 0 and the number taken, or 1
  // after the message "Wrong serial number" with the number unchanged.
  int CheckManualSerial(std::string_view edit_text);

  // The job's number, taken when it starts. A number from the database draw (Database mode, or
  // Manual mode showing the current draw in factory mode) is claimed in the store first; when the
  // claim cannot be committed the database's message has been shown and nullopt means: no job.
  // In factory mode "From database" never starts a job without a number: a store that a failure
  // has closed is opened again first, and when it still gives no number there is no job. A number
  // typed in factory mode while the store is open is held to the draw's rule (ClaimTypedNumber).
  // StoreProblem() then tells why.
  [[nodiscard]] std::optional<SerialSnapshot> StartJob();

  // Follow-up when the job that StartJob started has ended with `result` (0 success);
  // logger_written: the logger accepted (or may have accepted) any part of the image. Acts on the
  // job's snapshot whatever the radio buttons show now. A drawn number: after success it is
  // recorded (ending its claim) and the next one drawn; after a failure that wrote nothing its
  // claim is released; after any other failure the claim stays (and, while this station runs, so
  // does its reservation: the station is still seen alive) and the next number is drawn.
  // Returns 0, or the store's error code when the number could not be recorded (after the
  // database's message).
  // record: the job's upload record (as RunUploadJob built it), or null when there is none. With
  // the database open, it goes into the store for every job: in the transaction that records a
  // drawn number after success, on its own otherwise. When the number could not be recorded, the
  // record is written once more to the journal, saying so (serial_not_recorded). A record that
  // cannot be written is reported by message; it does not change the result.
  int OnJobFinished(const SerialSnapshot& job, int result, bool logger_written, const UploadRecord* record = nullptr);

  // Appends to the store's audit_log that number was typed by hand (factory mode, database
  // available). 0, or the store's error code with its text in failure (nothing is shown; the
  // database stays available); 1 when no database is open.
  int AuditTypedNumber(std::uint32_t number, std::string* failure = nullptr);

  // Whether the open store lets factory mode program the image of sha256 (64 hex digits); kUnknown
  // when no store is open. Nothing is shown.
  [[nodiscard]] ImageApproval CheckImageApproval(const std::string& sha256, std::string* failure = nullptr);

  // Sets the label status of a recorded number's upload record in the store; 0 or its error code.
  int SetUploadLabel(std::uint32_t number, const std::string& label);

  [[nodiscard]] const std::string& ConfigDirectory() const { return config_dir_; }

  // Factory mode with the store open: checks a typed number against the store and claims it for
  // this station's job as a drawn one is claimed (recorded after success, released only when the
  // job wrote nothing). False when the store has it recorded or claimed, or is held by another
  // station, or fails; StoreProblem() then says where and when it was recorded.
  bool ClaimTypedNumber(std::uint32_t number);

  // Why the last StartUp, RetryStore or StartJob gave no number (the store's words); empty when
  // it did.
  [[nodiscard]] std::string StoreProblem() const;

  // Live values, safe from any thread.
  [[nodiscard]] SerialMode Mode() const { return mode_.load(); }
  [[nodiscard]] std::uint32_t Number() const { return number_.load(); }
  [[nodiscard]] bool DbAvailable() const { return db_available_.load(); }
  [[nodiscard]] bool FactoryMode() const { return factory_mode_.load(); }
  [[nodiscard]] bool PresetSerial() const { return preset_serial_.load(); }

  [[nodiscard]] SerialView View() const;

 private:
  void NoteUnrecorded(const UploadRecord& record, const std::string& failure) const;
  void SetChecked(SerialMode mode);
  void SetProblem(std::string problem);
  // Opens a fresh store from the settings (the old one, if any, is closed).
  void OpenStore();

  std::string config_dir_;
  std::atomic<SerialMode> mode_{SerialMode::None};
  std::atomic<std::uint32_t> number_{0};
  std::atomic<bool> db_available_{false};
  std::atomic<bool> factory_mode_{false};
  std::atomic<bool> preset_serial_{false};
  std::uint32_t drawn_ = 0;       // the number this station holds from its last draw; 0: none
  mutable std::mutex view_lock_;  // view_ and problem_, read by the window's thread
  SerialView view_;
  std::string problem_;
  std::unique_ptr<SerialDatabase> db_;
};

}  // namespace corvax
