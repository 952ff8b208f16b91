// corvax_cli history: the upload records of the local journal, filtered, as a table, JSON Lines or
// CSV.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "cli/table.hpp"
#include "common/config.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"

namespace corvax::cli {
namespace {

constexpr std::size_t kTableTextMax = 48;  // characters of the last log line in the table

bool Digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// "YYYY-MM-DD", optionally followed by "THH:MM" or "THH:MM:SS" (a blank instead of T, a final Z),
// as the prefix of FormatUtcTime's text that it compares with; nothing when malformed.
std::optional<std::string> SincePrefix(std::string text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  const bool date = Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) && text[7] == '-' && Digits(text, 8, 2);
  if (!date) return std::nullopt;
  if (text.size() == 10) return text;
  const bool minutes =
      text.size() >= 16 && text[10] == 'T' && Digits(text, 11, 2) && text[13] == ':' && Digits(text, 14, 2);
  if (minutes && text.size() == 16) return text;
  if (minutes && text.size() == 19 && text[16] == ':' && Digits(text, 17, 2)) return text;
  return std::nullopt;
}

std::string ResultText(const UploadRecord& r) {
  return r.Succeeded() ? "success" : "failed (" + std::to_string(r.result) + ")";
}

std::string OptionalText(const std::optional<std::uint8_t>& v) { return v ? std::to_string(*v) : std::string(); }

// A CSV field: quoted when it holds a separator, a quote, a line break or edge blanks; quotes doubled.
std::string CsvField(const std::string& text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void PrintCsv(const std::vector<UploadRecord>& records) {
  std::printf("time,station,user,tool_version,front_end,port,bridge_serial,file,file_size,sha256,version,device_code,"
              "device_id,logger_device_code,logger_version,serial,serial_source,result,last_line,duration_ms\n");
  for (const UploadRecord& r : records) {
    const std::vector<std::string> fields{FormatUtcTime(r.time),
                                          r.station,
                                          r.user,
                                          r.tool_version,
                                          r.front_end,
                                          r.port,
                                          r.bridge_serial,
                                          r.file,
                                          std::to_string(r.file_size),
                                          r.sha256,
                                          FormatVersion(r.version),
                                          std::to_string(r.device_code),
                                          r.device_id,
                                          OptionalText(r.logger_device_code),
                                          r.logger_version ? FormatVersion(*r.logger_version) : std::string(),
                                          r.serial ? FormatSerial(*r.serial) : std::string(),
                                          r.serial_source,
                                          std::to_string(r.result),
                                          r.last_line,
                                          std::to_string(r.duration_ms)};
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ',';
      line += CsvField(fields[i]);
    }
    std::printf("%s\n", line.c_str());
  }
}

// Control characters would break the table's lines.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

void PrintRecords(const std::vector<UploadRecord>& records) {
  std::vector<std::vector<std::string>> rows{
      {"time (UTC)", "station", "port", "file", "version", "serial", "result", "last line"}};
  for (const UploadRecord& r : records) {
    std::string time = FormatUtcTime(r.time).substr(0, 19);
    if (time.size() > 10) time[10] = ' ';
    std::string last = r.last_line.substr(0, kTableTextMax);
    rows.push_back({time, Printable(r.station), Printable(r.port), Printable(r.file), FormatVersion(r.version),
                    r.serial ? FormatSerial(*r.serial) : "-", ResultText(r), Printable(last)});
  }
  PrintTable(stdout, rows);
}

}  // namespace

int RunHistory(const HistoryOptions& options) {
  std::optional<std::uint32_t> serial;
  if (options.serial) {
    serial = ParseSerialText(*options.serial);
    if (!serial) return Refuse(kExitRefused, std::string(kNotASerial) + *options.serial);
  }
  std::optional<std::string> since;
  if (options.since) {
    since = SincePrefix(*options.since);
    if (!since) return Refuse(kExitRefused, std::string(kNotADate) + *options.since);
  }

  const std::string path = JournalPath(ConfigDir());
  if (path.empty()) return Refuse(kExitFailed, kNoJournalPlace);
  JournalContents journal;
  std::string error;
  if (!ReadJournal(path, journal, error)) return Refuse(kExitFailed, error);
  if (journal.unreadable_lines > 0) {
    Warn(path + ": " + std::to_string(journal.unreadable_lines) + " line(s) are not upload records and were skipped");
  }

  std::vector<UploadRecord> shown;
  for (UploadRecord& r : journal.records) {
    if (serial && r.serial != serial) continue;
    if (since && FormatUtcTime(r.time) < *since) continue;
    if (options.failed && r.Succeeded()) continue;
    shown.push_back(std::move(r));
  }

  if (options.json) {
    for (const UploadRecord& r : shown) std::printf("%s\n", RecordToJson(r).c_str());
  } else if (options.csv) {
    PrintCsv(shown);
  } else {
    PrintRecords(shown);
  }
  return kExitOk;
}

}  // namespace corvax::cli
