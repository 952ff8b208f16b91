// corvax_cli serials: the open claims of the factory's serial-number database (numbers that may be
// in a logger but were never recorded, e.g. after a station died or a record failed) with whether
// their station may still be working on them, and, after a supervisor has checked the logger, the
// release of one whose station is gone (recorded in the database's audit_log).
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "common/config.hpp"
#include "record/serial_text.hpp"
#include "record/upload_record.hpp"
#include "serial/serial_database.hpp"

namespace corvax::cli {
namespace {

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
    const std::optional<std::uint32_t> value = ParseSerialText(*options.release);
    if (!value || *value == 0) return Refuse(kExitRefused, kWrongSerial);
    release = *value;
  }

  // The store of the cx_firm.ini that upload uses, a relative file taken from that file's folder.
  const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
  if (!setting.problem.empty()) return Refuse(kExitFailed, std::string(kCannotOpenDatabase) + setting.problem);
  DbStatus status;
  const std::unique_ptr<SerialStore> store = OpenSerialStore(setting.location, status);
  if (store == nullptr) return Refuse(kExitFailed, std::string(kCannotOpenDatabase) + status.description);
  if (const std::string notice = store->TakeOpenNotice(); !notice.empty()) Warn(notice);

  if (options.release) {
    SerialClaim claim;
    switch (ReleaseAbandonedClaim(*store, release, claim, status)) {
      case ClaimRelease::Released: break;
      case ClaimRelease::NotClaimed:
        return Refuse(kExitFailed, "Serial number " + FormatSerial(release) + " is not claimed");
      case ClaimRelease::StationAlive:
        return Refuse(kExitFailed, "Serial number " + FormatSerial(release) + " is not released: station " +
                                       claim.station + " is still working on it");
      case ClaimRelease::Failed: return Refuse(kExitFailed, std::string(kDatabaseError) + status.description);
    }
    std::printf("Serial number %08X released\n", static_cast<unsigned>(release));
    return kExitOk;
  }

  std::vector<SerialClaim> claims;
  if (status = store->ListClaims(claims); !status.ok()) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + status.description);
  }
  for (const SerialClaim& c : claims) {
    bool alive = true;
    if (status = StationAlive(*store, c, alive); !status.ok()) {
      return Refuse(kExitFailed, std::string(kDatabaseError) + status.description);
    }
    std::printf("%08X  %s  %s  %s  %s\n", static_cast<unsigned>(c.number), c.state.c_str(), UtcText(c.ole_date).c_str(),
                c.station.c_str(), alive ? "alive" : "gone");
  }
  return kExitOk;
}

}  // namespace corvax::cli
