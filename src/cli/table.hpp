#pragma once
// Plain-text tables of corvax_cli: columns left-aligned, two spaces apart, the first row a header.

#include <cstdio>
#include <string>
#include <vector>

namespace corvax::cli {

void PrintTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows);

}  // namespace corvax::cli
