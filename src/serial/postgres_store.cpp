/*
 * Keeps the station's serial numbers, claims, upload records, audit log and approved images in
 * PostgreSQL through libpq. OpenPostgresStore connects, and Prepare then makes the connection
 * non-blocking, sets a statement timeout, creates or upgrades the tables under a
 * transaction-scoped advisory lock and takes the reservation lock space from ser_num_temp's oid.
 * Every later call goes Query or Command, then Run, which sends one statement and polls until its
 * results arrive or call_timeout_ms_ runs out. A timeout or a lost connection sets broken_, and
 * from then on every call fails at once with the same text. Check turns each result into a
 * DbStatus with the password masked. Reservations are session advisory locks listed in held_, and
 * they are released when the store is destroyed.
 */
#include "serial/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"

namespace corvax {
namespace {

// ReleaseClaimAudited and RemoveApproved give their own DbStatus codes for a row that is not
// there; every other failure here carries this code.
constexpr int kPgError = 1;  // error code of every failure of this store
// The same four characters stand in for a password of any length, so a message never shows how
// long it was.
constexpr std::string_view kMask = "****";

// Serialises table creation between stations (the two-key advisory space, apart from the
// one-key space of the reservations).
constexpr const char* kSchemaLockSql = "SELECT pg_advisory_xact_lock(1129862209, 1)";
// Each statement uses IF NOT EXISTS, so a store that is already up to date is left as it is. The
// whole text goes through Command, a plain send, because a parameterised send takes only one
// statement.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS ser_num("
    "  id bigserial, f_ser_num bigint, f_date double precision);"
    "CREATE TABLE IF NOT EXISTS ser_num_temp(f_ser_num bigint);"
    "CREATE INDEX IF NOT EXISTS ser_num_temp_f_ser_num ON ser_num_temp(f_ser_num);"
    "CREATE TABLE IF NOT EXISTS ser_num_claim(f_ser_num bigint PRIMARY KEY, f_station text NOT NULL,"
    "  f_date double precision NOT NULL, f_state text NOT NULL DEFAULT 'claimed');"
    "CREATE TABLE IF NOT EXISTS upload_record(id bigserial PRIMARY KEY, f_time text NOT NULL, f_station text,"
    "  f_user text, f_tool_version text, f_front_end text, f_port text, f_bridge_serial text, f_file text,"
    "  f_file_size bigint, f_sha256 text, f_version bigint, f_device_code bigint, f_device_id text,"
    "  f_logger_device_code bigint, f_logger_version bigint, f_ser_num bigint, f_serial_source text,"
    "  f_result bigint NOT NULL, f_last_line text, f_duration_ms bigint, f_serial_not_recorded text, f_label text);"
    // upload_record of older stores has no label column.
    "ALTER TABLE upload_record ADD COLUMN IF NOT EXISTS f_label text;"
    "CREATE INDEX IF NOT EXISTS upload_record_f_ser_num ON upload_record(f_ser_num);"
    "CREATE INDEX IF NOT EXISTS upload_record_f_time ON upload_record(f_time, f_result);"
    "CREATE INDEX IF NOT EXISTS upload_record_f_station ON upload_record(f_station, id);"
    "CREATE TABLE IF NOT EXISTS audit_log(id bigserial PRIMARY KEY, f_time text NOT NULL, f_station text NOT NULL,"
    "  f_user text, f_action text NOT NULL, f_details text);"
    "CREATE INDEX IF NOT EXISTS audit_log_f_time ON audit_log(f_time);"
    "CREATE TABLE IF NOT EXISTS approved_image(id bigserial PRIMARY KEY, f_sha256 text NOT NULL UNIQUE, f_file text,"
    "  f_version bigint, f_device_code bigint, f_device_id text, f_note text, f_user text, f_station text,"
    "  f_time text NOT NULL);";
// Tables made by older stations have no append-order column; it is added (numbering the rows in
// the order the table returns them) without touching their values.
constexpr const char* kHasIdSql =
    "SELECT count(*) FROM pg_attribute WHERE attrelid = 'ser_num'::regclass AND attname = 'id' "
    "AND NOT attisdropped";
// A bigserial column is created with a sequence default, and the existing rows are numbered when
// the column is added.
constexpr const char* kAddIdSql = "ALTER TABLE ser_num ADD COLUMN id bigserial";
// The index name also appears in the duplicate message that Record builds.
constexpr const char* kUniqueIndexSql = "CREATE UNIQUE INDEX IF NOT EXISTS ser_num_f_ser_num_key ON ser_num(f_ser_num)";
// Used only when the unique index cannot be built because the table already holds duplicates.
constexpr const char* kPlainIndexSql = "CREATE INDEX IF NOT EXISTS ser_num_f_ser_num ON ser_num(f_ser_num)";
// The SQLSTATE of a unique violation.
constexpr const char* kUniqueViolation = "23505";

// The deleters let ConnPtr and ResultPtr end connections and results on every return path;
// unique_ptr never calls them for null.
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// The notice processor drops the server's notices, such as the "already exists" notices of
// kSchemaSql, so they never reach libpq's default output on standard error.
void IgnoreNotice(void*, const char*) {}

// libpq messages end in a line break. Only trailing line breaks and spaces are cut; leading text
// stays.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An empty pattern returns at once, because find("") matches at every position. The search resumes
// past the inserted text, so a replacement that contains the pattern is not scanned again: "ab"
// with "a" replaced by "aa" gives "aab", and the next search starts at index 2.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// The password exactly as written in the URI's user information, percent-encoding and all.
std::string RawUriPassword(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = uri.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // The search for '@' runs from the end, so an unencoded '@' inside the password still leaves the
  // host after the last one.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

// The password as libpq understands the connection string (decoded, from any spelling).
std::string ParsedPassword(std::string_view uri) {
  std::string result;
  char* err = nullptr;
  // PQconninfoParse takes both the URI and the keyword=value form. Its error text is freed unread,
  // and a string it cannot parse gives an empty password.
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (options == nullptr) return result;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) result = o->val;
  }
  PQconninfoFree(options);
  return result;
}

// Masks what follows "://user:" up to '@', and the value of "password=".
void MaskPatterns(std::string& text) {
  for (std::size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
    const std::size_t start = pos + 3;
    // The authority ends at a path, a query, a fragment, whitespace or a quote; with none of these
    // it runs to the end of the text.
    const std::size_t end = text.find_first_of("/?# \t\n\"'", start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    const std::size_t at = text.rfind('@', stop);
    // No '@' between "://" and the authority's end means there is no user information to mask.
    if (at == std::string::npos || at < start) continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, kMask);
  }
  constexpr std::string_view kKey = "password=";
  for (std::size_t pos = text.find(kKey); pos != std::string::npos; pos = text.find(kKey, pos + kKey.size())) {
    const std::size_t start = pos + kKey.size();
    std::size_t end = start;
    // A quoted value is masked up to and including its closing quote, or to the end of the text
    // when no quote closes it. An unquoted value ends at a blank or '&', which also covers
    // "?password=x&sslmode=require".
    if (end < text.size() && text[end] == '\'') {
      end = text.find('\'', end + 1);
      end = end == std::string::npos ? text.size() : end + 1;
    } else {
      end = text.find_first_of(" &\t\n", start);
      if (end == std::string::npos) end = text.size();
    }
    text.replace(start, end - start, kMask);
  }
}

std::string ToText(std::int64_t value) { return std::to_string(value); }

// The text is the shortest form that reads back as the same double. If to_chars fails, the
// parameter sent is "0".
std::string ToText(double value) {
  std::array<char, 64> buf{};
  // to_chars keeps the decimal point whatever the process's locale.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

// The store owns one libpq connection and keeps all of its state beside it: the advisory lock
// space, the numbers this session holds locked, a notice left for the caller, and the broken latch
// with its text.
class PostgresStore final : public SerialStore {
 public:
  PostgresStore(ConnPtr conn, std::string uri, int call_timeout_ms)
      : conn_(std::move(conn)), uri_(std::move(uri)), call_timeout_ms_(call_timeout_ms) {}
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;
  // The server ends a closed session's locks only when its backend has gone; releasing first
  // frees the number at once for the other stations.
  ~PostgresStore() override { ReleaseReservation(); }

  std::string TakeOpenNotice() override { return std::exchange(notice_, {}); }

  // The order matters. Non-blocking mode comes before any call. Table creation and the unique
  // index run in separate transactions, so a refused unique index cannot roll back the tables. The
  // oid is read only after ser_num_temp surely exists.
  DbStatus Prepare() {
    // Without blocking sends, a stalled server could hold a call in its write past the limit.
    if (PQsetnonblocking(conn_.get(), 1) != 0) return {kPgError, Trim(PQerrorMessage(conn_.get()))};
    // statement_timeout makes the server stop a long statement by itself, apart from the
    // client-side limit in Run.
    if (DbStatus st = Command("SET statement_timeout = " + std::to_string(kPgStatementTimeoutMs)); !st.ok()) return st;
    if (DbStatus st = Transaction([this] { return UpgradeTables(); }); !st.ok()) return st;
    if (DbStatus st = Transaction([this] { return AddUniqueIndex(); }); !st.ok()) return st;
    ResultPtr res = Query("SELECT 'ser_num_temp'::regclass::oid::bigint", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    if (PQntuples(res.get()) != 1) return {kPgError, "cannot find the table ser_num_temp"};
    std::uint64_t oid = 0;
    const char* text = PQgetvalue(res.get(), 0, 0);
    // The oid moves to the high 32 bits, and LockKey ORs the number into the low half. Example:
    // oid 16390 (0x4006) gives lock_space_ 0x0000400600000000.
    std::from_chars(text, text + std::char_traits<char>::length(text), oid);
    lock_space_ = oid << 32;
    // The columns the draw relies on; fails on a table of another shape.
    ResultPtr probe = Query("SELECT id, f_ser_num, f_date FROM ser_num LIMIT 0", {});
    return Check(probe.get(), PGRES_TUPLES_OK);
  }

  DbStatus ReadLastRecorded(LastRecorded& out) override {
    out = LastRecorded{};
    // "Last" means the most recently appended row by id, not the largest number. The cast lets the
    // value be read as a double whatever integer type the column has.
    ResultPtr res = Query("SELECT f_ser_num::double precision FROM ser_num ORDER BY id DESC LIMIT 1", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    // With no rows, out stays as it was reset above. A NULL number is reported as is_null, not as
    // an error.
    if (PQntuples(res.get()) == 0) return {};
    out.empty = false;
    if (PQgetisnull(res.get(), 0, 0)) {
      out.is_null = true;
      return {};
    }
    const char* text = PQgetvalue(res.get(), 0, 0);
    const char* end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, out.value);
    if (ec != std::errc() || ptr != end) return {kPgError, "the last serial number in ser_num is out of range"};
    return {};
  }

  // A number counts as taken while it is claimed as well as once it is recorded. The LIMIT applies
  // to the whole UNION, so one row is enough.
  DbStatus IsRecorded(std::int64_t number, bool& recorded) override {
    ResultPtr res = Query("SELECT 1 FROM ser_num WHERE f_ser_num = $1::bigint "
                          "UNION ALL SELECT 1 FROM ser_num_claim WHERE f_ser_num = $1::bigint LIMIT 1",
                          {ToText(number)});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    recorded = PQntuples(res.get()) > 0;
    return {};
  }

  // The earliest row that has a date wins. A date that does not parse in full leaves ole_date
  // empty without an error.
  DbStatus RecordedDate(std::int64_t number, std::optional<double>& ole_date) override {
    ole_date.reset();
    ResultPtr res = Query("SELECT f_date FROM ser_num WHERE f_ser_num = $1::bigint AND f_date IS NOT NULL "
                          "ORDER BY id LIMIT 1",
                          {ToText(number)});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    if (PQntuples(res.get()) == 0) return {};
    const char* text = PQgetvalue(res.get(), 0, 0);
    const char* end = text + std::char_traits<char>::length(text);
    double value = 0;
    if (const auto [ptr, ec] = std::from_chars(text, end, value); ec == std::errc() && ptr == end) ole_date = value;
    return {};
  }

  // Example: above = 100, ser_num holds 101 and 102, and 104 is claimed. The candidates are 101,
  // 102, 103 and 105; 101 and 102 are in use, so the result is 103.
  DbStatus FirstFreeAbove(std::int64_t above, std::int64_t& next) override {
    // The next free number above $1 is $1 + 1 or one above a number in use; both tables are
    // searched by their indexes on f_ser_num.
    ResultPtr res = Query("SELECT min(c) FROM (SELECT $1::bigint + 1 AS c"
                          " UNION ALL SELECT f_ser_num::bigint + 1 FROM ser_num WHERE f_ser_num > $1::bigint"
                          " UNION ALL SELECT f_ser_num + 1 FROM ser_num_claim WHERE f_ser_num > $1::bigint) AS cand"
                          " WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = cand.c)"
                          " AND NOT EXISTS (SELECT 1 FROM ser_num_claim WHERE f_ser_num = cand.c)",
                          {ToText(above)});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    // A NULL minimum means no candidate was free, and this is reported as an error.
    if (PQntuples(res.get()) != 1 || PQgetisnull(res.get(), 0, 0)) {
      return {kPgError, "no free serial number above " + std::to_string(above)};
    }
    const char* text = PQgetvalue(res.get(), 0, 0);
    const char* end = text + std::char_traits<char>::length(text);
    if (const auto [ptr, ec] = std::from_chars(text, end, next); ec != std::errc() || ptr != end) {
      return {kPgError, "no free serial number above " + std::to_string(above)};
    }
    return {};
  }

  // A number already in held_ reports Taken without a second lock, so one ReleaseReservation is
  // enough to free it.
  ReserveResult TryReserve(std::int64_t number, DbStatus& status) override {
    // Session advisory locks count: a second lock of a held number would need a second unlock.
    if (held_.contains(number)) return ReserveResult::Taken;
    const std::int64_t key = LockKey(number);
    ResultPtr res = Query("SELECT pg_try_advisory_lock($1::bigint)", {ToText(key)});
    if (status = Check(res.get(), PGRES_TUPLES_OK); !status.ok()) return ReserveResult::Failed;
    // libpq gives a boolean as "t" or "f". Anything other than one "t" row means another session
    // holds the lock.
    if (PQntuples(res.get()) != 1 || std::string_view(PQgetvalue(res.get(), 0, 0)) != "t") {
      return ReserveResult::Busy;
    }
    held_.insert(number);
    return ReserveResult::Taken;
  }

  void ReleaseReservation(std::int64_t number) override {
    // Erasing first makes the release of a number this session does not hold do nothing. On a
    // broken connection no unlock is sent, since Run would refuse it anyway.
    if (held_.erase(number) == 0) return;
    // A connection that failed (or timed out) has lost its session, or soon will, and with it the
    // lock.
    if (!broken_) ResultPtr res = Query("SELECT pg_advisory_unlock($1::bigint)", {ToText(LockKey(number))});
  }

  // Each pass releases the first element, and that removes it from held_, so the loop ends once
  // held_ is empty.
  void ReleaseReservation() override {
    while (!held_.empty()) ReleaseReservation(*held_.begin());
  }

  // Example: the key 0x0000400600000005 is looked for as classid 16390 and objid 5. Excluding this
  // backend's pid keeps the station's own reservation from counting.
  DbStatus IsReservedElsewhere(std::int64_t number, bool& held) override {
    // A one-key advisory lock shows in pg_locks with the key's high half as classid, its low half
    // as objid and objsubid 1; advisory keys belong to one database.
    const auto key = static_cast<std::uint64_t>(LockKey(number));
    ResultPtr res = Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"
                          " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
                          " AND classid::bigint = $1::bigint AND objid::bigint = $2::bigint AND objsubid = 1"
                          " AND pid <> pg_backend_pid()",
                          {std::to_string(key >> 32), std::to_string(key & 0xFFFFFFFFU)});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    // count(*) always gives one row; "0" means no other session holds the number.
    held = PQntuples(res.get()) == 1 && std::string_view(PQgetvalue(res.get(), 0, 0)) != "0";
    return {};
  }

  DbStatus ReleaseClaimAudited(std::int64_t number, const std::string& claim_station,
                               const AuditEntry& entry) override {
    // The claim is removed only when it belongs to claim_station. The audit row goes in the same
    // transaction, so the release and its audit entry are stored together or not at all.
    return Transaction([&]() -> DbStatus {
      ResultPtr end = Query("DELETE FROM ser_num_claim WHERE f_ser_num = $1::bigint AND f_station = $2::text",
                            {ToText(number), claim_station});
      if (DbStatus st = Check(end.get(), PGRES_COMMAND_OK); !st.ok()) return st;
      if (std::string_view(PQcmdTuples(end.get())) != "1") {
        return {kDbErrorNotClaimed, "serial number " + std::to_string(number) + " is not claimed by " + claim_station};
      }
      return InsertAudit(entry);
    });
  }

  DbStatus AddApproved(const ApprovedImage& image, const AuditEntry& entry, bool& added) override {
    added = false;
    // ON CONFLICT makes a hash that is already listed a success with added false and no audit row.
    DbStatus st = Transaction([&]() -> DbStatus {
      ResultPtr add = Query("INSERT INTO approved_image(f_sha256, f_file, f_version, f_device_code, f_device_id,"
                            " f_note, f_user, f_station, f_time) VALUES($1::text, $2::text, $3::bigint, $4::bigint,"
                            " $5::text, $6::text, $7::text, $8::text, $9::text) ON CONFLICT (f_sha256) DO NOTHING",
                            {image.sha256, image.file, ToText(image.version), ToText(image.device_code),
                             image.device_id, image.note, image.user, image.station, image.time});
      if (DbStatus status = Check(add.get(), PGRES_COMMAND_OK); !status.ok()) return status;
      added = std::string_view(PQcmdTuples(add.get())) == "1";
      return added ? InsertAudit(entry) : DbStatus{};
    });
    // A failed commit rolls the insert back, so added must not stay true.
    if (!st.ok()) added = false;
    return st;
  }

  DbStatus RemoveApproved(const std::string& sha256, const AuditEntry& entry) override {
    // The approved list has at most one row per hash (UNIQUE f_sha256), so any count other than
    // "1" means the hash was not listed, and nothing is audited.
    return Transaction([&]() -> DbStatus {
      ResultPtr del = Query("DELETE FROM approved_image WHERE f_sha256 = $1::text", {sha256});
      if (DbStatus st = Check(del.get(), PGRES_COMMAND_OK); !st.ok()) return st;
      if (std::string_view(PQcmdTuples(del.get())) != "1") {
        return {kDbErrorNotApproved, "image " + sha256 + " is not on the approved list"};
      }
      return InsertAudit(entry);
    });
  }

  // libpq gives a NULL column as an empty string, which Int then reads as 0.
  DbStatus ListApproved(std::vector<ApprovedImage>& out) override {
    out.clear();
    ResultPtr res = Query("SELECT f_sha256, f_file, f_version, f_device_code, f_device_id, f_note, f_user, f_station,"
                          " f_time FROM approved_image ORDER BY id",
                          {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
      ApprovedImage image;
      image.sha256 = PQgetvalue(res.get(), row, 0);
      image.file = PQgetvalue(res.get(), row, 1);
      image.version = Int(PQgetvalue(res.get(), row, 2));
      image.device_code = Int(PQgetvalue(res.get(), row, 3));
      image.device_id = PQgetvalue(res.get(), row, 4);
      image.note = PQgetvalue(res.get(), row, 5);
      image.user = PQgetvalue(res.get(), row, 6);
      image.station = PQgetvalue(res.get(), row, 7);
      image.time = PQgetvalue(res.get(), row, 8);
      out.push_back(std::move(image));
    }
    return {};
  }

  DbStatus CheckApproved(const std::string& sha256, std::int64_t& listed, bool& approved) override {
    listed = 0;
    approved = false;
    // One round trip gives both the size of the list and whether the hash is on it, so the caller
    // can tell an empty list from a missing hash.
    ResultPtr res = Query("SELECT (SELECT count(*) FROM approved_image),"
                          " EXISTS (SELECT 1 FROM approved_image WHERE f_sha256 = $1::text)",
                          {sha256});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    if (PQntuples(res.get()) != 1) return {kPgError, "the approved list could not be read"};
    listed = Int(PQgetvalue(res.get(), 0, 0));
    approved = std::string_view(PQgetvalue(res.get(), 0, 1)) == "t";
    return {};
  }

  DbStatus AppendAudit(const AuditEntry& entry) override { return InsertAudit(entry); }

  DbStatus ListAudit(const std::optional<std::string>& since, std::vector<AuditEntry>& out) override {
    out.clear();
    // since is compared as text, so it selects by time only for times written in one fixed-width
    // form.
    ResultPtr res = since
                        ? Query("SELECT f_time, f_station, f_user, f_action, f_details FROM audit_log"
                                " WHERE f_time >= $1::text ORDER BY id",
                                {*since})
                        : Query("SELECT f_time, f_station, f_user, f_action, f_details FROM audit_log ORDER BY id", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
      out.push_back({PQgetvalue(res.get(), row, 0), PQgetvalue(res.get(), row, 1), PQgetvalue(res.get(), row, 2),
                     PQgetvalue(res.get(), row, 3), PQgetvalue(res.get(), row, 4)});
    }
    return {};
  }

  // Every successful database-sourced upload of the number gets the label. Matching no row still
  // returns success.
  DbStatus SetUploadLabel(std::int64_t number, const std::string& label) override {
    ResultPtr res = Query("UPDATE upload_record SET f_label = $2::text WHERE f_ser_num = $1::bigint AND f_result = 0"
                          " AND f_serial_source = 'database'",
                          {ToText(number), label});
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus KeepCandidateRow(std::int64_t number) override {
    // The reservation keeps other stations off this number, so check and insert cannot race.
    ResultPtr res = Query("INSERT INTO ser_num_temp(f_ser_num) SELECT $1::bigint "
                          "WHERE NOT EXISTS (SELECT 1 FROM ser_num_temp WHERE f_ser_num = $1::bigint)",
                          {ToText(number)});
    // Running it again for a number already kept inserts nothing and is not an error.
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus Claim(std::int64_t number, const std::string& station, double ole_date) override {
    // The claim is refused when the number is already in ser_num. A second claim of the same
    // number breaks the primary key, and the server's error comes back through Check.
    ResultPtr res = Query("INSERT INTO ser_num_claim(f_ser_num, f_station, f_date, f_state) "
                          "SELECT $1::bigint, $2::text, $3::double precision, 'claimed' "
                          "WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = $1::bigint)",
                          {ToText(number), station, ToText(ole_date)});
    if (DbStatus st = Check(res.get(), PGRES_COMMAND_OK); !st.ok()) return st;
    if (std::string_view(PQcmdTuples(res.get())) != "1") {
      return {kPgError, "serial number " + std::to_string(number) + " is recorded already"};
    }
    return {};
  }

  // Unlike ReleaseClaimAudited, this removes the claim whoever made it, and finding no claim is
  // not an error.
  DbStatus ReleaseClaim(std::int64_t number) override {
    ResultPtr res = Query("DELETE FROM ser_num_claim WHERE f_ser_num = $1::bigint", {ToText(number)});
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus ListClaims(std::vector<SerialClaim>& out) override {
    out.clear();
    ResultPtr res = Query("SELECT f_ser_num, f_station, f_date, f_state FROM ser_num_claim ORDER BY f_ser_num", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
      SerialClaim claim;
      const char* number = PQgetvalue(res.get(), row, 0);
      // A field that does not parse leaves the SerialClaim's default value.
      std::from_chars(number, number + std::char_traits<char>::length(number), claim.number);
      claim.station = PQgetvalue(res.get(), row, 1);
      const char* date = PQgetvalue(res.get(), row, 2);
      std::from_chars(date, date + std::char_traits<char>::length(date), claim.ole_date);
      claim.state = PQgetvalue(res.get(), row, 3);
      out.push_back(std::move(claim));
    }
    return {};
  }

  DbStatus AddUpload(const UploadRecord& upload) override { return InsertUpload(upload); }

  DbStatus Record(std::int64_t number, double ole_date, const UploadRecord* upload) override {
    // The number, the end of its claim and the upload row are committed together, so a recorded
    // number never keeps a stale claim.
    return Transaction([&]() -> DbStatus {
      ResultPtr res = Query("INSERT INTO ser_num(f_ser_num, f_date) SELECT $1::bigint, $2::double precision "
                            "WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = $1::bigint)",
                            {ToText(number), ToText(ole_date)});
      if (DbStatus st = Check(res.get(), PGRES_COMMAND_OK); !st.ok()) return st;
      // Zero rows inserted means the number was already there. The message carries the unique
      // index's name whether the index or the NOT EXISTS check stopped the insert.
      if (std::string_view(PQcmdTuples(res.get())) != "1") {
        return {kPgError, "duplicate key value violates unique constraint \"ser_num_f_ser_num_key\": serial number " +
                              std::to_string(number) + " is recorded already"};
      }
      ResultPtr end = Query("DELETE FROM ser_num_claim WHERE f_ser_num = $1::bigint", {ToText(number)});
      // With no upload, the delete's status is the result.
      if (DbStatus st = Check(end.get(), PGRES_COMMAND_OK); !st.ok() || upload == nullptr) return st;
      return InsertUpload(*upload);
    });
  }

 private:
  // A failed body or a failed COMMIT is rolled back. On a broken connection ROLLBACK is skipped,
  // because the session and its transaction are gone with it.
  template <typename Body>
  DbStatus Transaction(Body body) {
    if (DbStatus st = Command("BEGIN"); !st.ok()) return st;
    DbStatus st = body();
    if (st.ok()) st = Command("COMMIT");
    if (!st.ok() && !broken_) (void)Command("ROLLBACK");
    return st;
  }

  DbStatus InsertAudit(const AuditEntry& entry) {
    ResultPtr add = Query("INSERT INTO audit_log(f_time, f_station, f_user, f_action, f_details)"
                          " VALUES($1::text, $2::text, $3::text, $4::text, $5::text)",
                          {entry.time, entry.station, entry.user, entry.action, entry.details});
    return Check(add.get(), PGRES_COMMAND_OK);
  }

  // Text that does not parse gives 0.
  static std::int64_t Int(const char* text) {
    std::int64_t value = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return value;
  }

  // One row of upload_record; every value a bound parameter (a null pointer for a null value).
  DbStatus InsertUpload(const UploadRecord& upload) {
    // texts keeps the converted numbers alive until Run has sent them. A column holding neither a
    // number nor a string keeps a null pointer and is stored as SQL NULL.
    const std::vector<UploadColumn> columns = UploadRecordColumns(upload);
    std::string sql = "INSERT INTO upload_record(";
    std::string placeholders;
    std::vector<std::string> texts(columns.size());
    std::vector<const char*> values(columns.size(), nullptr);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const bool number = std::holds_alternative<std::int64_t>(columns[i].value);
      sql += std::string(i == 0 ? "" : ", ") + columns[i].name;
      // Untyped: the server takes each parameter's type from its column.
      placeholders += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
      if (number) {
        texts[i] = ToText(std::get<std::int64_t>(columns[i].value));
        values[i] = texts[i].c_str();
      } else if (const auto* text = std::get_if<std::string>(&columns[i].value)) {
        values[i] = text->c_str();
      }
    }
    sql += ") VALUES(" + placeholders + ")";
    ResultPtr res = Run(sql, &values);
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus UpgradeTables() {
    // The advisory lock lasts until the transaction ends, so two stations never run the schema
    // statements at the same time.
    ResultPtr lock = Query(kSchemaLockSql, {});
    if (DbStatus st = Check(lock.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    if (DbStatus st = Command(kSchemaSql); !st.ok()) return st;
    ResultPtr has_id = Query(kHasIdSql, {});
    if (DbStatus st = Check(has_id.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    // count(*) comes back as text; "0" means ser_num still lacks its id column.
    if (std::string_view(PQgetvalue(has_id.get(), 0, 0)) == "0") return Command(kAddIdSql);
    return {};
  }

  // An older table may hold a number twice: it is then used with a plain index, and the draw and
  // the record check each number themselves.
  DbStatus AddUniqueIndex() {
    ResultPtr lock = Query(kSchemaLockSql, {});
    if (DbStatus st = Check(lock.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    ResultPtr res = Query(kUniqueIndexSql, {});
    // A failed statement aborts the transaction. That is why, on a duplicate, it is rolled back
    // and begun again before the plain index is made, and the schema lock, freed by the ROLLBACK,
    // is taken again. The enclosing Transaction commits the result.
    if (Check(res.get(), PGRES_COMMAND_OK).ok()) return {};
    const char* state = res != nullptr ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    // Only a unique violation falls back to the plain index; any other failure is returned as it
    // is.
    if (state == nullptr || std::string_view(state) != kUniqueViolation) return Check(res.get(), PGRES_COMMAND_OK);
    if (DbStatus st = Command("ROLLBACK"); !st.ok()) return st;
    if (DbStatus st = Command("BEGIN"); !st.ok()) return st;
    ResultPtr relock = Query(kSchemaLockSql, {});
    if (DbStatus st = Check(relock.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    // The notice is kept for TakeOpenNotice, which hands it over once and then empties it.
    notice_ = DuplicateNotice();
    return Command(kPlainIndexSql);
  }

  std::string DuplicateNotice() {
    std::string example;
    ResultPtr res = Query("SELECT f_ser_num, count(*) FROM ser_num WHERE f_ser_num IS NOT NULL "
                          "GROUP BY f_ser_num HAVING count(*) > 1 ORDER BY f_ser_num LIMIT 1",
                          {});
    if (Check(res.get(), PGRES_TUPLES_OK).ok() && PQntuples(res.get()) == 1) {
      // Example: " (4711 appears 2 times)".
      example = std::string(" (") + PQgetvalue(res.get(), 0, 0) + " appears " + PQgetvalue(res.get(), 0, 1) + " times)";
    }
    return "The serial keys database already records some serial numbers more than once" + example +
           ".\nIt is used without its unique index; new numbers are still checked before they are recorded.";
  }

  std::int64_t LockKey(std::int64_t number) const {
    // Example: lock_space_ 0x0000400600000000 and number 5 give the key 0x0000400600000005.
    return static_cast<std::int64_t>(lock_space_ | static_cast<std::uint64_t>(number));
  }

  ResultPtr Query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers point into params, which outlive the Run call that uses them.
    for (const auto& p : params) values.push_back(p.c_str());
    return Run(sql, &values);
  }

  DbStatus Command(const std::string& sql) {
    // Without parameters the send is a plain query, which accepts several statements separated by
    // ';'.
    ResultPtr res = Run(sql, nullptr);
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  // Sends one call and waits for all its results, at most call_timeout_ms_ in all. Returns the
  // first failed result, else the last one; null when the call could not be sent, failed on the
  // connection, or ran out of time (failure_ then says why).
  ResultPtr Run(const std::string& sql, const std::vector<const char*>* params) {
    // Cleared first, so Check never reports the reason left over from an earlier call.
    failure_.clear();
    if (broken_) {
      failure_ = broken_text_;
      return nullptr;
    }
    const int sent = params != nullptr ? PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(params->size()),
                                                           nullptr, params->data(), nullptr, nullptr, 0)
                                       : PQsendQuery(conn_.get(), sql.c_str());
    // A failed send leaves failure_ empty, and Check then falls back to libpq's connection
    // message.
    if (sent == 0) return nullptr;
    // One deadline covers flushing, waiting and reading all results of the call.
    const auto deadline = DeadlineAfterMs(call_timeout_ms_);
    ResultPtr kept;
    for (;;) {
      if (const Wait w = WaitForResult(deadline); w != Wait::Ready) {
        if (w == Wait::TimedOut) {
          CancelInBackground();
          broken_text_ = "the database server did not answer within " +
                         (call_timeout_ms_ % 1000 == 0 ? std::to_string(call_timeout_ms_ / 1000) + " s"
                                                       : std::to_string(call_timeout_ms_) + " ms");
        } else {
          broken_text_ = Trim(PQerrorMessage(conn_.get()));
          if (broken_text_.empty()) broken_text_ = "the connection to the database server was lost";
        }
        broken_ = true;
        failure_ = broken_text_;
        return nullptr;
      }
      ResultPtr res(PQgetResult(conn_.get()));
      if (res == nullptr) break;
      // The first failed result is kept, so a later success in a multi-statement call cannot hide
      // an error.
      const bool kept_failed = kept != nullptr && PQresultStatus(kept.get()) != PGRES_COMMAND_OK &&
                               PQresultStatus(kept.get()) != PGRES_TUPLES_OK;
      if (!kept_failed) kept = std::move(res);
    }
    // The connection can fail while its last results are read; the latch is then set so the next
    // call is refused.
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
      broken_ = true;
      broken_text_ = Trim(PQerrorMessage(conn_.get()));
      if (broken_text_.empty()) broken_text_ = "the connection to the database server was lost";
    }
    return kept;
  }

  enum class Wait { Ready, TimedOut, Lost };

  // Until PQgetResult would not block.
  Wait WaitForResult(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const int flushed = PQflush(conn_.get());
      if (flushed < 0) return Wait::Lost;
      if (flushed == 0 && PQisBusy(conn_.get()) == 0) return Wait::Ready;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      pollfd pfd{};
      pfd.fd = PQsocket(conn_.get());
      if (pfd.fd < 0) return Wait::Lost;
      pfd.events = static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0));
      // The extra millisecond keeps poll from waking just short of the deadline after the
      // remaining time was cut to whole milliseconds.
      const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      // An interrupted poll loops and is measured again against the same deadline.
      if (rc < 0 && errno != EINTR) return Wait::Lost;
      if (rc > 0 && (pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn_.get()) == 0) {
        return Wait::Lost;
      }
    }
  }

  // Asks the server to stop the call. The request opens a connection of its own and may take
  // time, so it runs apart; the cancel object does not depend on this connection.
  void CancelInBackground() {
    // The detached thread owns the cancel object and frees it. If the thread cannot be created, it
    // is freed here.
    PGcancel* cancel = PQgetCancel(conn_.get());
    if (cancel == nullptr) return;
    try {
      std::thread([cancel] {
        std::array<char, 256> err{};
        (void)PQcancel(cancel, err.data(), static_cast<int>(err.size()));
        PQfreeCancel(cancel);
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
    }
  }

  // failure_ (a timeout or a lost connection) comes first, then the result's own message, then the
  // connection's message. The text is always trimmed and redacted before it leaves the store.
  DbStatus Check(const PGresult* res, ExecStatusType expected) const {
    if (res != nullptr && PQresultStatus(res) == expected) return {};
    std::string text;
    if (res == nullptr && !failure_.empty()) {
      text = failure_;
    } else {
      const char* msg = res != nullptr ? PQresultErrorMessage(res) : "";
      text = (msg != nullptr && *msg != '\0') ? msg : PQerrorMessage(conn_.get());
    }
    if (text.empty()) text = "the database server gave no answer";
    return {kPgError, RedactPassword(Trim(std::move(text)), uri_)};
  }

  ConnPtr conn_;
  std::string uri_;
  int call_timeout_ms_;
  // Zero until Prepare has read ser_num_temp's oid.
  std::uint64_t lock_space_ = 0;
  // The numbers this session holds session advisory locks for, each once.
  std::set<std::int64_t> held_;
  std::string notice_;
  std::string failure_;  // why the last call gave no result
  bool broken_ = false;  // the connection timed out or was lost: no further call is sent
  // Kept so that every call after the break reports the same reason.
  std::string broken_text_;
};

}  // namespace

// Both spellings of the password are masked: the raw one with its percent-encoding and the decoded
// one libpq uses. The patterns then catch passwords of other connection strings quoted in the
// text. An empty password changes nothing.
std::string RedactPassword(std::string_view text, std::string_view uri) {
  std::string out(text);
  ReplaceAll(out, RawUriPassword(uri), kMask);
  ReplaceAll(out, ParsedPassword(uri), kMask);
  MaskPatterns(out);
  return out;
}

std::unique_ptr<SerialStore> OpenPostgresStore(const std::string& uri, DbStatus& status, int call_timeout_ms) {
  const std::string timeout = std::to_string(kPgConnectTimeoutS);
  // Later entries override earlier ones: the URI's own settings win over this default.
  const std::array<const char*, 3> keywords{"connect_timeout", "dbname", nullptr};
  const std::array<const char*, 3> values{timeout.c_str(), uri.c_str(), nullptr};
  ConnPtr conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (conn == nullptr) {
    status = {kPgError, "out of memory"};
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    status = {kPgError, RedactPassword(Trim(PQerrorMessage(conn.get())), uri)};
    return nullptr;
  }
  // Notices are silenced before Prepare, whose IF NOT EXISTS statements produce them.
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  auto store = std::make_unique<PostgresStore>(std::move(conn), uri, call_timeout_ms);
  // A failed Prepare destroys the store, which ends the connection along with it.
  if (status = store->Prepare(); !status.ok()) return nullptr;
  return store;
}

}  // namespace corvax
