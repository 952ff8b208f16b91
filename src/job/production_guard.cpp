#include "job/production_guard.hpp"

#include <memory>

#include "common/config.hpp"
#include "common/sha256.hpp"
#include "serial/serial_database.hpp"
#include "serial/serial_source.hpp"

namespace corvax {
namespace {

std::optional<std::string> RefusalOf(ImageApproval approval, const std::string& sha256, const std::string& failure) {
  switch (approval) {
    case ImageApproval::kAllowed: return std::nullopt;
    case ImageApproval::kNotApproved: return std::string(kTextNotApproved) + "\nSHA-256 " + sha256;
    case ImageApproval::kUnknown: break;
  }
  // A list that cannot be read is never taken for an empty one.
  return "Image not checked against the images approved for production\nSHA-256 " + sha256 + "\n" + failure;
}

}  // namespace

std::optional<std::string> ProductionImageRefusal(SerialSource& source, const FirmwareInfo& info) {
  if (!source.FactoryMode()) return std::nullopt;
  if (!source.DbAvailable()) return ProductionImageRefusal(source.ConfigDirectory(), info);
  const std::string sha256 = Sha256Hex(info.sha256);
  std::string failure;
  const ImageApproval approval = source.CheckImageApproval(sha256, &failure);
  return RefusalOf(approval, sha256, failure);
}

std::optional<std::string> ProductionImageRefusal(const std::string& config_dir, const FirmwareInfo& info) {
  const std::string sha256 = Sha256Hex(info.sha256);
  // No settings file, or one that names no store: no list.
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  if (where.path.empty() && where.absent) return std::nullopt;
  if (where.path.empty()) return RefusalOf(ImageApproval::kUnknown, sha256, where.problem);
  const IniRead named = ReadIniValue(where.path, "database", "filename");
  if (named.problem.empty() && named.value.value_or(std::string()).empty()) return std::nullopt;
  const DatabaseSetting setting = ReadDatabaseSetting(config_dir);
  if (!setting.problem.empty()) return RefusalOf(ImageApproval::kUnknown, sha256, setting.problem);
  DbStatus status;
  const std::unique_ptr<SerialStore> store = OpenSerialStore(setting.location, status);
  if (store == nullptr) return RefusalOf(ImageApproval::kUnknown, sha256, status.description);
  std::int64_t listed = 0;
  bool approved = false;
  if (status = store->CheckApproved(sha256, listed, approved); !status.ok()) {
    return RefusalOf(ImageApproval::kUnknown, sha256, status.description);
  }
  return RefusalOf(listed == 0 || approved ? ImageApproval::kAllowed : ImageApproval::kNotApproved, sha256, {});
}

}  // namespace corvax
