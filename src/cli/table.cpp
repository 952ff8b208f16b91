/*
 * Prints rows as left-aligned columns. Each column is as wide as its widest cell across all rows,
 * and every cell except a row's last is padded to that width plus two spaces. Rows may differ in
 * length.
 */
#include "cli/table.hpp"

#include <algorithm>

namespace corvax::cli {

void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
  std::fflush(out);
}

}  // namespace corvax::cli
