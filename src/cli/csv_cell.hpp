#pragma once
// One cell of comma-separated values that a spreadsheet opens as the text it is. Quoted when it
// holds a separator, a quote, a line break or edge blanks (quotes doubled). A text that a
// spreadsheet would take as a formula (starting with '=', '+', '-', '@', a tab or a carriage
// return) gets a leading apostrophe, so "=HYPERLINK(...)" from a file name stays text. Numbers the
// program writes itself go out as they are (CsvNumber).

#include <cstdint>
#include <string>
#include <string_view>

namespace corvax::cli {

[[nodiscard]] inline std::string CsvCell(std::string_view text) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
  cell += text;
  const bool quote = cell.find_first_of(",\"\r\n") != std::string::npos ||
                     (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
  if (!quote) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

[[nodiscard]] inline std::string CsvNumber(std::int64_t value) { return std::to_string(value); }

}  // namespace corvax::cli
