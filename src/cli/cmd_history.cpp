// corvax_cli history: the upload records of the local journal (or, with --db, of the factory
// store), filtered, as a table, JSON Lines or CSV.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/csv_cell.hpp"
#include "cli/say.hpp"
#include "common/config.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"
#include "serial/record_reader.hpp"

namespace corvax::cli {
namespace {

constexpr std::size_t kTableTextMax = 48;      // characters of the last log line in the table
constexpr std::size_t kTableWidthRows = 1000;  // rows the table's column widths are taken from
constexpr std::size_t kStorePageRows = 1000;   // rows read from the store at a time

bool Digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

int Number(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::string> SincePrefix(std::string text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  const bool date = Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) && text[7] == '-' && Digits(text, 8, 2);
  if (!date) return std::nullopt;
  const int year = Number(text, 0, 4);
  const int month = Number(text, 5, 2);
  const int day = Number(text, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (text.size() == 10) return text;
  const bool minutes =
      text.size() >= 16 && text[10] == 'T' && Digits(text, 11, 2) && text[13] == ':' && Digits(text, 14, 2);
  if (!minutes || Number(text, 11, 2) > 23 || Number(text, 14, 2) > 59) return std::nullopt;
  if (text.size() == 16) return text;
  if (text.size() == 19 && text[16] == ':' && Digits(text, 17, 2) && Number(text, 17, 2) <= 59) return text;
  return std::nullopt;
}

namespace {

std::string ResultText(const UploadRecord& r) {
  return r.Succeeded() ? "success" : "failed (" + std::to_string(r.result) + ")";
}

std::string OptionalText(const std::optional<std::uint8_t>& v) { return v ? std::to_string(*v) : std::string(); }

constexpr const char* kCsvHeader =
    "time,station,user,tool_version,front_end,port,bridge_serial,file,file_size,sha256,version,device_code,"
    "device_id,logger_device_code,logger_version,serial,serial_source,result,last_line,duration_ms\n";

void PrintCsvLine(const UploadRecord& r) {
  const std::string fields[] = {FormatUtcTime(r.time),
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
  // Numbers the program formats itself go out as they are (a negative result stays a number);
  // every text that came from a station or a file name is a cell a spreadsheet takes as text.
  constexpr std::size_t kNumberFields[] = {8, 11, 17, 19};
  std::string line;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += ',';
    const bool number = std::find(std::begin(kNumberFields), std::end(kNumberFields), i) != std::end(kNumberFields);
    line += number ? fields[i] : CsvCell(fields[i]);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Control characters would break the table's lines.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

std::vector<std::string> TableRow(const UploadRecord& r) {
  std::string time = FormatUtcTime(r.time).substr(0, 19);
  if (time.size() > 10) time[10] = ' ';
  std::string last = r.last_line.substr(0, kTableTextMax);
  return {time,
          Printable(r.station),
          Printable(r.port),
          Printable(r.file),
          FormatVersion(r.version),
          r.serial ? FormatSerial(*r.serial) : "-",
          ResultText(r),
          Printable(last)};
}

// The table, printed as the journal is read: the column widths come from the first rows (up to
// kTableWidthRows, all of them in a short journal), held until then; later rows are printed at
// once in those columns, a longer value pushing the rest of its row to the right.
class StreamingTable {
 public:
  StreamingTable() {
    held_.push_back({"time (UTC)", "station", "port", "file", "version", "serial", "result", "last line"});
  }
  void Add(std::vector<std::string> row) {
    if (held_.empty()) {
      Print(row);
      return;
    }
    held_.push_back(std::move(row));
    if (held_.size() > kTableWidthRows) Release();
  }
  void Finish() { Release(); }
  // Nothing printed or held but the header.
  [[nodiscard]] bool Empty() const { return held_.size() == 1; }

 private:
  void Release() {
    for (const auto& row : held_) {
      if (width_.size() < row.size()) width_.resize(row.size(), 0);
      for (std::size_t c = 0; c < row.size(); ++c) width_[c] = std::max(width_[c], row[c].size());
    }
    for (const auto& row : held_) Print(row);
    held_.clear();
    held_.shrink_to_fit();
  }
  void Print(const std::vector<std::string>& row) const {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      const std::size_t width = c < width_.size() ? width_[c] : 0;
      if (c + 1 < row.size()) line.append(width > row[c].size() ? width - row[c].size() + 2 : 2, ' ');
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

  std::vector<std::vector<std::string>> held_;
  std::vector<std::size_t> width_;
};

}  // namespace

std::optional<UploadRecord> StoredRecord(StoredUpload&& u) {
  const auto time = ParseUtcTime(u.time);
  if (!time) return std::nullopt;
  UploadRecord r;
  r.time = *time;
  r.station = std::move(u.station);
  r.user = std::move(u.user);
  r.tool_version = std::move(u.tool_version);
  r.front_end = std::move(u.front_end);
  r.port = std::move(u.port);
  r.bridge_serial = std::move(u.bridge_serial);
  r.file = std::move(u.file);
  r.file_size = static_cast<std::uint64_t>(u.file_size);
  r.sha256 = std::move(u.sha256);
  r.version = static_cast<std::uint16_t>(u.version);
  r.device_code = static_cast<std::uint32_t>(u.device_code);
  r.device_id = std::move(u.device_id);
  if (u.logger_device_code) r.logger_device_code = static_cast<std::uint8_t>(*u.logger_device_code);
  if (u.logger_version) r.logger_version = static_cast<std::uint16_t>(*u.logger_version);
  if (u.serial) r.serial = static_cast<std::uint32_t>(*u.serial);
  r.serial_source = std::move(u.serial_source);
  r.serial_not_recorded = u.serial_not_recorded.value_or(std::string());
  r.result = static_cast<int>(u.result);
  r.last_line = std::move(u.last_line);
  r.duration_ms = u.duration_ms;
  r.label = u.label.value_or(std::string());
  return r;
}

namespace {

// Every upload record of the store at location, oldest first, a page at a time; unreadable
// counts rows whose time cannot be read. False with the reason in error when the store cannot be
// opened or read.
bool ForEachStoreRecord(const std::string& location, const std::function<bool(UploadRecord&&)>& on_record,
                        std::size_t& unreadable, std::string& error) {
  DbStatus status;
  const std::unique_ptr<RecordReader> reader = OpenRecordReader(location, status);
  if (!reader) {
    error = "cannot open the store: " + status.description;
    return false;
  }
  std::int64_t after = 0;
  for (;;) {
    std::vector<StoredUpload> page;
    status = reader->UploadsAfter(after, kStorePageRows, page);
    if (!status.ok()) {
      error = "cannot read the store: " + status.description;
      return false;
    }
    // Until a page comes back empty: the reader may hand out fewer rows than asked for.
    if (page.empty()) return true;
    for (StoredUpload& u : page) {
      after = std::max(after, u.id);
      std::optional<UploadRecord> r = StoredRecord(std::move(u));
      if (!r) {
        ++unreadable;
      } else if (!on_record(std::move(*r))) {
        return true;
      }
    }
  }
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

  // The journal, or the store: --db's value, or cx_firm.ini's when it was given none.
  std::string path;
  if (options.db) {
    path = *options.db;
    if (path.empty()) {
      const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
      if (!setting.problem.empty()) return Refuse(kExitRefused, setting.problem);
      path = setting.location;
    }
    if (path.empty())
      return Refuse(kExitRefused, "no store: give --db a value or set [database] filename in cx_firm.ini");
  } else {
    path = JournalPath(ConfigDir());
    if (path.empty()) return Refuse(kExitFailed, kNoJournalPlace);
  }

  // Record by record as the journal is read: nothing held grows with the journal.
  StreamingTable table;
  bool csv_header = false;
  auto show = [&](UploadRecord&& r) {
    if (serial && r.serial != serial) return true;
    if (since && FormatUtcTime(r.time) < *since) return true;
    if (options.failed && r.Succeeded()) return true;
    if (options.csv && !csv_header) {
      std::fputs(kCsvHeader, stdout);
      csv_header = true;
    }
    if (options.json) {
      std::string line = RecordToJson(r);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    } else if (options.csv) {
      PrintCsvLine(r);
    } else {
      table.Add(TableRow(r));
    }
    return true;
  };
  std::size_t unreadable = 0;
  std::string error;
  const bool read = options.db ? ForEachStoreRecord(path, show, unreadable, error)
                               : ForEachJournalRecord(path, show, unreadable, error);
  // A journal that cannot be read at all prints nothing but the reason; one that fails midway
  // keeps what was shown before it.
  if (!options.json && !options.csv && (read || !table.Empty())) table.Finish();
  if (options.csv && !csv_header && read) std::fputs(kCsvHeader, stdout);
  std::fflush(stdout);
  if (!read) return Refuse(kExitFailed, error);
  if (unreadable > 0) {
    // The store's location may hold a password: it is not repeated.
    Warn(options.db ? std::to_string(unreadable) + " row(s) of the store have an unreadable time and were skipped"
                    : path + ": " + std::to_string(unreadable) + " line(s) are not upload records and were skipped");
  }
  return kExitOk;
}

}  // namespace corvax::cli
