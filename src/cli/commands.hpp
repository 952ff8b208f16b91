#pragma once
// The commands of corvax_cli. Each returns the process exit status: 0 success, 1 the job failed,
// 2 a refused file or bad arguments.

#include <optional>
#include <string>
#include <vector>

#include "link/system_links.hpp"
#include "record/upload_record.hpp"
#include "serial/record_reader.hpp"

namespace corvax {
class SerialSource;
}

namespace corvax::cli {

struct InfoOptions {
  std::string path;
  bool json = false;
};

struct DumpOptions {
  std::string path;
  std::optional<std::string> serial;
  std::string out;
};

struct UploadOptions {
  std::string path;
  std::optional<std::string> serial;
  bool master = false;
  std::string port{kAutoSelection};
  // Every --port given; more than one only with gang.
  std::vector<std::string> ports;
  bool json = false;  // JSON Lines events on standard output instead of the log
  bool gang = false;  // every listed (or found) bridge at once, one job each
};

struct HistoryOptions {
  std::optional<std::string> serial;  // only records of this number (hexadecimal)
  std::optional<std::string> since;   // only records from this UTC date/time on
  bool failed = false;                // only failed jobs
  bool json = false;                  // the records as JSON Lines
  bool csv = false;                   // comma-separated values with a header
  // The factory store (SQLite file or postgresql:// URI) instead of the journal; "" for the one
  // cx_firm.ini names.
  std::optional<std::string> db;
};

struct ServeOptions {
  std::string listen{"127.0.0.1:8470"};   // HOST:PORT
  std::optional<std::string> db;          // the store instead of cx_firm.ini's
  std::optional<std::string> token_file;  // a file holding the token every request needs
};

struct SerialsOptions {
  std::optional<std::string> release;  // a claimed number to release (hexadecimal)
};

struct ApproveOptions {
  std::optional<std::string> path;    // an image to approve
  std::optional<std::string> note;    // said with the approval
  bool list = false;                  // the approved images
  bool json = false;                  // the list as JSON Lines
  std::optional<std::string> revoke;  // the SHA-256 of an image to take off the list
};

struct AuditOptions {
  std::optional<std::string> since;  // only rows from this UTC date/time on
  bool json = false;                 // the rows as JSON Lines
};

struct LabelOptions {
  std::string serial;  // the number whose label is printed again (hexadecimal)
};

// "YYYY-MM-DD", optionally followed by "THH:MM" or "THH:MM:SS" (a blank instead of T, a final Z),
// as the prefix of FormatUtcTime's text that it compares with; nothing when malformed or when no
// such moment exists (month 13, 30 February, 25:61).
std::optional<std::string> SincePrefix(std::string text);

// A stored row as the record the journal would hold; nothing when its time is not one the
// stations write.
std::optional<UploadRecord> StoredRecord(StoredUpload&& u);

// Chooses the number of an upload as the window does at start (typed with --serial, the database
// in factory mode, else the "sn.ini" preset or none) and checks a Manual number as its Start
// button does: 0, or exit status 2 after the message.
int ChooseSerial(SerialSource& serial, const UploadOptions& options);

int RunInfo(const InfoOptions& options);
int RunDump(const DumpOptions& options);
int RunUpload(const UploadOptions& options);
int RunSerials(const SerialsOptions& options);
int RunHistory(const HistoryOptions& options);
int RunServe(const ServeOptions& options);
int RunApprove(const ApproveOptions& options);
int RunAudit(const AuditOptions& options);
int RunLabel(const LabelOptions& options);

}  // namespace corvax::cli
