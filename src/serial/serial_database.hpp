#pragma once
// The shared serial-number database of factory mode: draws the next free number for this
// station, reserves it against the other stations, and records the numbers written into loggers.
//
// Two stores sit behind one interface, chosen by "cx_firm.ini" [database] filename:
//   - a file path: an SQLite 3 file that must already exist (stations on one machine or a share);
//   - a "postgresql://" URI: a PostgreSQL server (stations on several machines).
// Both keep the tables ser_num(f_ser_num, f_date) and ser_num_temp(f_ser_num), and the claims
// ser_num_claim(f_ser_num, f_station, f_date, f_state): a number claimed before the first byte of
// an image goes to a logger, ended in the same transaction that records it, released only after a
// job that provably wrote nothing. The table upload_record holds one row per job of a factory
// station (success or failure), written in the same transaction as the number's row when the job
// recorded one. Stores made before the claims or the records get the tables when opened; rows
// already there stay as they are.
//
// Thread rules: a SerialDatabase and its store are used from one thread (the front end's main
// thread). Failures are shown through ShowMessage (caption kAppName) and disable the database
// until the object is destroyed. Nothing here prints.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/station_identity.hpp"
#include "record/upload_record.hpp"

namespace corvax {

// Outcome of one store operation.
struct DbStatus {
  int code = 0;             // 0 success; otherwise the store's error code (never 0)
  std::string description;  // the store's text for the failure; never holds a password
  [[nodiscard]] bool ok() const { return code == 0; }
};

// Error code for failures that come from this layer rather than from a store.
inline constexpr int kDbErrorGeneric = 1;
// Error code of ReleaseClaimAudited when the claim is not there (no store uses negative codes).
inline constexpr int kDbErrorNotClaimed = -1;
// Error code of RemoveApproved when the image is not on the list.
inline constexpr int kDbErrorNotApproved = -2;

// The value of f_ser_num in the last row of ser_num, in append order.
struct LastRecorded {
  bool empty = true;     // the table has no rows
  bool is_null = false;  // the last row holds no value
  double value = 0;      // as stored, before any conversion
};

enum class ReserveResult {
  Taken,   // this station now holds the number
  Busy,    // another station holds it
  Failed,  // the reservation could not be attempted (status tells why)
};

// An open claim: a number that may be in a logger but is not recorded.
struct SerialClaim {
  std::int64_t number = 0;
  std::string station;  // host name and process id of the station that claimed it
  double ole_date = 0;  // when it was claimed (OLE Automation date, UTC)
  std::string state;    // "claimed"
};

// One row of audit_log.
struct AuditEntry {
  std::string time;     // UTC, as the journal writes times ("2026-12-16T06:01:35.123Z")
  std::string station;  // the acting program's "host:pid"
  std::string user;     // its operating-system user
  std::string action;   // "release", "approve", "revoke", "typed"
  std::string details;  // one JSON object
};

// One row of approved_image: an image factory mode may program.
struct ApprovedImage {
  std::string sha256;  // of the bytes that go to the logger, 64 lower-case hex digits
  std::string file;    // the file name it was approved from
  std::int64_t version = 0;
  std::int64_t device_code = 0;
  std::string device_id;
  std::string note;
  std::string user;     // who approved it (operating-system user)
  std::string station;  // on which station ("host:pid")
  std::string time;     // when (UTC, as the journal writes times)
};

// One back end. All numbers are serial numbers (0 .. 0xFFFFFFFF) held in 64 bits.
class SerialStore {
 public:
  virtual ~SerialStore() = default;

  // Reads the last row of ser_num afresh.
  [[nodiscard]] virtual DbStatus ReadLastRecorded(LastRecorded& out) = 0;
  // Whether ser_num holds number in any row, or an open claim holds it.
  [[nodiscard]] virtual DbStatus IsRecorded(std::int64_t number, bool& recorded) = 0;
  // When ser_num first recorded number (its f_date); nullopt when no row with a date holds it.
  [[nodiscard]] virtual DbStatus RecordedDate(std::int64_t number, std::optional<double>& ole_date) = 0;
  // The smallest whole number above `above` that no row of ser_num and no claim holds, in one
  // query. It may lie beyond the 32 bits of a serial number: the caller checks.
  [[nodiscard]] virtual DbStatus FirstFreeAbove(std::int64_t above, std::int64_t& next) = 0;
  // Tries once, without waiting, to reserve number for this station; a number this store holds
  // already is Taken again (and still held once). A store may hold several reservations. A
  // reservation ends with ReleaseReservation, with the store's destruction, or when the process
  // ends.
  [[nodiscard]] virtual ReserveResult TryReserve(std::int64_t number, DbStatus& status) = 0;
  // Releases this store's reservation of number, if it holds one.
  virtual void ReleaseReservation(std::int64_t number) = 0;
  // Releases every reservation this store holds.
  virtual void ReleaseReservation() = 0;
  // Whether a station other than this store (another store of this process included) holds the
  // reservation of number. Takes no reservation.
  [[nodiscard]] virtual DbStatus IsReservedElsewhere(std::int64_t number, bool& held) = 0;
  // Makes ser_num_temp hold a row for number (added when missing, never duplicated).
  [[nodiscard]] virtual DbStatus KeepCandidateRow(std::int64_t number) = 0;
  // Commits a claim of number for station (fails when number is recorded or claimed already).
  [[nodiscard]] virtual DbStatus Claim(std::int64_t number, const std::string& station, double ole_date) = 0;
  // Ends the claim of number, if there is one.
  [[nodiscard]] virtual DbStatus ReleaseClaim(std::int64_t number) = 0;
  // In one transaction: ends the claim of number made by claim_station and appends entry to
  // audit_log. Fails, changing nothing, when there is no such claim or either step fails.
  [[nodiscard]] virtual DbStatus ReleaseClaimAudited(std::int64_t number, const std::string& claim_station,
                                                     const AuditEntry& entry) = 0;
  // The open claims, by number.
  [[nodiscard]] virtual DbStatus ListClaims(std::vector<SerialClaim>& out) = 0;
  // In one transaction: appends (number, ole_date) to ser_num, ends the claim of number and, when
  // upload is given, adds it to upload_record. Fails, recording nothing, when ser_num holds number
  // already or any of the three fails.
  [[nodiscard]] virtual DbStatus Record(std::int64_t number, double ole_date, const UploadRecord* upload) = 0;
  // Adds one row to upload_record.
  [[nodiscard]] virtual DbStatus AddUpload(const UploadRecord& upload) = 0;
  // In one transaction: adds image to approved_image and entry to audit_log. added is false, and
  // nothing changes, when the image's SHA-256 is on the list already.
  [[nodiscard]] virtual DbStatus AddApproved(const ApprovedImage& image, const AuditEntry& entry, bool& added) = 0;
  // In one transaction: removes the image of sha256 from approved_image and appends entry to
  // audit_log. Fails with kDbErrorNotApproved, changing nothing, when it is not on the list.
  [[nodiscard]] virtual DbStatus RemoveApproved(const std::string& sha256, const AuditEntry& entry) = 0;
  // The approved images, oldest approval first.
  [[nodiscard]] virtual DbStatus ListApproved(std::vector<ApprovedImage>& out) = 0;
  // In one query: how many images the list holds, and whether sha256 is one of them.
  [[nodiscard]] virtual DbStatus CheckApproved(const std::string& sha256, std::int64_t& listed, bool& approved) = 0;
  // Appends entry to audit_log (the tool never changes or removes its rows).
  [[nodiscard]] virtual DbStatus AppendAudit(const AuditEntry& entry) = 0;
  // The rows of audit_log in append order; with since (a prefix of the time text such as
  // "2026-12-16" or "2026-12-16T06:30"), only those from then on.
  [[nodiscard]] virtual DbStatus ListAudit(const std::optional<std::string>& since, std::vector<AuditEntry>& out) = 0;
  // Sets the label status of the successful upload_record row of the recorded number.
  [[nodiscard]] virtual DbStatus SetUploadLabel(std::int64_t number, const std::string& label) = 0;
  // What the operator should know about the store as found at open (empty: nothing), e.g. numbers
  // recorded twice by older stations. Given once.
  [[nodiscard]] virtual std::string TakeOpenNotice() { return {}; }
};

// Opens the store named by location: a "postgresql://" (or "postgres://") URI selects
// PostgreSQL, anything else is the path of an existing SQLite file. Creates the tables when
// missing. On failure returns null and fills status.
[[nodiscard]] std::unique_ptr<SerialStore> OpenSerialStore(const std::string& location, DbStatus& status);

// Base of the numbering when ser_num is empty; the first number drawn is one above it.
inline constexpr std::int64_t kEmptyTableBase = 100;
// The largest serial number: a draw that finds no free number up to it fails.
inline constexpr std::int64_t kLastSerialNumber = 0xFFFFFFFF;

enum class ImageApproval {
  kAllowed,      // the list is empty or holds the image
  kNotApproved,  // the list holds images, not this one
  kUnknown,      // the list could not be read (no open store, a failed query)
};

class SerialDatabase {
 public:
  SerialDatabase();
  ~SerialDatabase();
  SerialDatabase(const SerialDatabase&) = delete;
  SerialDatabase& operator=(const SerialDatabase&) = delete;

  // Reads "cx_firm.ini" [database] filename from config_dir (ending in '/'; empty: the settings
  // lookup of common/config.hpp) and opens it; a relative path is taken from the file's folder.
  // 0 on success (available), else the error code after the message "Cannot open serial keys
  // database \n..." (disabled).
  int OpenSerialDatabase(const std::string& config_dir);
  // The same for a location given directly (file path or URI).
  int OpenLocation(const std::string& location);

  // Draws the next number and reserves it for this station: the smallest number above the base
  // (the last row of ser_num) that is neither recorded nor claimed nor reserved by another
  // station (one held by another station while the draw passes it may be passed over). Releases the previous draw's
  // reservation first, unless that number is claimed by a job of this station. 0 after the message "Database
  // error\n..." (disabled), also when the database is not open or no number up to kLastSerialNumber is free.
  [[nodiscard]] std::uint32_t NextSerialNumber();

  // Commits the claim of number for this station before a job sends anything (reserving number
  // first when this station does not hold it); the reservation is then kept until the claim is
  // recorded or released. 0 on success, else the error code after the message "Database
  // error\n..." (disabled).
  int ClaimSerial(std::uint32_t number);
  // Whether a number typed by the operator may go into a logger: empty when the store has it
  // neither recorded nor claimed and no other station holds it; else why not (where and when it
  // was recorded or claimed, or the store's failure). Changes nothing and shows nothing.
  [[nodiscard]] std::string TypedNumberRefusal(std::uint32_t number);
  // Ends this station's claim of number after a job that wrote nothing into a logger. A failure
  // leaves the claim (a gap, never a duplicate) and is not shown.
  void ReleaseClaim(std::uint32_t number);

  // Records number as written into a logger and ends its claim in the same transaction, together
  // with the job's upload record when given; 0 on success, else the error code after the message
  // "Database error\n...Please check the next serial number for consistency..." (disabled). The
  // claim then stays and holds the number; the upload record is still added on its own, saying
  // that its number could not be recorded (serial_not_recorded), when the store takes it.
  // failure, when given, receives the store's text of a failure.
  int MarkSerialUsed(std::uint32_t number, const UploadRecord* upload = nullptr, std::string* failure = nullptr);

  // Adds a job's upload record that records no number; 0 on success, else the error code after
  // the message "Upload record not written to the serial keys database\n..." (the database stays
  // available: numbering does not depend on it).
  int WriteUploadRecord(const UploadRecord& upload);

  // Appends to audit_log that number was typed by hand in factory mode (action "typed"). 0, or the
  // store's error code with its text in failure; shows nothing and leaves the database available.
  int AuditTypedNumber(std::uint32_t number, std::string* failure = nullptr);

  // Whether factory mode may program the image of sha256 (64 hex digits): kAllowed when the list
  // of approved images is empty or holds it. Shows nothing; failure receives the store's text.
  [[nodiscard]] ImageApproval CheckImageApproval(const std::string& sha256, std::string* failure = nullptr);

  // Sets the label status of the upload record of a recorded number; 0 or the store's error code
  // (shown by message, the database stays available).
  int SetUploadLabel(std::uint32_t number, const std::string& label);

  // available = false closes the store; nothing reopens it.
  void SetDbAvailable(bool available);

  [[nodiscard]] bool Available() const { return available_; }
  [[nodiscard]] bool IsOpen() const { return store_ != nullptr; }
  // The store's words of the last failure that opened or disabled it (empty: none).
  [[nodiscard]] const std::string& LastError() const { return last_error_; }

 private:
  void FailDraw(const DbStatus& status);
  // Releases the reservation of number unless this station still needs it (its current draw or
  // a claim of a running job).
  void DropReservation(std::int64_t number);

  std::unique_ptr<SerialStore> store_;
  bool available_ = false;
  std::optional<std::int64_t> draw_;  // the number the last draw reserved
  std::set<std::int64_t> kept_;       // claimed numbers whose reservation is kept
  std::string last_error_;
};

// One value of an upload_record row: null, a whole number or a text.
using UploadColumnValue = std::variant<std::monostate, std::int64_t, std::string>;
struct UploadColumn {
  const char* name;  // a fixed column name of upload_record, never from outside
  UploadColumnValue value;
};
// The columns of upload_record (all but its row id) with the record's values, in table order.
[[nodiscard]] std::vector<UploadColumn> UploadRecordColumns(const UploadRecord& upload);

// This station's name in its claims: "host:pid".
[[nodiscard]] std::string StationName();

// Whether the station that made claim may still be working on it: another station (or store)
// holds the number's reservation, or the claim names this host and a process of that id exists
// (also one this user may not signal), or names this host in a form that cannot be checked.
// A claim of another host whose reservation nobody holds is abandoned: a station keeps the
// reservation of its claim for as long as it works on it.
[[nodiscard]] DbStatus StationAlive(SerialStore& store, const SerialClaim& claim, bool& alive);

enum class ClaimRelease {
  Released,      // the claim is gone and the release is in audit_log
  NotClaimed,    // number has no open claim
  StationAlive,  // its station may still be working on it: nothing changed
  Failed,        // the store failed (status): nothing changed
};
// Ends the claim of number when its station is provably gone, recording the release (by this
// process and user) in audit_log in the same transaction. claim receives the claim found.
[[nodiscard]] ClaimRelease ReleaseAbandonedClaim(SerialStore& store, std::int64_t number, SerialClaim& claim,
                                                 DbStatus& status);

// An audit_log row for action by this process and user, now.
[[nodiscard]] AuditEntry MakeAuditEntry(std::string action, std::string details);

// Adds the image to the approved list with an audit row ("approve"); added false: it was there.
[[nodiscard]] DbStatus ApproveImage(SerialStore& store, ApprovedImage image, bool& added);
// Removes the image of sha256 from the list with an audit row ("revoke"); kDbErrorNotApproved when
// it is not on the list.
[[nodiscard]] DbStatus RevokeImage(SerialStore& store, const std::string& sha256);

// OLE Automation date of t: days since 1899-12-30 00:00 UTC, the time of day as the fraction.
[[nodiscard]] double OleAutomationDate(std::chrono::system_clock::time_point t);
[[nodiscard]] double OleAutomationDateNowUtc();

}  // namespace corvax
