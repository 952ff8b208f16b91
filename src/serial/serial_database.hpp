#pragma once
// The shared serial-number database of factory mode: draws the next free number for this
// station, reserves it against the other stations, and records the numbers written into loggers.
//
// Two stores sit behind one interface, chosen by "cx_firm.ini" [database] filename:
//   - a file path: an SQLite 3 file that must already exist (stations on one machine or a share);
//   - a "postgresql://" URI: a PostgreSQL server (stations on several machines).
// Both keep the tables ser_num(f_ser_num, f_date) and ser_num_temp(f_ser_num).
//
// Thread rules: a SerialDatabase and its store are used from one thread (the front end's main
// thread). Failures are shown through ShowMessage (caption kAppName) and disable the database
// until the object is destroyed. Nothing here prints.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvax {

// Outcome of one store operation.
struct DbStatus {
  int code = 0;             // 0 success; otherwise the store's error code (never 0)
  std::string description;  // the store's text for the failure; never holds a password
  [[nodiscard]] bool ok() const { return code == 0; }
};

// Error code for failures that come from this layer rather than from a store.
inline constexpr int kDbErrorGeneric = 1;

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

// One back end. All numbers are serial numbers (0 .. 0xFFFFFFFF) held in 64 bits.
class SerialStore {
 public:
  virtual ~SerialStore() = default;

  // Reads the last row of ser_num afresh.
  [[nodiscard]] virtual DbStatus ReadLastRecorded(LastRecorded& out) = 0;
  // Whether ser_num holds number in any row.
  [[nodiscard]] virtual DbStatus IsRecorded(std::int64_t number, bool& recorded) = 0;
  // Tries once, without waiting, to reserve number for this station. A station holds at most one
  // reservation: callers release the previous one first. A reservation ends with Release, with
  // the store's destruction, or when the process ends.
  [[nodiscard]] virtual ReserveResult TryReserve(std::int64_t number, DbStatus& status) = 0;
  // Releases this station's reservation, if it holds one.
  virtual void ReleaseReservation() = 0;
  // Makes ser_num_temp hold a row for number (added when missing, never duplicated).
  [[nodiscard]] virtual DbStatus KeepCandidateRow(std::int64_t number) = 0;
  // Appends (number, ole_date) to ser_num.
  [[nodiscard]] virtual DbStatus Record(std::int64_t number, double ole_date) = 0;
};

// Opens the store named by location: a "postgresql://" (or "postgres://") URI selects
// PostgreSQL, anything else is the path of an existing SQLite file. Creates the tables when
// missing. On failure returns null and fills status.
[[nodiscard]] std::unique_ptr<SerialStore> OpenSerialStore(const std::string& location, DbStatus& status);

// Base of the numbering when ser_num is empty; the first number drawn is one above it.
inline constexpr std::int64_t kEmptyTableBase = 100;
// Reservation attempts of one draw above the base before it fails.
inline constexpr int kDrawCandidates = 10;
// Candidates one draw looks at in all, counting those passed over as already recorded.
inline constexpr int kDrawScanLimit = 1000;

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

  // Draws the next number and reserves it for this station; 0 after the message "Database
  // error\n..." (disabled), also when the database is not open or no candidate could be reserved.
  [[nodiscard]] std::uint32_t NextSerialNumber();

  // Records number as written into a logger; 0 on success, else the error code after the message
  // "Database error\n...Please check the next serial number for consistency..." (disabled).
  int MarkSerialUsed(std::uint32_t number);

  // available = false closes the store; nothing reopens it.
  void SetDbAvailable(bool available);

  [[nodiscard]] bool Available() const { return available_; }
  [[nodiscard]] bool IsOpen() const { return store_ != nullptr; }

 private:
  void FailDraw(const DbStatus& status);

  std::unique_ptr<SerialStore> store_;
  bool available_ = false;
};

// OLE Automation date of t: days since 1899-12-30 00:00 UTC, the time of day as the fraction.
[[nodiscard]] double OleAutomationDate(std::chrono::system_clock::time_point t);
[[nodiscard]] double OleAutomationDateNowUtc();

}  // namespace corvax
