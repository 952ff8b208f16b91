#include "serial/postgres_store.hpp"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvax {
namespace {

constexpr int kPgError = 1;  // error code of every failure of this store
constexpr std::string_view kMask = "****";

// Serialises table creation between stations (the two-key advisory space, apart from the
// one-key space of the reservations).
constexpr const char* kSchemaSql =
    "SELECT pg_advisory_xact_lock(1129862209, 1);"
    "CREATE TABLE IF NOT EXISTS ser_num("
    "  id bigserial, f_ser_num bigint, f_date double precision);"
    "CREATE TABLE IF NOT EXISTS ser_num_temp(f_ser_num bigint);"
    "CREATE UNIQUE INDEX IF NOT EXISTS ser_num_f_ser_num_key ON ser_num(f_ser_num);"
    "CREATE INDEX IF NOT EXISTS ser_num_temp_f_ser_num ON ser_num_temp(f_ser_num);";

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

void IgnoreNotice(void*, const char*) {}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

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
    const std::size_t end = text.find_first_of("/?# \t\n\"'", start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    const std::size_t at = text.rfind('@', stop);
    if (at == std::string::npos || at < start) continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, kMask);
  }
  constexpr std::string_view kKey = "password=";
  for (std::size_t pos = text.find(kKey); pos != std::string::npos; pos = text.find(kKey, pos + kKey.size())) {
    const std::size_t start = pos + kKey.size();
    std::size_t end = start;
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

std::string ToText(double value) {
  std::array<char, 64> buf{};
  // to_chars keeps the decimal point whatever the process's locale.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

class PostgresStore final : public SerialStore {
 public:
  PostgresStore(ConnPtr conn, std::string uri) : conn_(std::move(conn)), uri_(std::move(uri)) {}
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;
  // The server ends a closed session's locks only when its backend has gone; releasing first
  // frees the number at once for the other stations.
  ~PostgresStore() override { ReleaseReservation(); }

  DbStatus Prepare() {
    if (DbStatus st = Command("SET statement_timeout = " + std::to_string(kPgStatementTimeoutMs)); !st.ok()) return st;
    if (DbStatus st = Command(std::string("BEGIN;") + kSchemaSql + "COMMIT;"); !st.ok()) {
      (void)Command("ROLLBACK");
      return st;
    }
    ResultPtr res = Query("SELECT 'ser_num_temp'::regclass::oid::bigint", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    if (PQntuples(res.get()) != 1) return {kPgError, "cannot find the table ser_num_temp"};
    std::uint64_t oid = 0;
    const char* text = PQgetvalue(res.get(), 0, 0);
    std::from_chars(text, text + std::char_traits<char>::length(text), oid);
    lock_space_ = oid << 32;
    // The columns the draw relies on; fails on a table of another shape.
    ResultPtr probe = Query("SELECT id, f_ser_num, f_date FROM ser_num LIMIT 0", {});
    return Check(probe.get(), PGRES_TUPLES_OK);
  }

  DbStatus ReadLastRecorded(LastRecorded& out) override {
    out = LastRecorded{};
    ResultPtr res = Query("SELECT f_ser_num::double precision FROM ser_num ORDER BY id DESC LIMIT 1", {});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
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

  DbStatus IsRecorded(std::int64_t number, bool& recorded) override {
    ResultPtr res = Query("SELECT 1 FROM ser_num WHERE f_ser_num = $1::bigint LIMIT 1", {ToText(number)});
    if (DbStatus st = Check(res.get(), PGRES_TUPLES_OK); !st.ok()) return st;
    recorded = PQntuples(res.get()) > 0;
    return {};
  }

  ReserveResult TryReserve(std::int64_t number, DbStatus& status) override {
    const std::int64_t key = LockKey(number);
    ResultPtr res = Query("SELECT pg_try_advisory_lock($1::bigint)", {ToText(key)});
    if (status = Check(res.get(), PGRES_TUPLES_OK); !status.ok()) return ReserveResult::Failed;
    if (PQntuples(res.get()) != 1 || std::string_view(PQgetvalue(res.get(), 0, 0)) != "t") {
      return ReserveResult::Busy;
    }
    held_ = number;
    return ReserveResult::Taken;
  }

  void ReleaseReservation() override {
    if (!held_) return;
    ResultPtr res = Query("SELECT pg_advisory_unlock($1::bigint)", {ToText(LockKey(*held_))});
    // A connection that failed here has lost its session, and with it the lock.
    held_.reset();
  }

  DbStatus KeepCandidateRow(std::int64_t number) override {
    // The reservation keeps other stations off this number, so check and insert cannot race.
    ResultPtr res = Query(
        "INSERT INTO ser_num_temp(f_ser_num) SELECT $1::bigint "
        "WHERE NOT EXISTS (SELECT 1 FROM ser_num_temp WHERE f_ser_num = $1::bigint)",
        {ToText(number)});
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus Record(std::int64_t number, double ole_date) override {
    ResultPtr res = Query("INSERT INTO ser_num(f_ser_num, f_date) VALUES($1::bigint, $2::double precision)",
                          {ToText(number), ToText(ole_date)});
    return Check(res.get(), PGRES_COMMAND_OK);
  }

 private:
  std::int64_t LockKey(std::int64_t number) const {
    return static_cast<std::int64_t>(lock_space_ | static_cast<std::uint64_t>(number));
  }

  ResultPtr Query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    return ResultPtr(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
  }

  DbStatus Command(const std::string& sql) {
    ResultPtr res(PQexec(conn_.get(), sql.c_str()));
    return Check(res.get(), PGRES_COMMAND_OK);
  }

  DbStatus Check(const PGresult* res, ExecStatusType expected) const {
    if (res != nullptr && PQresultStatus(res) == expected) return {};
    const char* msg = res != nullptr ? PQresultErrorMessage(res) : "";
    std::string text = (msg != nullptr && *msg != '\0') ? msg : PQerrorMessage(conn_.get());
    if (text.empty()) text = "the database server gave no answer";
    return {kPgError, RedactPassword(Trim(std::move(text)), uri_)};
  }

  ConnPtr conn_;
  std::string uri_;
  std::uint64_t lock_space_ = 0;
  std::optional<std::int64_t> held_;
};

}  // namespace

std::string RedactPassword(std::string_view text, std::string_view uri) {
  std::string out(text);
  ReplaceAll(out, RawUriPassword(uri), kMask);
  ReplaceAll(out, ParsedPassword(uri), kMask);
  MaskPatterns(out);
  return out;
}

std::unique_ptr<SerialStore> OpenPostgresStore(const std::string& uri, DbStatus& status) {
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
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  auto store = std::make_unique<PostgresStore>(std::move(conn), uri);
  if (status = store->Prepare(); !status.ok()) return nullptr;
  return store;
}

}  // namespace corvax
