#include "common/config.hpp"

#include <INIReader.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace corvax {

std::string ConfigDir() {
  std::string dir;
  if (const char* env = std::getenv("CORVAX_CONFIG_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) {
      dir.assign(buf.data(), static_cast<std::size_t>(n));
      const auto slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    }
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t max_chars) {
  const INIReader reader(path);
  std::string value(fallback);
  // A line that cannot be parsed is skipped, as the platform's own profile reading does; only a
  // file that cannot be read at all (-1) or read into memory (-2) gives the fallback.
  if (reader.ParseError() >= 0) {
    value = reader.Get(std::string(section), std::string(key), std::string(fallback));
  }
  if (value.size() > max_chars) value.resize(max_chars);
  return value;
}

}  // namespace corvax
