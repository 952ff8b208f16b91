/*
 * Handles port-name lists for the selector and the USB bridge index. ParsePortList walks a
 * colon-separated text entry by entry and keeps the first occurrence of each path; PortListFromEnv
 * tells an unset variable (nullopt) from a set but empty one (empty list). SortedDistinct orders
 * names with NaturalLess, which compares digit runs by numeric value, then removes repeats and
 * truncates.
 */
#include "link/port_list.hpp"

#include <algorithm>
#include <cstdlib>

namespace corvax {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> ParsePortList(std::string_view text) {
  std::vector<std::string> ports;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    // With no colon left, substr(0, npos) takes the whole rest of the text.
    const std::string_view entry = text.substr(0, colon);
    // Each entry is checked against all kept ones, so "a::a:b" gives {a, b}.
    if (!entry.empty() && std::find(ports.begin(), ports.end(), entry) == ports.end()) {
      ports.emplace_back(entry);
    }
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return ports;
}

std::optional<std::vector<std::string>> PortListFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return ParsePortList(value);
}

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Compare the numbers without converting them: drop leading zeros, then longer is larger.
      std::size_t si = i;
      std::size_t sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      const std::string_view na = a.substr(si, ei - si);
      const std::string_view nb = b.substr(sj, ej - sj);
      // For /dev/ttyS2 against /dev/ttyS10 the runs are "2" and "10"; one digit against two, so
      // true.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal values with different zero padding: the shorter spelling first, for a total order.
      if (ei - i != ej - j) return ei - i < ej - j;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // Once one side is used up, the side with fewer characters left is less, so a prefix sorts
  // first; equal remainders give false, keeping the order strict.
  return a.size() - i < b.size() - j;
}

std::vector<std::string> SortedDistinct(std::vector<std::string> names, std::size_t max_count) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  // std::unique drops only adjacent equal names; this works because NaturalLess treats two names
  // as equivalent only when they are identical, so sorting puts repeats side by side.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Keeps the first max_count names in natural order.
  if (names.size() > max_count) names.resize(max_count);
  return names;
}

}  // namespace corvax
