#pragma once
// A program's output as lines: split at '\n', a CR before it dropped, no empty line after the last
// '\n'.

#include <string>
#include <string_view>
#include <vector>

namespace corvax::test {

[[nodiscard]] inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace corvax::test
