/*
 * Builds the operator hint for a device open that file permissions refused. PermissionHint first
 * filters the errno through IsPermissionError, then stats the node: when its group lacks read or
 * write it reports owner, group and octal mode and points at the udev rule or a chgrp/chmod;
 * otherwise it names the owning group from DeviceGroup, falling back to dialout. User and group
 * names come from the reentrant lookups and fall back to the numeric id.
 */
#include "link/port_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace corvax {
namespace {

// The group Debian gives serial ports, and the package's udev rule gives FTDI bridges.
constexpr const char* kUsualPortGroup = "dialout";

std::string GroupName(gid_t gid) {
  // A fixed buffer: an entry that does not fit makes the lookup fail, and the number is returned
  // instead.
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->gr_name != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type, so a character device with mode 0600 prints "0600".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool IsPermissionError(int code) { return code == EACCES || code == EPERM; }

std::string DeviceGroup(const std::string& path) {
  struct stat st {};
  // A missing or unreadable node gives an empty name, which PermissionHint replaces with dialout.
  if (::stat(path.c_str(), &st) != 0) return {};
  return GroupName(st.st_gid);
}

std::string PermissionHint(const OpenFailure& failure) {
  if (!IsPermissionError(failure.code)) return {};
  const std::string prefix = "permission denied on " + failure.path + ": ";
  struct stat st {};
  // Both group bits must be set: mode 0640 has group read but not write, so it takes this branch.
  // When stat fails, the group hint below is given.
  if (::stat(failure.path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    // Joining the device's group would not help: the node was made without the udev rule (the
    // kernel's default is root:root 0600).
    return prefix + "the device gives its group no read-write access (" + UserName(st.st_uid) + ":" +
           GroupName(st.st_gid) + ", mode " + ModeText(st.st_mode) +
           "); install the package's udev rule, or on a test bench: chgrp " + kUsualPortGroup + " " + failure.path +
           " && chmod g+rw " + failure.path;
  }
  std::string group = DeviceGroup(failure.path);
  if (group.empty()) group = kUsualPortGroup;
  return prefix + "add your user to group '" + group + "' (then log in again), or install the package's udev rule";
}

}  // namespace corvax
