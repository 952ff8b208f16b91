#include "job/production_guard.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "common/config.hpp"
#include "common/sha256.hpp"
#include "serial/serial_database.hpp"
#include "serial/serial_source.hpp"

namespace corvax {
namespace {

// What this process last learned from the store of one settings folder. When the store cannot be
// read, a station goes by it: the last answer for an image asked about before; an image never
// asked about is refused when the list held images, and allowed when the store was never read or
// its list was empty (a station whose store is down from the start works as it did before the
// list existed: a typed number by deliberate choice).
struct KnownList {
  bool listed = false;                  // the list held images when last read
  std::map<std::string, bool> answers;  // sha256 -> approved
};

std::mutex& KnownMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, KnownList>& Known() {
  static std::map<std::string, KnownList> known;
  return known;
}

// Notes an answer of the store; an unknown one becomes the last answer this process had.
ImageApproval Settle(const std::string& config_dir, const std::string& sha256, ImageApproval approval,
                     std::optional<bool> listed) {
  const std::lock_guard lock(KnownMutex());
  KnownList& known = Known()[config_dir];
  if (approval != ImageApproval::kUnknown) {
    known.answers[sha256] = approval == ImageApproval::kAllowed;
    if (listed) known.listed = *listed;
    if (approval == ImageApproval::kNotApproved) known.listed = true;
    return approval;
  }
  if (const auto answer = known.answers.find(sha256); answer != known.answers.end()) {
    return answer->second ? ImageApproval::kAllowed : ImageApproval::kNotApproved;
  }
  return known.listed ? ImageApproval::kUnknown : ImageApproval::kAllowed;
}

std::optional<std::string> RefusalOf(ImageApproval approval, const std::string& sha256, const std::string& failure) {
  switch (approval) {
    case ImageApproval::kAllowed: return std::nullopt;
    case ImageApproval::kNotApproved: return std::string(kTextNotApproved) + "\nSHA-256 " + sha256;
    case ImageApproval::kUnknown: break;
  }
  // A list that held images and cannot be read now is never taken for an empty one.
  return "Image not checked against the images approved for production\nSHA-256 " + sha256 + "\n" + failure;
}

}  // namespace

std::optional<std::string> ProductionImageRefusal(SerialSource& source, const FirmwareInfo& info) {
  if (!source.FactoryMode()) return std::nullopt;
  if (!source.DbAvailable()) return ProductionImageRefusal(source.ConfigDirectory(), info);
  const std::string sha256 = Sha256Hex(info.sha256);
  std::string failure;
  const ImageApproval approval =
      Settle(source.ConfigDirectory(), sha256, source.CheckImageApproval(sha256, &failure), std::nullopt);
  return RefusalOf(approval, sha256, failure);
}

std::optional<std::string> ProductionImageRefusal(const std::string& config_dir, const FirmwareInfo& info) {
  const std::string sha256 = Sha256Hex(info.sha256);
  const auto unknown = [&](const std::string& failure) {
    return RefusalOf(Settle(config_dir, sha256, ImageApproval::kUnknown, std::nullopt), sha256, failure);
  };
  // No settings file, or one that names no store: no list.
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  if (where.path.empty() && where.absent) return std::nullopt;
  if (where.path.empty()) return unknown(where.problem);
  const IniRead named = ReadIniValue(where.path, "database", "filename");
  if (named.problem.empty() && named.value.value_or(std::string()).empty()) return std::nullopt;
  const DatabaseSetting setting = ReadDatabaseSetting(config_dir);
  if (!setting.problem.empty()) return unknown(setting.problem);
  DbStatus status;
  const std::unique_ptr<SerialStore> store = OpenSerialStore(setting.location, status);
  if (store == nullptr) return unknown(status.description);
  std::int64_t listed = 0;
  bool approved = false;
  if (status = store->CheckApproved(sha256, listed, approved); !status.ok()) return unknown(status.description);
  const ImageApproval approval = listed == 0 || approved ? ImageApproval::kAllowed : ImageApproval::kNotApproved;
  return RefusalOf(Settle(config_dir, sha256, approval, listed > 0), sha256, {});
}

}  // namespace corvax
