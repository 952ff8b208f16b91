#pragma once
// The record of one upload job: who ran what on which logger, through which port, with what
// result. The job (job/job.hpp) builds one for every job, successful or not, whichever front end
// runs it, and hands it to an UploadRecordWriter. The local journal (one JSON object per line) is one
// writer; a serial-number store can be another, writing the record in the same transaction as
// the number it records.
//
// Thread: records are plain values. JournalWriter keeps no state between appends and may be used
// from several threads (and several stations) at once: each record is one write() of one whole
// line to a file opened with O_APPEND.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvax {

struct UploadRecord {
  std::chrono::system_clock::time_point time{};  // when the job started
  std::string station;                           // host name
  std::string user;                              // operating-system user running the job
  std::string tool_version;                      // ToolVersion()
  std::string front_end;                         // the program that ran the job ("corvax_cli", "corvax_firm")
  std::string port;             // device path of the serial port or bridge used last; else what was selected
  std::string bridge_serial;    // the bridge's USB serial number when the system knows it
  std::string file;             // firmware path as the front end gave it
  std::uint64_t file_size = 0;  // bytes hashed
  std::string sha256;           // of the file's bytes, 64 lower-case hex digits; empty when unreadable
  std::uint16_t version = 0;    // of the selected image
  std::uint32_t device_code = 0;
  std::string device_id;
  std::optional<std::uint8_t> logger_device_code;  // generation 3: what the logger reported
  std::optional<std::uint16_t> logger_version;     // generation 3: its firmware before (0xFFFF none)
  std::optional<std::uint32_t> serial;             // the number the job wrote (or tried to write)
  std::string serial_source;                       // "database", "manual" or "none"
  // Factory mode: why the number the job wrote could not be recorded in the serial-number store
  // (the record then also goes to the journal a second time, with this set); empty otherwise.
  std::string serial_not_recorded;
  // Factory mode: the label of a recorded number, "printed" or why it was not; empty when no
  // label was due (no printer set, no recorded number).
  std::string label;
  int result = 1;         // the job's result, 0 success
  std::string last_line;  // the job's last log line
  std::int64_t duration_ms = 0;

  [[nodiscard]] bool Succeeded() const { return result == 0; }
};

// The project's version ("2.14").
[[nodiscard]] std::string ToolVersion();

// "2026-12-16T06:01:35.123Z".
[[nodiscard]] std::string FormatUtcTime(std::chrono::system_clock::time_point t);
// FormatUtcTime's text back to a time point; nothing for any other text.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseUtcTime(const std::string& text);
// "%02x.%02x" of the version's bytes, as the job's log writes versions.
[[nodiscard]] std::string FormatVersion(std::uint16_t version);
// "%08X".
[[nodiscard]] std::string FormatSerial(std::uint32_t serial);

// One JSON object, no line break. Bytes that are not valid UTF-8 are replaced, so the line is
// always valid JSON.
[[nodiscard]] std::string RecordToJson(const UploadRecord& record);
// The record in a line written by RecordToJson; nothing for a line that is not one.
[[nodiscard]] std::optional<UploadRecord> RecordFromJson(std::string_view line);

class UploadRecordWriter {
 public:
  virtual ~UploadRecordWriter() = default;
  // Stores the record. False with a reason for the operator in error when it was not stored.
  [[nodiscard]] virtual bool Write(const UploadRecord& record, std::string& error) = 0;
};

// Appends records as JSON Lines to a file, creating it and its folders when missing. Only a
// regular file takes records (a FIFO, a device, a socket or a folder is refused at once); a
// record the disk took only part of is reported, and the next one starts on a new line.
class JournalWriter final : public UploadRecordWriter {
 public:
  // An empty path refuses every record (no place for the journal could be found).
  explicit JournalWriter(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] bool Write(const UploadRecord& record, std::string& error) override;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Where the journal lives: "cx_firm.ini" [records] journal in config_dir when set, otherwise
// $XDG_STATE_HOME/corvax_firm/uploads.jsonl (an absolute XDG_STATE_HOME only), otherwise
// $HOME/.local/state/corvax_firm/uploads.jsonl; empty when none of them is known.
[[nodiscard]] std::string JournalPath(const std::string& config_dir);

// Reads the journal at path line by line and hands each record to on_record in file order, in
// memory that does not grow with the file; on_record returns false to stop. Lines that are not
// records (a cut write, an edit) are counted in unreadable_lines. False with the reason in error
// when the file cannot be read or is not a regular file; a missing file is an empty journal.
[[nodiscard]] bool ForEachJournalRecord(const std::string& path, const std::function<bool(UploadRecord&&)>& on_record,
                                        std::size_t& unreadable_lines, std::string& error);

struct JournalContents {
  std::vector<UploadRecord> records;  // in file order
  std::size_t unreadable_lines = 0;   // non-empty lines that are not records (a torn write, an edit)
};
// Reads the whole journal at path (tests and small tools; history streams). False with the reason in error when the
// file cannot be read; a missing file is an empty journal.
[[nodiscard]] bool ReadJournal(const std::string& path, JournalContents& out, std::string& error);

}  // namespace corvax
