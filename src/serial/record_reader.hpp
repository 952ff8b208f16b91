#pragma once
// A read-only view of a factory store's upload records and open claims, for the line dashboard.
// It never writes: an SQLite file is opened read-only (it must exist; nothing is created), a
// PostgreSQL session runs every transaction read-only. Every value from outside goes in as a
// bound parameter. Texts of failures never hold the store's password.
//
// Thread rules: one reader is used by one thread at a time (callers serialise); readers of the
// same store are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_database.hpp"

namespace corvax {

// One row of upload_record as stored.
struct StoredUpload {
  std::int64_t id = 0;
  std::string time;  // "2026-12-16T06:01:35.123Z"
  std::string station;
  std::string user;
  std::string tool_version;
  std::string front_end;
  std::string port;
  std::string bridge_serial;
  std::string file;
  std::int64_t file_size = 0;
  std::string sha256;
  std::int64_t version = 0;
  std::int64_t device_code = 0;
  std::string device_id;
  std::optional<std::int64_t> logger_device_code;
  std::optional<std::int64_t> logger_version;
  std::optional<std::int64_t> serial;
  std::string serial_source;
  std::int64_t result = 0;
  std::string last_line;
  std::int64_t duration_ms = 0;
  std::optional<std::string> serial_not_recorded;
  std::optional<std::string> label;  // null in rows (and stores) from before labels
};

// Which records to read. Times compare as the stored text: since is a prefix such as
// "2026-12-16" or "2026-12-16T06:30".
struct UploadQuery {
  std::size_t limit = 100;
  std::optional<std::int64_t> serial;
  std::optional<std::string> station;
  bool failed_only = false;
  std::optional<std::string> since;
  std::optional<std::int64_t> before_id;  // only rows with a smaller id (paging back)
};

enum class YieldBy { Day, Firmware, Station };

struct YieldGroup {
  std::string key;           // the day "YYYY-MM-DD", the firmware's SHA-256 or the station
  std::string file;          // firmware: the file name of its latest job
  std::int64_t version = 0;  // firmware: the image version of its latest job
  std::int64_t jobs = 0;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
};

struct StationSummary {
  std::string station;
  std::string last_time;
  bool last_ok = false;
  std::int64_t jobs_today = 0;
  std::int64_t passed_today = 0;
};

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // Newest first, at most query.limit rows.
  [[nodiscard]] virtual DbStatus Uploads(const UploadQuery& query, std::vector<StoredUpload>& out) = 0;
  // Rows with an id above after_id, oldest first, at most limit of them.
  [[nodiscard]] virtual DbStatus UploadsAfter(std::int64_t after_id, std::size_t limit,
                                              std::vector<StoredUpload>& out) = 0;
  // The highest id of upload_record; 0 when it is empty.
  [[nodiscard]] virtual DbStatus LatestId(std::int64_t& id) = 0;
  // Jobs, passed and failed per group, from since (a time prefix) on; days in order, firmware and
  // stations by the number of jobs.
  [[nodiscard]] virtual DbStatus Yield(YieldBy by, const std::optional<std::string>& since,
                                       std::vector<YieldGroup>& out) = 0;
  // Every station that left a record: its last job and its counts from today_prefix on.
  [[nodiscard]] virtual DbStatus Stations(const std::string& today_prefix, std::vector<StationSummary>& out) = 0;
  [[nodiscard]] virtual DbStatus Claims(std::vector<SerialClaim>& out) = 0;
};

// Opens the store at location (an existing SQLite file, or a "postgresql://" URI) for reading.
// Null with status filled on failure.
[[nodiscard]] std::unique_ptr<RecordReader> OpenRecordReader(const std::string& location, DbStatus& status);

// The "options" a PostgreSQL reader connects with: the URI's own, then the read-only session
// setting and a statement time limit.
[[nodiscard]] std::string PostgresReadOnlyOptions(const std::string& uri);

// "file:" URI of an SQLite path opened read-only, with the characters a URI reserves escaped.
[[nodiscard]] std::string SqliteReadOnlyUri(const std::string& path);

}  // namespace corvax
