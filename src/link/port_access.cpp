#include "link/port_access.hpp"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace corvax {
namespace {

// The group Debian gives serial ports, and the package's udev rule gives FTDI bridges.
constexpr const char* kUsualPortGroup = "dialout";

}  // namespace

bool IsPermissionError(int code) { return code == EACCES || code == EPERM; }

std::string DeviceGroup(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr) {
    return found->gr_name;
  }
  return std::to_string(st.st_gid);
}

std::string PermissionHint(const OpenFailure& failure) {
  if (!IsPermissionError(failure.code)) return {};
  std::string group = DeviceGroup(failure.path);
  if (group.empty()) group = kUsualPortGroup;
  return "permission denied on " + failure.path + ": add your user to group '" + group +
         "' (then log in again), or install the package's udev rule";
}

}  // namespace corvax
