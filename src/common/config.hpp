#pragma once
// The program's two settings files, "cx_firm.ini" and "sn.ini": where they are looked up and how
// they are read. Read once at start, never written.
//
// Lookup, per file: the folder in CORVAX_CONFIG_DIR when that is set (one that does not exist, is
// not a folder or may not be searched is an error); otherwise the first of the executable's
// folder, $XDG_CONFIG_HOME/corvax_firm (~/.config/corvax_firm when unset) and /etc/corvax_firm
// that holds the file (a folder there that may not be searched is an error too: it could hold it).
//
// File format (the INI reading of the stations' original platform): lines end in LF, CR LF or a
// lone CR; blanks before and after names and values do not count; "[name]" starts a section; a
// line whose first non-blank character is ';' is a comment (elsewhere ';' is part of the value);
// "key=value" sets a key; section and key names are compared without regard to case; the first
// section of a name and the first of its keys of a name win; a value enclosed in a pair of double
// or single quotes loses them; other lines are ignored. Only regular files are read, at most
// kMaxSettingsFileBytes of them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvax {

inline constexpr const char* kConfigDirEnv = "CORVAX_CONFIG_DIR";
inline constexpr std::string_view kMainSettingsFile = "cx_firm.ini";
inline constexpr std::string_view kPresetSettingsFile = "sn.ini";
// The system-wide settings folder of an installed program.
inline constexpr std::string_view kSystemConfigDir = "/etc/corvax_firm/";
// A settings file is a few lines; anything larger is refused rather than read.
inline constexpr std::size_t kMaxSettingsFileBytes = 1U << 20;

// The value of [section] key in INI text, nullopt when the section or key is missing. Pure.
[[nodiscard]] std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                                      std::string_view key);

// What the process's surroundings say about the settings folders. Tests build their own.
struct SettingsEnvironment {
  std::optional<std::string> config_dir_env;   // CORVAX_CONFIG_DIR, when set and not empty
  std::string exe_dir;                         // folder of the running executable
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME, when set and not empty
  std::optional<std::string> home;             // HOME, when set and not empty
  std::string system_dir = std::string(kSystemConfigDir);
};

// The running process's: environment variables and /proc/self/exe.
[[nodiscard]] SettingsEnvironment ProcessSettingsEnvironment();

// Folders searched, in order, each ending in '/'. With CORVAX_CONFIG_DIR set, that one only.
[[nodiscard]] std::vector<std::string> SettingsFolders(const SettingsEnvironment& env);

// Where a settings file is: path is the file to read (empty when there is none); problem is empty
// when path exists, else an operator text that names the path or paths looked at. absent: the
// folders could be searched and the file is in none of them (no fault where a file is optional),
// as opposed to a CORVAX_CONFIG_DIR that does not exist, is not a folder or may not be searched.
struct SettingsLocation {
  std::string path;
  std::string problem;
  bool absent = false;
};
[[nodiscard]] SettingsLocation FindSettingsFile(std::string_view name, const SettingsEnvironment& env);
[[nodiscard]] SettingsLocation FindSettingsFile(std::string_view name);

// The outcome of reading one value: problem is empty when the file was read (the key may still
// be missing: value nullopt), else an operator text naming the file (not a regular file,
// unreadable, too large, missing).
struct IniRead {
  std::optional<std::string> value;
  std::string problem;
};
[[nodiscard]] IniRead ReadIniValue(const std::string& path, std::string_view section, std::string_view key);

// Folder that callers hand to the settings readers: "" (the lookup above). Kept so the front ends
// ask one place.
[[nodiscard]] std::string ConfigDir();

// The settings file name in config_dir: config_dir + name when config_dir is given (a folder
// ending in '/'), else the lookup's result.
[[nodiscard]] SettingsLocation SettingsFileIn(const std::string& config_dir, std::string_view name);

// The value of [section] key, cut to at most max_chars characters; fallback when the file, the
// section or the key is missing or the file cannot be read. A path without '/' is a settings
// file name looked up as above. A CORVAX_CONFIG_DIR folder that cannot be used, a folder that
// may not be searched and a file that exists but cannot be read are reported through
// ShowMessage, once per text and process.
[[nodiscard]] std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                                        std::string_view fallback, std::size_t max_chars);

// A path named in the settings file settings_file: a relative one is taken from the folder of
// that file; absolute paths, empty values and URIs ("scheme://...") stay as written.
[[nodiscard]] std::string PathBesideSettingsFile(const std::string& settings_file, std::string value);

// The folder (ending in '/') of the "cx_firm.ini" the lookup finds; "" when there is none.
[[nodiscard]] std::string MainSettingsFolder();

// The serial-number store named by "cx_firm.ini" [database] filename, cut to max_chars. A
// relative file path is taken relative to the folder of the cx_firm.ini that names it; URIs
// ("scheme://...") and absolute paths stay as written. problem is empty when a location was
// found, else an operator text naming the settings file (or folder) it concerns.
struct DatabaseSetting {
  std::string location;
  std::string problem;
};
// The longest store location read from the settings file.
inline constexpr std::size_t kDatabaseNameMaxChars = 499;
[[nodiscard]] DatabaseSetting ReadDatabaseSetting(const std::string& config_dir,
                                                  std::size_t max_chars = kDatabaseNameMaxChars);

}  // namespace corvax
