#pragma once
// The commands of corvax_cli. Each returns the process exit status: 0 success, 1 the job failed,
// 2 a refused file or bad arguments.

#include <optional>
#include <string>
#include <vector>

#include "link/system_links.hpp"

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

}  // namespace corvax::cli
