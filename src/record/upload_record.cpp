#include "record/upload_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/config.hpp"
#include "common/version.hpp"
#include "record/serial_text.hpp"

namespace corvax {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kJournalSettingMaxChars = 4096;
constexpr const char* kJournalRelative = "corvax_firm/uploads.jsonl";
// Reading the journal: bytes per read, and the longest line taken for a record (far above any
// record; a longer one is a damaged line and is skipped without being held in memory).
constexpr std::size_t kJournalReadChunk = 1U << 16;
constexpr std::size_t kJournalLineMaxBytes = 1U << 20;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

template <typename T>
bool TakeNumber(const Json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<T>();
  return true;
}

std::string TakeText(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ToolVersion() { return std::string(kVersionLabel); }

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  char tail[8] = {};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%1[Z]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis, tail) != 8) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t seconds = ::timegm(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::string FormatUtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  if (::gmtime_r(&tt, &utc) == nullptr) return {};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

std::string FormatVersion(std::uint16_t version) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x.%02x", version >> 8, version & 0xFF);
  return text;
}

std::string FormatSerial(std::uint32_t serial) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(serial));
  return text;
}

std::string RecordToJson(const UploadRecord& r) {
  Json j;
  j["time"] = FormatUtcTime(r.time);
  j["station"] = r.station;
  j["user"] = r.user;
  j["tool_version"] = r.tool_version;
  j["front_end"] = r.front_end;
  j["port"] = r.port;
  j["bridge_serial"] = r.bridge_serial;
  j["file"] = r.file;
  j["file_size"] = r.file_size;
  j["sha256"] = r.sha256;
  j["version"] = FormatVersion(r.version);
  j["version_word"] = r.version;
  j["device_code"] = r.device_code;
  j["device_id"] = r.device_id;
  j["logger_device_code"] = r.logger_device_code ? Json(*r.logger_device_code) : Json(nullptr);
  j["logger_version"] = r.logger_version ? Json(FormatVersion(*r.logger_version)) : Json(nullptr);
  j["logger_version_word"] = r.logger_version ? Json(*r.logger_version) : Json(nullptr);
  j["serial"] = r.serial ? Json(FormatSerial(*r.serial)) : Json(nullptr);
  j["serial_source"] = r.serial_source;
  j["serial_not_recorded"] = r.serial_not_recorded.empty() ? Json(nullptr) : Json(r.serial_not_recorded);
  j["result"] = r.result;
  j["ok"] = r.Succeeded();
  j["last_line"] = r.last_line;
  j["duration_ms"] = r.duration_ms;
  j["label"] = r.label.empty() ? Json(nullptr) : Json(r.label);
  // Identifiers and log lines come from files and devices: never let a stray byte make the
  // line unreadable.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<UploadRecord> RecordFromJson(std::string_view line) {
  const Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  UploadRecord r;
  const auto time = ParseUtcTime(TakeText(j, "time"));
  if (!time || !TakeNumber(j, "result", r.result)) return std::nullopt;
  r.time = *time;
  r.station = TakeText(j, "station");
  r.user = TakeText(j, "user");
  r.tool_version = TakeText(j, "tool_version");
  r.front_end = TakeText(j, "front_end");
  r.port = TakeText(j, "port");
  r.bridge_serial = TakeText(j, "bridge_serial");
  r.file = TakeText(j, "file");
  (void)TakeNumber(j, "file_size", r.file_size);
  r.sha256 = TakeText(j, "sha256");
  (void)TakeNumber(j, "version_word", r.version);
  (void)TakeNumber(j, "device_code", r.device_code);
  r.device_id = TakeText(j, "device_id");
  if (std::uint8_t code = 0; TakeNumber(j, "logger_device_code", code)) r.logger_device_code = code;
  if (std::uint16_t v = 0; TakeNumber(j, "logger_version_word", v)) r.logger_version = v;
  if (const std::string serial = TakeText(j, "serial"); !serial.empty()) {
    r.serial = ParseSerialText(serial);
  }
  r.serial_source = TakeText(j, "serial_source");
  r.serial_not_recorded = TakeText(j, "serial_not_recorded");
  r.last_line = TakeText(j, "last_line");
  (void)TakeNumber(j, "duration_ms", r.duration_ms);
  r.label = TakeText(j, "label");
  return r;
}

bool JournalWriter::Write(const UploadRecord& record, std::string& error) {
  if (path_.empty()) {
    error = "no place for the upload journal (neither XDG_STATE_HOME nor HOME is set)";
    return false;
  }
  const std::filesystem::path path(path_);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      error = "cannot create " + path.parent_path().string() + ": " + ec.message();
      return false;
    }
  }
  // Only a regular file takes records: a FIFO would hold the station until some reader came, a
  // device would swallow them. Looked at before opening too, as opening a terminal or a serial
  // port changes its lines; the descriptor is checked again against a swap in between.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path_ + " is not a regular file";
    return false;
  }
  constexpr int kFlags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool readable = true;  // to look at the last byte; a write-only journal still takes records
  int fd = ::open(path_.c_str(), O_RDWR | kFlags, 0644);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ::open(path_.c_str(), O_WRONLY | kFlags, 0644);
  }
  if (fd < 0) {
    error = errno == ENXIO ? path_ + " is not a regular file" : "cannot open " + path_ + ": " + ErrnoText(errno);
    return false;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path_ + " is not a regular file";
    return false;
  }
  std::string line = RecordToJson(record) + "\n";
  // A record cut short before (a full disk) left the file without its final line feed: this one
  // starts on a line of its own, or reading the journal would lose it with the cut one.
  if (char last = '\n'; readable && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  // One write of the whole line: with O_APPEND, lines from stations sharing the file never
  // interleave. A short write is not continued: another station's line may follow it by now.
  ssize_t written = 0;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  if (written < 0) {
    error = "cannot write " + path_ + ": " + ErrnoText(write_err);
    return false;
  }
  if (static_cast<std::size_t>(written) != line.size()) {
    error = "cannot write " + path_ + ": the disk took only part of the record (" + std::to_string(written) + " of " +
            std::to_string(line.size()) + " bytes)";
    return false;
  }
  if (!closed) {
    error = "cannot write " + path_ + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

std::string JournalPath(const std::string& config_dir) {
  // As the serial-number store: a relative path is taken from the folder of the cx_firm.ini that
  // names it, whatever the current folder.
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  const std::string ini = where.path.empty() ? config_dir + std::string(kMainSettingsFile) : where.path;
  std::string configured = ReadIniString(ini, "records", "journal", "", kJournalSettingMaxChars);
  if (!configured.empty()) return PathBesideSettingsFile(ini, std::move(configured));
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return (std::filesystem::path(state) / kJournalRelative).string();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return (std::filesystem::path(home) / ".local/state" / kJournalRelative).string();
  }
  return {};
}

bool ForEachJournalRecord(const std::string& path, const std::function<bool(UploadRecord&&)>& on_record,
                          std::size_t& unreadable_lines, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + ErrnoText(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::string line;
  bool overlong = false;  // the line so far is longer than any record: counted, not kept
  bool stopped = false;
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (overlong) {
      ++unreadable_lines;
    } else if (!line.empty()) {
      if (auto record = RecordFromJson(line)) {
        stopped = !on_record(std::move(*record));
      } else {
        ++unreadable_lines;
      }
    }
    line.clear();
    overlong = false;
  };
  std::vector<char> buffer(kJournalReadChunk);
  while (!stopped) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!stopped && !chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!overlong && line.size() + part.size() > kJournalLineMaxBytes) {
        overlong = true;
        std::string().swap(line);
      }
      if (!overlong) line.append(part);
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      finish_line();
    }
  }
  if (!stopped && (overlong || !line.empty())) finish_line();
  return true;
}

bool ReadJournal(const std::string& path, JournalContents& out, std::string& error) {
  out = JournalContents{};
  return ForEachJournalRecord(
      path,
      [&out](UploadRecord&& record) {
        out.records.push_back(std::move(record));
        return true;
      },
      out.unreadable_lines, error);
}

}  // namespace corvax
