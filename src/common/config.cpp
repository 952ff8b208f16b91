/*
 * Turns the process environment into an ordered list of folders and finds a settings file in the
 * first folder that holds it. It then reads that file, regular files only and size-capped, and
 * parses the INI text for one key. FindIniValue is the pure parser and ReadIniValue adds the file
 * access. ReadIniString and ReadDatabaseSetting join lookup and reading and decide which problems
 * reach the operator, with one mutex-guarded set of texts keeping a shared problem from being
 * shown twice.
 */
#include "common/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "common/message.hpp"

namespace corvax {
namespace {

constexpr std::string_view kBlanks = " \t";

// Strips only spaces and tabs from both ends; an all-blank or empty view becomes empty.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Unquote(std::string_view v) {
  // Both ends must be the same quote: "a" gives a, while 'a" and a lone " stay as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Built by appending: gcc 12 at -O3 warns (-Wrestrict) inside libstdc++ on "\"" + std::string(...).
std::string Quoted(std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted += '"';
  quoted += path;
  quoted += '"';
  return quoted;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Why the folder named by CORVAX_CONFIG_DIR cannot hold the settings; empty when it can. A folder
// that may not be searched hides whether a file is in it: that is said, not "not found".
std::string ConfigDirProblem(const std::string& dir) {
  // The message prefix names the folder and the variable, e.g. settings folder "/srv/cfg"
  // (CORVAX_CONFIG_DIR).
  const std::string named = "settings folder " + Quoted(dir) + " (" + kConfigDirEnv + ")";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return named + " does not exist";
    if (err == ENOTDIR) return named + " is not a folder";
    return named + " is not accessible: " + std::strerror(err);
  }
  if (!S_ISDIR(st.st_mode)) return named + " is not a folder";
  // Probing for the main settings file shows whether the folder can be searched; only EACCES
  // counts here, because a missing file is judged later by the caller.
  const std::string probe = WithSlash(dir) + std::string(kMainSettingsFile);
  if (::stat(probe.c_str(), &st) != 0 && errno == EACCES) return named + " is not accessible: " + std::strerror(EACCES);
  return {};
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder keeps its trailing slash, e.g. /opt/cx/bin/cx gives /opt/cx/bin/; a bare name gives
  // ./.
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Each distinct text once per process: several values come from the same file at start.
// Returns false when the text had been reported already.
bool MarkReported(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::lock_guard<std::mutex> lock(mutex);
  return reported.insert(text).second;
}

void ReportOnce(const std::string& text) {
  if (MarkReported(text)) ShowMessage(kAppName, text, MessageIcon::Error);
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section, std::string_view key) {
  // Three leading bytes matching this prefix are skipped, so the first line still parses as a
  // section or key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool in_section = false;
  bool seen_section = false;
  while (!text.empty()) {
    // Lines end at the first CR or LF; CR LF is consumed as one ending and a lone CR or LF as one,
    // so "a\r\nb" yields a, then b.
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      text.remove_prefix(end + (crlf ? 2 : 1));
    }
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Only the first section of the name is searched; a later one of the same name is not.
      if (in_section) return std::nullopt;
      const auto close = line.find(']');
      // The name runs to the first ']' (or the line's end) and is trimmed, so "[ Database ]"
      // matches section database.
      const std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      in_section = !seen_section && EqualNoCase(name, section);
      seen_section = seen_section || in_section;
      continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key ends at the first '=', so k=a=b gives key k and value a=b; returning here makes the
    // first matching key win.
    if (!EqualNoCase(Trim(line.substr(0, eq)), key)) continue;
    // Trimmed before unquoting, so blanks inside quotes survive: k = ' x ' yields space, x, space.
    return std::string(Unquote(Trim(line.substr(eq + 1))));
  }
  return std::nullopt;
}

SettingsEnvironment ProcessSettingsEnvironment() {
  SettingsEnvironment env;
  env.config_dir_env = Env(kConfigDirEnv);
  env.xdg_config_home = Env("XDG_CONFIG_HOME");
  env.home = Env("HOME");
  std::array<char, 4096> buf{};
  // readlink writes no terminator, so the length n builds the string; on failure exe_dir stays
  // empty and that folder is skipped.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) env.exe_dir = FolderOf(std::string(buf.data(), static_cast<std::size_t>(n)));
  return env;
}

std::vector<std::string> SettingsFolders(const SettingsEnvironment& env) {
  // CORVAX_CONFIG_DIR replaces the whole search list.
  if (env.config_dir_env) return {WithSlash(*env.config_dir_env)};
  std::vector<std::string> folders;
  if (!env.exe_dir.empty()) folders.push_back(WithSlash(env.exe_dir));
  if (env.xdg_config_home) {
    // XDG_CONFIG_HOME wins over HOME: with exe folder /opt/cx/, XDG unset and HOME /home/u, the
    // list is /opt/cx/, /home/u/.config/corvax_firm/, then the system folder.
    folders.push_back(WithSlash(*env.xdg_config_home) + "corvax_firm/");
  } else if (env.home) {
    folders.push_back(WithSlash(*env.home) + ".config/corvax_firm/");
  }
  folders.push_back(WithSlash(env.system_dir));
  return folders;
}

SettingsLocation FindSettingsFile(std::string_view name, const SettingsEnvironment& env) {
  const std::vector<std::string> folders = SettingsFolders(env);
  if (env.config_dir_env) {
    const std::string& folder = folders.front();
    const std::string path = folder + std::string(name);
    // The folder is judged before the file, so a missing or unsearchable folder is not reported as
    // a missing file; only that last case sets absent.
    if (std::string problem = ConfigDirProblem(*env.config_dir_env); !problem.empty()) return {{}, problem};
    if (!Exists(path)) return {{}, "settings file " + Quoted(path) + " not found", true};
    return {path, {}};
  }
  std::string looked;
  for (const std::string& folder : folders) {
    const std::string path = folder + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {path, {}};
    // A folder that may not be searched could hold the file: taking a later folder's file instead
    // would run the station with settings nobody meant for it.
    if (errno == EACCES) return {{}, "settings file " + Quoted(path) + " is not accessible: " + std::strerror(EACCES)};
    looked += looked.empty() ? "" : ", ";
    looked += Quoted(path);
  }
  return {{}, "settings file " + std::string(name) + " not found (looked for " + looked + ")", true};
}

SettingsLocation FindSettingsFile(std::string_view name) {
  return FindSettingsFile(name, ProcessSettingsEnvironment());
}

IniRead ReadIniValue(const std::string& path, std::string_view section, std::string_view key) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {std::nullopt, "settings file " + Quoted(path) + " not found"};
    return {std::nullopt, "cannot read settings file " + Quoted(path) + ": " + std::strerror(err)};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return {std::nullopt, "cannot read settings file " + Quoted(path) + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "settings file " + Quoted(path) + " is not a regular file"};
  // The size is checked before reading and again while reading, since the file may grow after
  // fstat.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    return {std::nullopt, "settings file " + Quoted(path) + " is too large"};
  }
  std::string text;
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, "cannot read settings file " + Quoted(path) + ": " + std::strerror(errno)};
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsFileBytes) {
      return {std::nullopt, "settings file " + Quoted(path) + " is too large"};
    }
  }
  // A file that was read gives an empty problem even when the section or key is missing; value is
  // then nullopt.
  return {FindIniValue(text, section, key), {}};
}

// Always empty, which SettingsFileIn takes as "use the folder lookup".
std::string ConfigDir() { return {}; }

SettingsLocation SettingsFileIn(const std::string& config_dir, std::string_view name) {
  if (config_dir.empty()) return FindSettingsFile(name);
  // The given folder is not checked here; a missing file surfaces when ReadIniValue opens it.
  return {WithSlash(config_dir) + std::string(name), {}};
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t max_chars) {
  std::string file = path;
  // A path with no '/' is a bare file name to look up; any other path is read as given.
  if (path.find('/') == std::string::npos) {
    const SettingsLocation where = FindSettingsFile(path);
    // A missing file is no fault here (no preset, no help host); a folder that was asked for and
    // cannot be used, or one that may not be searched, is.
    if (where.path.empty()) {
      // A file missing from every usable folder stays silent; folder problems are reported once.
      if (!where.absent) ReportOnce(where.problem);
      std::string value(fallback);
      // resize counts bytes, and the cut applies to the fallback too.
      if (value.size() > max_chars) value.resize(max_chars);
      return value;
    }
    file = where.path;
  }
  const IniRead read = ReadIniValue(file, section, key);
  // Problems are reported only for a file that exists, so a missing explicit path falls back
  // silently.
  if (!read.problem.empty() && Exists(file)) ReportOnce(read.problem);
  std::string value = read.value.value_or(std::string(fallback));
  if (value.size() > max_chars) value.resize(max_chars);
  return value;
}

DatabaseSetting ReadDatabaseSetting(const std::string& config_dir, std::size_t max_chars) {
  // Marking a problem as reported without showing it keeps a later ReadIniString lookup of
  // cx_firm.ini, which builds the same text, from showing it again.
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  if (where.path.empty()) {
    // The caller's message about the store says it; the other settings need not say it again.
    static_cast<void>(MarkReported(where.problem));
    return {{}, where.problem};
  }
  const IniRead read = ReadIniValue(where.path, "database", "filename");
  if (!read.problem.empty()) {
    static_cast<void>(MarkReported(read.problem));
    return {{}, read.problem};
  }
  std::string location = read.value.value_or(std::string());
  // The cut comes before the emptiness check, and an empty or a missing filename gives the same
  // problem.
  if (location.size() > max_chars) location.resize(max_chars);
  if (location.empty()) return {{}, "no [database] filename in " + Quoted(where.path)};
  return {PathBesideSettingsFile(where.path, std::move(location)), {}};
}

std::string PathBesideSettingsFile(const std::string& settings_file, std::string value) {
  // Empty, absolute and "://" values pass through; with settings /etc/corvax_firm/cx_firm.ini,
  // serials.db becomes /etc/corvax_firm/serials.db.
  if (value.empty() || value.front() == '/' || value.find("://") != std::string::npos) return value;
  return FolderOf(settings_file) + value;
}

std::string MainSettingsFolder() {
  const SettingsLocation where = FindSettingsFile(kMainSettingsFile);
  return where.path.empty() ? std::string() : FolderOf(where.path);
}

}  // namespace corvax
