/*
 * Reads the host name and the effective user's login name from the system, each with a fallback.
 */
#include "common/station_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace corvax {

std::string HostName() {
  std::array<char, 256> name{};
  // Passing one byte less keeps the zero-filled last byte as a terminator if the name is cut.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::string OsUserName() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr) return user;
  return std::to_string(::geteuid());
}

}  // namespace corvax
