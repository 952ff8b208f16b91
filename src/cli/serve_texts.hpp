#pragma once
// The line dashboard's small texts: filters read from a request, records as JSON, CSV and event
// texts, and the token's cookie. Pure functions, for the server and its tests.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/record_reader.hpp"

namespace corvax::cli::dashboard {

using Json = nlohmann::ordered_json;

// Whether text holds count decimal digits from pos on.
[[nodiscard]] bool Digits(std::string_view text, std::size_t pos, std::size_t count);

// "YYYY-MM-DD", optionally "THH:MM" or "THH:MM:SS" (a blank for the T, a final Z), as the prefix
// of a stored time that it compares with; nothing when malformed.
[[nodiscard]] std::optional<std::string> TimePrefix(std::string text);

// A record id of a request (before_id, Last-Event-ID): decimal digits only.
[[nodiscard]] std::optional<std::int64_t> ParseId(std::string_view text);

// "YYYY-MM-DD" of today (UTC), the prefix of every time stored today.
[[nodiscard]] std::string TodayPrefix();

// An OLE Automation date as the journal writes times.
[[nodiscard]] std::string OleDateText(double ole_date);

// "%08X" of a serial number; empty for none.
[[nodiscard]] std::string SerialText(const std::optional<std::int64_t>& serial);
// "02.14" of a version word.
[[nodiscard]] std::string VersionText(std::int64_t version);

// The journal's keys, in its order, after the row's id.
[[nodiscard]] Json UploadJson(const StoredUpload& u);

// JSON text that never throws on invalid UTF-8 (replaced).
[[nodiscard]] std::string Dump(const Json& j);

// Uploads as CSV with a header line; every text a spreadsheet would run stays text.
[[nodiscard]] std::string UploadsCsv(const std::vector<StoredUpload>& uploads);

// One server-sent event of an upload: id, event name, the record as data.
[[nodiscard]] std::string EventText(const StoredUpload& u);

// Equal texts, in a time that does not depend on where they differ.
[[nodiscard]] bool SameSecret(std::string_view a, std::string_view b);

// What the cookie holds: a digest of the token rather than the token itself.
[[nodiscard]] std::string CookieValue(std::string_view token);

// The value of cookie name in a Cookie header.
[[nodiscard]] std::optional<std::string> CookieFrom(const std::string& header, std::string_view name);

}  // namespace corvax::cli::dashboard
