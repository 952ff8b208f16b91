// corvax_cli approve and audit: the factory store's list of images approved for production (which
// factory mode alone programs once it holds any), and its audit trail of every change to that
// list, every released claim and every number typed by hand.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/json.hpp"
#include "cli/say.hpp"
#include "cli/table.hpp"
#include "common/config.hpp"
#include "common/sha256.hpp"
#include "job/firmware_file.hpp"
#include "record/upload_record.hpp"
#include "serial/serial_database.hpp"

namespace corvax::cli {
namespace {

// A SHA-256 digest is 32 bytes, two hexadecimal digits each.
constexpr std::size_t kSha256HexDigits = 64;

// The store of the cx_firm.ini that upload uses; null after the refusal (status in exit).
std::unique_ptr<SerialStore> OpenFactoryStore(int& exit) {
  // A bad database setting is reported before any connection is tried; both refusals give
  // kExitFailed through exit.
  const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
  if (!setting.problem.empty()) {
    exit = Refuse(kExitFailed, std::string(kCannotOpenDatabase) + setting.problem);
    return nullptr;
  }
  DbStatus status;
  std::unique_ptr<SerialStore> store = OpenSerialStore(setting.location, status);
  if (store == nullptr) {
    exit = Refuse(kExitFailed, std::string(kCannotOpenDatabase) + status.description);
    return nullptr;
  }
  // The notice is taken once and shown as a warning; the store is still returned and used.
  if (const std::string notice = store->TakeOpenNotice(); !notice.empty()) Warn(notice);
  return store;
}

// 64 hexadecimal digits, in lower case; nothing for any other text.
std::optional<std::string> Sha256Text(std::string text) {
  // Surrounding spaces or any prefix change the length, so such text is refused rather than
  // trimmed.
  if (text.size() != kSha256HexDigits) return std::nullopt;
  for (char& c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    // A digest typed in upper case is lowered before it is used.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Control characters would break the table's lines.
std::string Printable(std::string text) {
  for (char& c : text) {
    // Tabs and line feeds are replaced too; bytes 0x80 and above pass unchanged, so UTF-8 text
    // keeps its letters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

std::string DeviceCodeText(std::int64_t code) {
  char text[24];
  // At least two upper-case digits: 5 gives "05" and 0x1A3 gives "1A3". A negative code prints as
  // its 64-bit pattern, at most 16 digits, which fits the buffer.
  std::snprintf(text, sizeof text, "%02llX", static_cast<unsigned long long>(code));
  return text;
}

int ListApproved(SerialStore& store, bool json) {
  std::vector<ApprovedImage> images;
  if (const DbStatus st = store.ListApproved(images); !st.ok()) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + st.description);
  }
  // One JSON object per line; an empty list prints nothing at all, unlike the table, which prints
  // a sentence.
  if (json) {
    for (const ApprovedImage& i : images) {
      JsonObject o;
      o.Add("sha256", i.sha256)
          .Add("file", i.file)
          .Add("version", FormatVersion(static_cast<std::uint16_t>(i.version)))
          .Add("version_word", i.version)
          .Add("device_code", i.device_code)
          .Add("device_id", i.device_id)
          .Add("note", i.note)
          .Add("user", i.user)
          .Add("station", i.station)
          .Add("time", i.time);
      std::printf("%s\n", o.Str().c_str());
    }
    return kExitOk;
  }
  if (images.empty()) {
    std::printf("No image is approved: factory mode programs any image\n");
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows{
      {"sha256", "version", "device_code", "device_id", "file", "approved", "by", "note"}};
  for (const ApprovedImage& i : images) {
    // The digest, version, code and time are printed as formatted; the texts from the store are
    // made printable.
    rows.push_back({i.sha256, FormatVersion(static_cast<std::uint16_t>(i.version)), DeviceCodeText(i.device_code),
                    Printable(i.device_id), Printable(i.file), i.time, Printable(i.user), Printable(i.note)});
  }
  PrintTable(stdout, rows);
  return kExitOk;
}

}  // namespace

int RunApprove(const ApproveOptions& options) {
  // Exactly one action: none, or two of them together, is refused before any file or store is
  // touched.
  const int chosen = (options.path ? 1 : 0) + (options.list ? 1 : 0) + (options.revoke ? 1 : 0);
  if (chosen != 1) return Refuse(kExitRefused, "approve: give one of FILE, --list or --revoke SHA256");
  if (options.json && !options.list) return Refuse(kExitRefused, "--json: only with --list");
  if (options.note && !options.path) return Refuse(kExitRefused, "--note: only with FILE");

  std::optional<std::string> revoke;
  if (options.revoke) {
    revoke = Sha256Text(*options.revoke);
    // The refusal repeats the text as typed, not the lowered form.
    if (!revoke) return Refuse(kExitRefused, "--revoke: not a SHA-256 (64 hexadecimal digits): " + *options.revoke);
  }
  // The image is read as a selection reads it: its digest is that of the bytes a job would send.
  SelectedFirmware fw;
  if (options.path) {
    // The file is classified before the store is opened, so a rejected file never opens the
    // database.
    fw = ClassifyFirmware(*options.path);
    if (!fw.accepted) return Refuse(kExitRefused, fw.message);
  }

  int exit = kExitOk;
  const std::unique_ptr<SerialStore> store = OpenFactoryStore(exit);
  if (store == nullptr) return exit;
  if (options.list) return ListApproved(*store, options.json);

  if (revoke) {
    const DbStatus st = RevokeImage(*store, *revoke);
    // A digest that is not on the list gets its own message, apart from other database errors.
    if (st.code == kDbErrorNotApproved) return Refuse(kExitFailed, "Image " + *revoke + " is not on the approved list");
    if (!st.ok()) return Refuse(kExitFailed, std::string(kDatabaseError) + st.description);
    std::printf("Revoked %s\n", revoke->c_str());
    return kExitOk;
  }

  ApprovedImage image;
  // The recorded file is the path as typed; the version, device code and id come from the
  // classified image.
  image.sha256 = Sha256Hex(fw.info.sha256);
  image.file = *options.path;
  image.version = fw.info.version;
  image.device_code = fw.info.device_code;
  image.device_id = fw.info.DeviceIdText();
  image.note = options.note.value_or(std::string());
  // Set by ApproveImage: false when the digest was already listed, and both cases succeed.
  bool added = false;
  if (const DbStatus st = ApproveImage(*store, image, added); !st.ok()) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + st.description);
  }
  std::printf("%s %s %s\n", added ? "Approved" : "Already approved", image.sha256.c_str(), options.path->c_str());
  return kExitOk;
}

int RunAudit(const AuditOptions& options) {
  std::optional<std::string> since;
  if (options.since) {
    // SincePrefix drops a trailing Z, turns a space separator into T and checks the date, all
    // before the store is opened.
    since = SincePrefix(*options.since);
    if (!since) return Refuse(kExitRefused, std::string(kNotADate) + *options.since);
  }
  int exit = kExitOk;
  const std::unique_ptr<SerialStore> store = OpenFactoryStore(exit);
  if (store == nullptr) return exit;
  std::vector<AuditEntry> entries;
  if (const DbStatus st = store->ListAudit(since, entries); !st.ok()) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + st.description);
  }
  if (options.json) {
    for (const AuditEntry& e : entries) {
      nlohmann::ordered_json j;
      j["time"] = e.time;
      j["station"] = e.station;
      j["user"] = e.user;
      j["action"] = e.action;
      // The details are one JSON object as written; a row another program wrote stays its text.
      nlohmann::ordered_json details = nlohmann::ordered_json::parse(e.details, nullptr, false);
      j["details"] = details.is_discarded() ? nlohmann::ordered_json(e.details) : details;
      // The replace handler writes invalid UTF-8 in any text as U+FFFD instead of throwing, so one
      // bad row does not end the listing.
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    }
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows{{"time", "station", "user", "action", "details"}};
  for (const AuditEntry& e : entries) {
    // The time is printed as stored; only the texts that came from stations are made printable.
    rows.push_back({e.time, Printable(e.station), Printable(e.user), Printable(e.action), Printable(e.details)});
  }
  PrintTable(stdout, rows);
  return kExitOk;
}

}  // namespace corvax::cli
