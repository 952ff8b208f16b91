// corvax_cli serve: checks the address, the token file and the store setting, then serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "cli/serve.hpp"
#include "common/config.hpp"
#include "link/posix/tty.hpp"

namespace corvax::cli {
namespace {

// A token is a line of text; a larger file is not a token file.
constexpr std::size_t kTokenFileMaxBytes = 4096;

// The token in path: its first line without edge blanks. Refuses a file that every user may read.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
  // O_NOFOLLOW makes opening fail when path is a symbolic link. fstat then checks the descriptor
  // that was actually opened, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "--token-file: cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const posix::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "--token-file: " + path + " is not a regular file";
    return false;
  }
  // Only the read bit for others is refused; a file that its group can read is accepted.
  if ((st.st_mode & S_IROTH) != 0) {
    error = "--token-file: " + path + " may be read by every user (chmod o-r " + path + ")";
    return false;
  }
  // The buffer is one byte larger than the limit, so a file longer than kTokenFileMaxBytes fills
  // it past the limit and is refused below.
  std::string text(kTokenFileMaxBytes + 1, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0) {
    error = "--token-file: cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  text.resize(static_cast<std::size_t>(n));
  if (text.size() > kTokenFileMaxBytes) {
    error = "--token-file: " + path + " is too large for a token";
    return false;
  }
  // Keeps the text before the first CR or LF; with no line break, find returns npos and the whole
  // text is kept.
  text = text.substr(0, text.find_first_of("\r\n"));
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  // Trims spaces and tabs from both ends, so "  abc\t" becomes "abc". A line made only of blanks
  // gives an empty token, which is refused.
  token = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (token.empty()) {
    error = "--token-file: " + path + " holds no token";
    return false;
  }
  return true;
}

}  // namespace

int RunServe(const ServeOptions& options) {
  const auto listen = ParseListen(options.listen);
  if (!listen) return Refuse(kExitRefused, "--listen: not HOST:PORT: " + options.listen);
  ServeConfig config;
  config.listen = *listen;
  // A token file is optional only when the host is a loopback address; any host is accepted once a
  // token has been read.
  if (options.token_file) {
    std::string error;
    if (!ReadTokenFile(*options.token_file, config.token, error)) return Refuse(kExitRefused, error);
  } else if (!IsLoopbackHost(listen->host)) {
    return Refuse(kExitRefused, "--listen: an address beyond this machine needs --token-file");
  }
  // An explicit --db skips cx_firm.ini, so a problem in that file only matters when --db is
  // absent.
  if (options.db) {
    config.location = *options.db;
  } else {
    const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
    if (!setting.problem.empty()) return Refuse(kExitRefused, setting.problem);
    config.location = setting.location;
  }
  // An empty location is refused whether it came from --db "" or from a setting without a
  // filename.
  if (config.location.empty())
    return Refuse(kExitRefused, "no store: give --db or set [database] filename in cx_firm.ini");
  return Serve(config);
}

}  // namespace corvax::cli
