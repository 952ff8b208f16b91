#pragma once
// Why a device could not be opened, kept by the links for the jobs' operator lines. The usual
// first-day fault is a port the user may not open (not in the device's group); the hint names the
// group that owns the device and the fix, or, when that group has no access to the device either,
// says so and points at the udev rule.

#include <string>

namespace corvax {

// The failed open of a device: errno and the device's path. code 0: nothing failed.
struct OpenFailure {
  int code = 0;
  std::string path;
};

// True for the refusals of the file permissions (EACCES, EPERM).
[[nodiscard]] bool IsPermissionError(int code);

// Name of the group that owns the file at path (following links), its number when the group has
// no name, empty when the file cannot be looked at.
[[nodiscard]] std::string DeviceGroup(const std::string& path);

// For a permission failure: "permission denied on PATH: add your user to group 'GROUP' (then log
// in again), or install the package's udev rule", with the device's group ("dialout" when it
// cannot be told), as long as that group may read and write the device. When it may not (a node
// the kernel made without udev: root:root 0600), no group would help: "permission denied on PATH:
// the device gives its group no read-write access (OWNER:GROUP, mode 0600); install the package's
// udev rule, or on a test bench: chgrp dialout PATH && chmod g+rw PATH". Empty for every other
// failure.
[[nodiscard]] std::string PermissionHint(const OpenFailure& failure);

}  // namespace corvax
