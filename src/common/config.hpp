#pragma once
// The program's two settings files, "cx_firm.ini" and "sn.ini", read once at start, never written.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvax {

// Folder searched for the settings files: CORVAX_CONFIG_DIR when set, otherwise the directory of
// the running executable (/proc/self/exe). Always ends in '/'.
std::string ConfigDir();

// The value of [section] key in the INI file at path (section and key names case-insensitive),
// cut to at most max_chars characters; fallback when the file, the section or the key is missing
// or the file cannot be parsed.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t max_chars);

}  // namespace corvax
