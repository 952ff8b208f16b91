// Settings-file reader: any bytes as the text of "cx_firm.ini" / "sn.ini". The lookups of the
// program's own keys and of names taken from the input must end, stay within the text, and never
// return a line end inside a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/config.hpp"

namespace {

void Check(std::string_view text, std::string_view section, std::string_view key) {
  const auto value = corvax::FindIniValue(text, section, key);
  if (!value) return;
  if (value->find_first_of("\r\n") != std::string::npos || value->size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, "database", "filename");
  Check(text, "serial", "sn1");
  Check(text, "help", "host");
  // Names from the input itself: its first line split at the first '/'.
  const std::string_view first = text.substr(0, text.find('\n'));
  const auto slash = first.find('/');
  if (slash != std::string_view::npos) Check(text, first.substr(0, slash), first.substr(slash + 1));
  return 0;
}
