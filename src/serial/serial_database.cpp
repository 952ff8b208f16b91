/*
 * Draws, claims and records serial numbers against a shared store, and writes upload records,
 * audit entries and image approvals through it. SerialDatabase owns one SerialStore opened from
 * the configured location. draw_ is the number drawn last and not yet claimed, whose reservation
 * this station holds; kept_ holds the numbers its jobs have claimed, whose reservations stay held
 * until they are recorded or released. A draw reserves a candidate before it checks the records,
 * and claims and records happen only under that reservation. A failure on the draw, claim or
 * record path shows a message and closes the store, which clears draw_ and kept_ with it.
 */
#include "serial/serial_database.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "common/config.hpp"
#include "common/message.hpp"
#include "common/station_identity.hpp"
#include "serial/postgres_store.hpp"
#include "serial/sqlite_store.hpp"

namespace corvax {
namespace {

// Appended to error messages whose failure closes the store.
constexpr std::string_view kDisabledTail = "\nGeneration of serial keys will be disabled";
// Status text used wherever store_ is null.
constexpr std::string_view kNotOpenText = "the serial keys database is not open";

// The same scheme test OpenRecordReader uses, so the writer and the reader pick the same store for
// one location.
bool IsPostgresUri(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

// Text from files and devices made valid UTF-8 (each stray byte becomes U+FFFD) and free of NUL:
// a PostgreSQL text column takes nothing else, and a reader of either store expects text.
std::string CleanText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  // Example: "\xE0\x80\x80" is an overlong form. E0 is rejected by the second-byte check, and each
  // 0x80 then has no valid length, so the three bytes become three U+FFFD.
  for (std::size_t i = 0; i < in.size();) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    // NUL bytes are dropped, not replaced.
    if (c == 0) {
      ++i;
      continue;
    }
    // C0, C1, F5 to FF and stray continuation bytes match no range below and keep length 0, so
    // they are invalid.
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // A sequence cut off by the end of the input is invalid too.
    bool valid = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    if (valid && len >= 3) {
      const unsigned char c1 = byte(i + 1);
      // No overlong forms, no surrogates, nothing above U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F)) {
        valid = false;
      }
    }
    if (!valid) {
      // Only the lead byte is replaced. The bytes after it are examined again, so valid text
      // following a bad byte survives.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// The time of an OLE Automation date (UTC), to the millisecond.
std::chrono::system_clock::time_point TimeOfOleDate(double ole_date) {
  // Example: 25569.5 gives 0.5 day, which is 43200000 ms, or noon on the Unix epoch day.
  constexpr double kUnixEpochOleDays = 25569.0;
  constexpr double kMsPerDay = 86400000.0;
  const double ms = std::round((ole_date - kUnixEpochOleDays) * kMsPerDay);
  // A NaN, an infinity or a value beyond 10^15 ms gives the clock's epoch rather than overflowing
  // the cast.
  if (!std::isfinite(ms) || std::abs(ms) > 1e15) return {};
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// head, description and tail are joined with nothing between them, so head supplies its own line
// break.
void ShowDbMessage(std::string_view head, const std::string& description, std::string_view tail) {
  std::string text(head);
  text += description;
  text += tail;
  ShowMessage(kAppName, text, MessageIcon::Error);
}

}  // namespace

// A PostgreSQL URI opens the server store; anything else is taken as an SQLite file.
std::unique_ptr<SerialStore> OpenSerialStore(const std::string& location, DbStatus& status) {
  if (IsPostgresUri(location)) return OpenPostgresStore(location, status);
  return OpenSqliteStore(location, status);
}

SerialDatabase::SerialDatabase() = default;
SerialDatabase::~SerialDatabase() = default;

// A problem in the setting itself disables the store before any open is tried, and returns
// kDbErrorGeneric.
int SerialDatabase::OpenSerialDatabase(const std::string& config_dir) {
  const DatabaseSetting setting = ReadDatabaseSetting(config_dir);
  if (setting.problem.empty()) return OpenLocation(setting.location);
  last_error_ = setting.problem;
  ShowDbMessage("Cannot open serial keys database \n", setting.problem, kDisabledTail);
  SetDbAvailable(false);
  return kDbErrorGeneric;
}

int SerialDatabase::OpenLocation(const std::string& location) {
  DbStatus status;
  std::unique_ptr<SerialStore> store = OpenSerialStore(location, status);
  if (store == nullptr) {
    // A failed open that leaves status ok still returns a non-zero code.
    if (status.ok()) status.code = kDbErrorGeneric;
    last_error_ = status.description;
    ShowDbMessage("Cannot open serial keys database \n", status.description, kDisabledTail);
    SetDbAvailable(false);
    return status.code;
  }
  store_ = std::move(store);
  SetDbAvailable(true);
  // A store that opened but has something to say, such as a warning, shows it once without
  // disabling anything.
  if (const std::string notice = store_->TakeOpenNotice(); !notice.empty()) {
    ShowMessage(kAppName, notice, MessageIcon::Warning);
  }
  return 0;
}

// Records the text for last_error_, tells the user, and closes the store with everything it held.
void SerialDatabase::FailDraw(const DbStatus& status) {
  last_error_ = status.description;
  ShowDbMessage("Database error\n", status.description, kDisabledTail);
  SetDbAvailable(false);
}

// Returns 0 on any failure, after FailDraw has disabled the store; otherwise returns a number
// whose reservation this station now holds as draw_.
std::uint32_t SerialDatabase::NextSerialNumber() {
  if (store_ == nullptr) {
    FailDraw({kDbErrorGeneric, std::string(kNotOpenText)});
    return 0;
  }
  if (draw_) {
    // draw_ is cleared before DropReservation runs. Otherwise its draw_ == number test would keep
    // the old reservation, and only a claimed number, found in kept_, keeps it.
    const std::int64_t previous = *std::exchange(draw_, std::nullopt);
    DropReservation(previous);
  }

  // The base is read afresh at every draw: another station may have recorded numbers meanwhile.
  LastRecorded last;
  if (DbStatus st = store_->ReadLastRecorded(last); !st.ok()) {
    FailDraw(st);
    return 0;
  }
  // Used when ser_num has no rows.
  std::int64_t base = kEmptyTableBase;
  if (!last.empty) {
    if (last.is_null) {
      FailDraw({kDbErrorGeneric, "the last row of ser_num holds no serial number"});
      return 0;
    }
    // Example: a last value of 1041.7 gives base 1041, and the first candidate is 1042.
    const double truncated = std::trunc(last.value);
    if (!std::isfinite(truncated) || truncated < 0 || truncated > static_cast<double>(kLastSerialNumber)) {
      FailDraw({kDbErrorGeneric, "the last serial number in ser_num is out of range"});
      return 0;
    }
    base = static_cast<std::int64_t>(truncated);
  }

  // Numbers are tried upwards from the one above the base. A number another station holds is
  // passed over to the next one (every station holds at most its current draw unclaimed, so the
  // live stations bound these steps); a number found recorded or claimed makes the store name the
  // next number that is neither, in one query. Only the end of the range ends the search.
  std::int64_t candidate = base + 1;
  // The loop ends by returning a reserved number, by failing, or by passing kLastSerialNumber.
  for (;;) {
    if (candidate > kLastSerialNumber) {
      FailDraw({kDbErrorGeneric, "no free serial number could be reserved among " + std::to_string(base + 1) + " to " +
                                     std::to_string(kLastSerialNumber)});
      return 0;
    }
    // A number a job of this station has claimed is never drawn (and its reservation, held for
    // that job, must not be released by passing over it).
    if (kept_.contains(candidate)) {
      ++candidate;
      continue;
    }
    DbStatus st;
    // Taken means this station now holds the reservation. Any result other than Taken or Failed,
    // such as another station holding it, moves on to the next number.
    if (const ReserveResult r = store_->TryReserve(candidate, st); r != ReserveResult::Taken) {
      // A store that cannot even try (a lost connection, a file that takes no locks) ends the
      // draw with its own words.
      if (r == ReserveResult::Failed) {
        FailDraw(st);
        return 0;
      }
      ++candidate;
      continue;
    }
    // Checked only while holding the reservation: a station claims its number before the first
    // byte goes to a logger and records it before it lets the reservation go, so a number claimed
    // or recorded by anyone is seen here.
    bool recorded = false;
    // A failure while the reservation is held releases it before the store is closed.
    if (st = store_->IsRecorded(candidate, recorded); !st.ok()) {
      store_->ReleaseReservation(candidate);
      FailDraw(st);
      return 0;
    }
    if (recorded) {
      store_->ReleaseReservation(candidate);
      std::int64_t next = 0;
      if (st = store_->FirstFreeAbove(candidate, next); !st.ok()) {
        FailDraw(st);
        return 0;
      }
      // The store only ever names a number above the one asked about.
      candidate = std::max(next, candidate + 1);
      continue;
    }
    // After this the candidate is the draw, and its reservation stays held until it is claimed,
    // drawn past or released.
    if (st = store_->KeepCandidateRow(candidate); !st.ok()) {
      store_->ReleaseReservation(candidate);
      FailDraw(st);
      return 0;
    }
    draw_ = candidate;
    return static_cast<std::uint32_t>(candidate);
  }
}

// Keeps the reservation of the current draw and of every claimed number, and does nothing when no
// store is open.
void SerialDatabase::DropReservation(std::int64_t number) {
  if (store_ == nullptr || draw_ == number || kept_.contains(number)) return;
  store_->ReleaseReservation(number);
}

// Returns 0 and adds the number to kept_ on success. On failure it releases any reservation taken
// here, disables the store and returns a non-zero code.
int SerialDatabase::ClaimSerial(std::uint32_t number) {
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  if (store_ != nullptr) {
    // The current draw or a number already claimed here needs no new reservation.
    const bool held = draw_ == number || kept_.contains(number);
    ReserveResult reserved = ReserveResult::Taken;
    if (!held) {
      // A claim is only made under the number's reservation, which its job then keeps.
      reserved = store_->TryReserve(number, st);
      if (reserved == ReserveResult::Busy) {
        st = {kDbErrorGeneric, "serial number " + std::to_string(number) + " is reserved by another station"};
      }
    }
    if (reserved == ReserveResult::Taken) {
      st = store_->Claim(number, StationName(), OleAutomationDateNowUtc());
      if (st.ok()) {
        kept_.insert(number);
        return 0;
      }
      // A reservation held from before the call is left alone: it belongs to the draw or to an
      // earlier claim.
      if (!held) store_->ReleaseReservation(number);
    }
  }
  // Ensures a failed claim never returns 0 even if the store left a zero code.
  if (st.code == 0) st.code = kDbErrorGeneric;
  FailDraw(st);
  return st.code;
}

// An empty result means the typed number may be used; otherwise the text says why not, or gives
// the store's error.
std::string SerialDatabase::TypedNumberRefusal(std::uint32_t number) {
  const std::string shown = FormatSerial(number);
  if (store_ == nullptr) return std::string(kNotOpenText);
  bool recorded = false;
  if (const DbStatus st = store_->IsRecorded(number, recorded); !st.ok()) return st.description;
  if (recorded) {
    std::vector<SerialClaim> claims;
    if (const DbStatus st = store_->ListClaims(claims); !st.ok()) return st.description;
    for (const SerialClaim& claim : claims) {
      // A live claim is named before the recorded date, since a claimed number also counts as
      // recorded here.
      if (claim.number != number) continue;
      return "serial number " + shown + " is claimed by station " + CleanText(claim.station) + " since " +
             FormatUtcTime(TimeOfOleDate(claim.ole_date));
    }
    std::optional<double> when;
    // A failure to read the date is not reported; the text without a date follows.
    if (const DbStatus st = store_->RecordedDate(number, when); st.ok() && when) {
      return "serial number " + shown + " was recorded as written on " + FormatUtcTime(TimeOfOleDate(*when));
    }
    return "serial number " + shown + " is recorded as written already";
  }
  bool held = false;
  // Checked only for numbers not recorded; a number held elsewhere is refused until it is
  // released.
  if (const DbStatus st = store_->IsReservedElsewhere(number, held); !st.ok()) return st.description;
  if (held) return "serial number " + shown + " is reserved by another station";
  return {};
}

// The store's answer is ignored, and the local bookkeeping is dropped regardless. The reservation
// stays if the number is still the current draw.
void SerialDatabase::ReleaseClaim(std::uint32_t number) {
  if (store_ == nullptr) return;
  (void)store_->ReleaseClaim(number);
  kept_.erase(number);
  DropReservation(number);
}

// On success the number leaves kept_ and its reservation is released unless it is the current
// draw. On failure the text goes to failure, the upload is still written marked as unrecorded, and
// the store is disabled.
int SerialDatabase::MarkSerialUsed(std::uint32_t number, const UploadRecord* upload, std::string* failure) {
  constexpr std::string_view kTail =
      "\nPlease check the next serial number for consistency\nGeneration of serial keys will be disabled";
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  // The date is the OLE Automation date of now in UTC.
  if (store_ != nullptr) st = store_->Record(number, OleAutomationDateNowUtc(), upload);
  if (st.ok()) {
    kept_.erase(number);
    DropReservation(number);
    return 0;
  }
  if (st.code == 0) st.code = kDbErrorGeneric;
  if (failure != nullptr) *failure = st.description;
  std::string description = st.description;
  if (upload != nullptr) {
    // The job's record still goes in, saying that its number is not recorded.
    UploadRecord unrecorded = *upload;
    unrecorded.serial_not_recorded = st.description;
    // A null store or a failed write adds a line to the message; neither outcome changes the
    // returned code.
    if (store_ == nullptr || !store_->AddUpload(unrecorded).ok()) {
      description += "\n(the upload record could not be written to the database either)";
    }
  }
  ShowDbMessage("Database error\n", description, kTail);
  SetDbAvailable(false);
  return st.code;
}

// Unlike the draw path, a failed upload record only shows a message and leaves the store open.
int SerialDatabase::WriteUploadRecord(const UploadRecord& upload) {
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  if (store_ != nullptr) st = store_->AddUpload(upload);
  if (st.ok()) return 0;
  if (st.code == 0) st.code = kDbErrorGeneric;
  ShowMessage(kAppName, "Upload record not written to the serial keys database\n" + st.description, MessageIcon::Error);
  return st.code;
}

// Column names match the reader's kColumns without id, plus f_label. Every text is cleaned, and an
// empty serial_not_recorded or label is stored as NULL, which the reader gives back as an unset
// optional.
std::vector<UploadColumn> UploadRecordColumns(const UploadRecord& r) {
  const auto text = [](const std::string& value) { return UploadColumnValue(CleanText(value)); };
  const auto optional = [](const auto& value) {
    return value ? UploadColumnValue(static_cast<std::int64_t>(*value)) : UploadColumnValue();
  };
  return {
      {"f_time", text(FormatUtcTime(r.time))},
      {"f_station", text(r.station)},
      {"f_user", text(r.user)},
      {"f_tool_version", text(r.tool_version)},
      {"f_front_end", text(r.front_end)},
      {"f_port", text(r.port)},
      {"f_bridge_serial", text(r.bridge_serial)},
      {"f_file", text(r.file)},
      {"f_file_size", static_cast<std::int64_t>(r.file_size)},
      {"f_sha256", text(r.sha256)},
      {"f_version", static_cast<std::int64_t>(r.version)},
      {"f_device_code", static_cast<std::int64_t>(r.device_code)},
      {"f_device_id", text(r.device_id)},
      {"f_logger_device_code", optional(r.logger_device_code)},
      {"f_logger_version", optional(r.logger_version)},
      {"f_ser_num", optional(r.serial)},
      {"f_serial_source", text(r.serial_source)},
      {"f_result", static_cast<std::int64_t>(r.result)},
      {"f_last_line", text(r.last_line)},
      {"f_duration_ms", static_cast<std::int64_t>(r.duration_ms)},
      {"f_serial_not_recorded", r.serial_not_recorded.empty() ? UploadColumnValue() : text(r.serial_not_recorded)},
      {"f_label", r.label.empty() ? UploadColumnValue() : text(r.label)},
  };
}

// Turning availability off drops the store, the current draw and every kept number together, so
// none of them refer to a closed store.
void SerialDatabase::SetDbAvailable(bool available) {
  available_ = available;
  if (available) return;
  store_.reset();  // its reservations end with it
  draw_.reset();
  kept_.clear();
}

// Host name and process id, for example "bench:4242". StationAlive splits it at the last colon.
std::string StationName() { return HostName() + ":" + std::to_string(::getpid()); }

// alive stays true whenever it cannot be shown false: on a store error, while the number is
// reserved elsewhere, and for a station name without a usable process id.
DbStatus StationAlive(SerialStore& store, const SerialClaim& claim, bool& alive) {
  alive = true;
  bool reserved = true;
  if (DbStatus st = store.IsReservedElsewhere(claim.number, reserved); !st.ok() || reserved) return st;
  const std::string self = StationName();
  const std::string_view station(claim.station);
  // Without a colon the whole name is compared as the host, and the process id is left empty.
  const std::size_t colon = station.rfind(':');
  // Compares host parts only. For example, "benchB:10" against this station "benchA:77" is another
  // host.
  if (station.substr(0, colon) != std::string_view(self).substr(0, self.rfind(':'))) {
    alive = false;  // another host's station without its reservation: it has let the number go
    return {};
  }
  // This host: its process decides. A station name that names no process leaves the doubt.
  const std::string_view digits = colon == std::string_view::npos ? std::string_view() : station.substr(colon + 1);
  long long pid = 0;
  // The whole remainder must be a positive number within pid_t. Something like "4242x" or "0"
  // leaves alive true.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // kill with signal 0 only probes: success or EPERM means the process exists, and only ESRCH
  // counts as gone.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max()) {
    return {};
  }
  // EPERM: the process exists but belongs to another user.
  alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  return {};
}

// Releases the claim only if it exists and its station is judged gone, and records an audit entry
// with the release. The result tells the caller which case applied.
ClaimRelease ReleaseAbandonedClaim(SerialStore& store, std::int64_t number, SerialClaim& claim, DbStatus& status) {
  std::vector<SerialClaim> claims;
  if (status = store.ListClaims(claims); !status.ok()) return ClaimRelease::Failed;
  const auto found =
      std::find_if(claims.begin(), claims.end(), [&](const SerialClaim& c) { return c.number == number; });
  if (found == claims.end()) return ClaimRelease::NotClaimed;
  claim = *found;
  bool alive = true;
  if (status = StationAlive(store, claim, alive); !status.ok()) return ClaimRelease::Failed;
  if (alive) return ClaimRelease::StationAlive;

  // The audit details keep this key order because ordered_json preserves insertion order.
  nlohmann::ordered_json details;
  details["serial"] = FormatSerial(static_cast<std::uint32_t>(number));
  details["claim_station"] = CleanText(claim.station);
  details["claim_time"] = FormatUtcTime(TimeOfOleDate(claim.ole_date));
  details["claim_state"] = CleanText(claim.state);
  const AuditEntry entry = MakeAuditEntry("release", details.dump());
  // The claim's station is passed along. A kDbErrorNotClaimed answer from the store is reported as
  // NotClaimed, and any other error as Failed.
  if (status = store.ReleaseClaimAudited(number, claim.station, entry); !status.ok()) {
    if (status.code == kDbErrorNotClaimed) return ClaimRelease::NotClaimed;
    return ClaimRelease::Failed;
  }
  return ClaimRelease::Released;
}

// Station and user are cleaned like other stored text; action and details are taken as given.
AuditEntry MakeAuditEntry(std::string action, std::string details) {
  AuditEntry entry;
  entry.time = FormatUtcTime(std::chrono::system_clock::now());
  entry.station = CleanText(StationName());
  entry.user = CleanText(OsUserName());
  entry.action = std::move(action);
  entry.details = std::move(details);
  return entry;
}

// The image's user, station and time are overwritten from the audit entry, so the approval and its
// audit record agree.
DbStatus ApproveImage(SerialStore& store, ApprovedImage image, bool& added) {
  const AuditEntry entry = MakeAuditEntry("approve", {});
  image.file = CleanText(image.file);
  image.device_id = CleanText(image.device_id);
  image.note = CleanText(image.note);
  image.user = entry.user;
  image.station = entry.station;
  image.time = entry.time;
  nlohmann::ordered_json details;
  details["sha256"] = image.sha256;
  details["file"] = image.file;
  // Only the low 16 bits of the version are formatted.
  details["version"] = FormatVersion(static_cast<std::uint16_t>(image.version));
  details["device_code"] = image.device_code;
  details["device_id"] = image.device_id;
  details["note"] = image.note;
  AuditEntry with_details = entry;
  with_details.details = details.dump();
  return store.AddApproved(image, with_details, added);
}

// file and version are added to the details only when the image is currently listed; the removal
// is asked for either way.
DbStatus RevokeImage(SerialStore& store, const std::string& sha256) {
  std::vector<ApprovedImage> images;
  if (DbStatus st = store.ListApproved(images); !st.ok()) return st;
  nlohmann::ordered_json details;
  details["sha256"] = sha256;
  const auto found =
      std::find_if(images.begin(), images.end(), [&](const ApprovedImage& i) { return i.sha256 == sha256; });
  if (found != images.end()) {
    details["file"] = CleanText(found->file);
    details["version"] = FormatVersion(static_cast<std::uint16_t>(found->version));
  }
  return store.RemoveApproved(sha256, MakeAuditEntry("revoke", details.dump()));
}

// Audits a serial number typed by hand. A failure is returned and described through failure, but
// it neither shows a message nor closes the store.
int SerialDatabase::AuditTypedNumber(std::uint32_t number, std::string* failure) {
  nlohmann::ordered_json details;
  details["serial"] = FormatSerial(number);
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  if (store_ != nullptr) st = store_->AppendAudit(MakeAuditEntry("typed", details.dump()));
  if (st.ok()) return 0;
  if (st.code == 0) st.code = kDbErrorGeneric;
  if (failure != nullptr) *failure = st.description;
  return st.code;
}

// A store error gives kUnknown with its text in failure, leaving the caller to choose what an
// unknown answer means.
ImageApproval SerialDatabase::CheckImageApproval(const std::string& sha256, std::string* failure) {
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  std::int64_t listed = 0;
  bool approved = false;
  if (store_ != nullptr) st = store_->CheckApproved(sha256, listed, approved);
  if (!st.ok()) {
    if (failure != nullptr) *failure = st.description;
    return ImageApproval::kUnknown;
  }
  // When the store reports no listed images, any image is allowed; otherwise only an approved one
  // is.
  return listed == 0 || approved ? ImageApproval::kAllowed : ImageApproval::kNotApproved;
}

// Like WriteUploadRecord, a failure shows a message but keeps the store open.
int SerialDatabase::SetUploadLabel(std::uint32_t number, const std::string& label) {
  DbStatus st{kDbErrorGeneric, std::string(kNotOpenText)};
  if (store_ != nullptr) st = store_->SetUploadLabel(number, CleanText(label));
  if (st.ok()) return 0;
  if (st.code == 0) st.code = kDbErrorGeneric;
  ShowMessage(kAppName, "Upload record not written to the serial keys database\n" + st.description, MessageIcon::Error);
  return st.code;
}

double OleAutomationDate(std::chrono::system_clock::time_point t) {
  // 25569 days lie between 1899-12-30 and 1970-01-01.
  constexpr double kUnixEpochOleDays = 25569.0;
  constexpr double kMsPerDay = 86400000.0;
  // Example: one day after the Unix epoch is 86400000 ms, giving 25570.0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return kUnixEpochOleDays + static_cast<double>(ms) / kMsPerDay;
}

// The same conversion TimeOfOleDate reverses, to the millisecond.
double OleAutomationDateNowUtc() { return OleAutomationDate(std::chrono::system_clock::now()); }

}  // namespace corvax
