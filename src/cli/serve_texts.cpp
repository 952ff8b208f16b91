// The line dashboard's small texts (see serve_texts.hpp).
#include "cli/serve_texts.hpp"

#include <charconv>
#include <ctime>
#include <span>

#include "cli/csv_cell.hpp"
#include "common/sha256.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"

namespace corvax::cli::dashboard {

// Checks each of the count characters from pos. It returns false when that range runs past the
// end, so callers can test fixed positions of a short text without checking its size first.
bool Digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "YYYY-MM-DD", optionally "THH:MM" or "THH:MM:SS" (a blank for the T, a final Z), as the prefix
// of a stored time that it compares with; nothing when malformed.
std::optional<std::string> TimePrefix(std::string text) {
  // A final Z is dropped and a blank at position 10 becomes a T, so "YYYY-MM-DD HH:MMZ" turns into
  // "YYYY-MM-DDTHH:MM". Only lengths 10, 16 and 19 can pass, and a non-digit where a digit belongs
  // gives nothing.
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

// Only a whole text of decimal digits passes. from_chars stops at the first other character, so
// "12a" leaves end short of the text and fails. An empty text or a value too large for int64 sets
// ec, and a leading minus parses but is then rejected by value < 0.
std::optional<std::int64_t> ParseId(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string TodayPrefix() {
  // gmtime_r gives the calendar date in UTC rather than the local zone. The ten characters and
  // their terminator fit in the 16-byte buffer.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 16> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d", &tm);
  return buf.data();
}

std::string OleDateText(double ole_date) {
  constexpr double kUnixEpochOleDays = 25569.0;
  constexpr double kMsPerDay = 86400000.0;
  // OLE dates count days, with fractions, from a base 25569 days before the Unix epoch. For
  // example, 25569.5 gives 0.5 days, which is 43200000 ms, twelve hours after the epoch. Adding
  // 0.5 rounds a positive product to the nearest millisecond instead of cutting it off.
  const auto ms = static_cast<std::int64_t>((ole_date - kUnixEpochOleDays) * kMsPerDay + 0.5);
  return FormatUtcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string SerialText(const std::optional<std::int64_t>& serial) {
  return serial ? FormatSerial(static_cast<std::uint32_t>(*serial)) : std::string();
}

std::string VersionText(std::int64_t version) { return FormatVersion(static_cast<std::uint16_t>(version)); }

// The journal's keys, in its order, after the row's id.
Json UploadJson(const StoredUpload& u) {
  // Json is ordered_json, so the keys come out in insertion order. Absent optionals become JSON
  // null, the versions appear both as text and as the raw word, and ok is true only when result is
  // 0.
  Json j;
  j["id"] = u.id;
  j["time"] = u.time;
  j["station"] = u.station;
  j["user"] = u.user;
  j["tool_version"] = u.tool_version;
  j["front_end"] = u.front_end;
  j["port"] = u.port;
  j["bridge_serial"] = u.bridge_serial;
  j["file"] = u.file;
  j["file_size"] = u.file_size;
  j["sha256"] = u.sha256;
  j["version"] = VersionText(u.version);
  j["version_word"] = u.version;
  j["device_code"] = u.device_code;
  j["device_id"] = u.device_id;
  j["logger_device_code"] = u.logger_device_code ? Json(*u.logger_device_code) : Json(nullptr);
  j["logger_version"] = u.logger_version ? Json(VersionText(*u.logger_version)) : Json(nullptr);
  j["logger_version_word"] = u.logger_version ? Json(*u.logger_version) : Json(nullptr);
  j["serial"] = u.serial ? Json(SerialText(u.serial)) : Json(nullptr);
  j["serial_source"] = u.serial_source;
  j["serial_not_recorded"] = u.serial_not_recorded ? Json(*u.serial_not_recorded) : Json(nullptr);
  j["result"] = u.result;
  j["ok"] = u.result == 0;
  j["last_line"] = u.last_line;
  j["duration_ms"] = u.duration_ms;
  j["label"] = u.label ? Json(*u.label) : Json(nullptr);
  return j;
}

// With no indentation the text stays on one line, which EventText relies on. Non-ASCII characters
// are left unescaped, and invalid UTF-8 is replaced instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string UploadsCsv(const std::vector<StoredUpload>& uploads) {
  // The header's 24 names match the cells array below one to one, so reordering only one of them
  // shifts every column. Each row ends in CRLF.
  std::string out =
      "id,time,station,user,tool_version,front_end,port,bridge_serial,file,file_size,sha256,version,device_code,"
      "device_id,logger_device_code,logger_version,serial,serial_source,result,ok,last_line,duration_ms,"
      "serial_not_recorded,label\r\n";
  // An absent number becomes an empty cell, as absent texts do through value_or below.
  const auto optional = [](const std::optional<std::int64_t>& v) { return v ? CsvNumber(*v) : std::string(); };
  for (const StoredUpload& u : uploads) {
    const std::string cells[] = {CsvNumber(u.id),
                                 CsvCell(u.time),
                                 CsvCell(u.station),
                                 CsvCell(u.user),
                                 CsvCell(u.tool_version),
                                 CsvCell(u.front_end),
                                 CsvCell(u.port),
                                 CsvCell(u.bridge_serial),
                                 CsvCell(u.file),
                                 CsvNumber(u.file_size),
                                 CsvCell(u.sha256),
                                 CsvCell(VersionText(u.version)),
                                 CsvNumber(u.device_code),
                                 CsvCell(u.device_id),
                                 optional(u.logger_device_code),
                                 u.logger_version ? CsvCell(VersionText(*u.logger_version)) : std::string(),
                                 CsvCell(SerialText(u.serial)),
                                 CsvCell(u.serial_source),
                                 CsvNumber(u.result),
                                 u.result == 0 ? "true" : "false",
                                 CsvCell(u.last_line),
                                 CsvNumber(u.duration_ms),
                                 CsvCell(u.serial_not_recorded.value_or("")),
                                 CsvCell(u.label.value_or(""))};
    bool first = true;
    for (const std::string& cell : cells) {
      if (!first) out += ',';
      out += cell;
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

std::string EventText(const StoredUpload& u) {
  // The id line lets a reconnecting client send the id back as Last-Event-ID, data carries the
  // one-line JSON, and the blank line ends the event.
  return "id: " + std::to_string(u.id) + "\nevent: upload\ndata: " + Dump(UploadJson(u)) + "\n\n";
}

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // Hashing both texts first means the loop always compares two digests of fixed size, whatever
  // the input lengths. OR-ing every byte's XOR never stops early at the first difference.
  const auto digest = [](std::string_view text) {
    return Sha256Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const Sha256Digest da = digest(a);
  const Sha256Digest db = digest(b);
  unsigned diff = 0;
  for (std::size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned>(da[i] ^ db[i]);
  return diff == 0;
}

// What the cookie holds: a digest of the token rather than the token itself.
std::string CookieValue(std::string_view token) {
  // The fixed prefix ties the digest to this cookie. Each digest byte becomes two lowercase hex
  // characters, high nibble first.
  const std::string salted = "corvax-dashboard-cookie:" + std::string(token);
  const Sha256Digest d = Sha256Of(std::span(reinterpret_cast<const std::uint8_t*>(salted.data()), salted.size()));
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::optional<std::string> CookieFrom(const std::string& header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    // Pairs are split at each ';' and lose only their leading blanks. The first pair whose text
    // before '=' equals name exactly wins, so for name sid the pair sid2=x is skipped and "sid="
    // gives an empty value.
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace corvax::cli::dashboard
