// corvax_cli serials: the open claims of the factory's serial-number database (numbers that may be
// in a logger but were never recorded, e.g. after a station died or a record failed), and, after
// a supervisor has checked the logger, the release of one of them.
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "common/config.hpp"
#include "serial/serial_database.hpp"

namespace corvax::cli {
namespace {

constexpr std::size_t kDatabaseNameMaxChars = 499;

// "YYYY-MM-DD hh:mm:ss UTC" of an OLE Automation date.
std::string UtcText(double ole_date) {
  constexpr double kUnixEpochOleDays = 25569.0;
  const auto seconds = static_cast<std::time_t>((ole_date - kUnixEpochOleDays) * 86400.0 + 0.5);
  std::tm tm{};
  char buf[32] = "?";
  if (::gmtime_r(&seconds, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

int RunSerials(const SerialsOptions& options) {
  std::uint32_t release = 0;
  if (options.release) {
    const std::string& text = *options.release;
    std::size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    if (text.empty() || text.size() > 8 || used != text.size() || value == 0 || text[0] == '-' || text[0] == '+' ||
        text[0] == ' ') {
      std::fprintf(stderr, "Wrong serial number\n");
      return 2;
    }
    release = static_cast<std::uint32_t>(value);
  }

  const std::string location =
      ReadIniString(ConfigDir() + "cx_firm.ini", "database", "filename", "", kDatabaseNameMaxChars);
  DbStatus status;
  const std::unique_ptr<SerialStore> store = OpenSerialStore(location, status);
  if (store == nullptr) {
    std::fprintf(stderr, "Cannot open serial keys database \n%s\n", status.description.c_str());
    return 1;
  }
  if (const std::string notice = store->TakeOpenNotice(); !notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());

  std::vector<SerialClaim> claims;
  if (status = store->ListClaims(claims); !status.ok()) {
    std::fprintf(stderr, "Database error\n%s\n", status.description.c_str());
    return 1;
  }

  if (options.release) {
    bool claimed = false;
    for (const SerialClaim& c : claims) claimed = claimed || c.number == release;
    if (!claimed) {
      std::fprintf(stderr, "Serial number %08X is not claimed\n", static_cast<unsigned>(release));
      return 1;
    }
    if (status = store->ReleaseClaim(release); !status.ok()) {
      std::fprintf(stderr, "Database error\n%s\n", status.description.c_str());
      return 1;
    }
    std::printf("Serial number %08X released\n", static_cast<unsigned>(release));
    return 0;
  }

  for (const SerialClaim& c : claims) {
    std::printf("%08X  %s  %s  %s\n", static_cast<unsigned>(c.number), c.state.c_str(), UtcText(c.ole_date).c_str(),
                c.station.c_str());
  }
  return 0;
}

}  // namespace corvax::cli
