/*
 * Reads a factory store's upload records, yield counts, station summaries and serial claims from
 * either an SQLite file or a PostgreSQL server, and never writes. SqlReader holds every query
 * once, written with '?' parameters. Each store's subclass supplies Run, which executes a
 * statement and hands each result row to a callback through the store-neutral Row, together with
 * the two catalogue queries whose wording differs between stores. Each public query first asks
 * HasTable whether its table exists and gives an empty, successful result when it does not; upload
 * queries also ask UploadColumns whether f_label exists. OpenRecordReader picks the store from the
 * location's scheme, and each opener applies the read-only settings before it hands out a reader.
 */
#include "serial/record_reader.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <variant>

#include "serial/postgres_store.hpp"

namespace corvax {
namespace {

// Code of every failure the PostgreSQL side reports; SQLite failures carry SQLite's own extended
// result codes instead.
constexpr int kReadError = 1;
// How long a read waits for a station's write transaction on SQLite, in milliseconds.
constexpr int kSqliteReadBusyMs = 2000;
// Any single statement of a read-only PostgreSQL session is cancelled by the server after this.
constexpr int kPgReadStatementTimeoutMs = 10000;
// Sent as the connect_timeout keyword ahead of the URI, so a connect_timeout written in the URI
// replaces it.
constexpr int kPgReadConnectTimeoutS = 10;

// UploadFromRow reads these by position, 0 for id through 21 for f_serial_not_recorded, and
// UploadColumns appends the label as column 22. Reordering this list means reordering
// UploadFromRow too.
constexpr const char* kColumns =
    "id, f_time, f_station, f_user, f_tool_version, f_front_end, f_port, f_bridge_serial, f_file, f_file_size, "
    "f_sha256, f_version, f_device_code, f_device_id, f_logger_device_code, f_logger_version, f_ser_num, "
    "f_serial_source, f_result, f_last_line, f_duration_ms, f_serial_not_recorded";
// Counts the rows whose result is 0 as passed. Yield and Stations share it, and any non-zero
// result counts as a failure.
constexpr const char* kPassedSum = "sum(CASE WHEN f_result = 0 THEN 1 ELSE 0 END)";

using Param = std::variant<std::int64_t, std::string>;

// One row of a result, whichever store gave it.
class Row {
 public:
  virtual ~Row() = default;
  [[nodiscard]] virtual bool Null(int column) const = 0;
  [[nodiscard]] virtual std::int64_t Int(int column) const = 0;
  [[nodiscard]] virtual double Real(int column) const = 0;
  [[nodiscard]] virtual std::string Text(int column) const = 0;
  // Keeps a stored NULL apart from a stored 0, which Int alone would merge.
  [[nodiscard]] std::optional<std::int64_t> OptionalInt(int column) const {
    return Null(column) ? std::nullopt : std::optional<std::int64_t>(Int(column));
  }
};
using RowFn = std::function<void(const Row&)>;

// Positions follow kColumns plus the label column. A NULL in a column read with Int or Text comes
// back as 0 or empty text, because neither store's Row reports it.
StoredUpload UploadFromRow(const Row& row) {
  StoredUpload u;
  u.id = row.Int(0);
  u.time = row.Text(1);
  u.station = row.Text(2);
  u.user = row.Text(3);
  u.tool_version = row.Text(4);
  u.front_end = row.Text(5);
  u.port = row.Text(6);
  u.bridge_serial = row.Text(7);
  u.file = row.Text(8);
  u.file_size = row.Int(9);
  u.sha256 = row.Text(10);
  u.version = row.Int(11);
  u.device_code = row.Int(12);
  u.device_id = row.Text(13);
  u.logger_device_code = row.OptionalInt(14);
  u.logger_version = row.OptionalInt(15);
  u.serial = row.OptionalInt(16);
  u.serial_source = row.Text(17);
  u.result = row.Int(18);
  u.last_line = row.Text(19);
  u.duration_ms = row.Int(20);
  // Only these two stay unset for NULL. Column 22 is the literal NULL from UploadColumns when the
  // store has no label column.
  if (!row.Null(21)) u.serial_not_recorded = row.Text(21);
  if (!row.Null(22)) u.label = row.Text(22);
  return u;
}

// The queries, the same for both stores; statements use '?' for their parameters, which a store
// may spell its own way.
class SqlReader : public RecordReader {
 public:
  // Each filter appends its condition and pushes its parameter in the same order as its '?'. For
  // example, serial 1042 with failed_only gives "... WHERE 1 = 1 AND f_ser_num = ? AND f_result <>
  // 0 ORDER BY id DESC LIMIT ?" with parameters {1042, limit}.
  DbStatus Uploads(const UploadQuery& query, std::vector<StoredUpload>& out) override {
    out.clear();
    bool present = false;
    // A missing table returns the successful status with out left empty.
    if (DbStatus st = HasTable("upload_record", present); !st.ok() || !present) return st;
    std::string columns;
    if (DbStatus st = UploadColumns(columns); !st.ok()) return st;
    // "1 = 1" lets every optional filter begin with " AND" whichever of them are present.
    std::string sql = "SELECT " + columns + " FROM upload_record WHERE 1 = 1";
    std::vector<Param> params;
    if (query.serial) {
      sql += " AND f_ser_num = ?";
      params.emplace_back(*query.serial);
    }
    if (query.station) {
      sql += " AND f_station = ?";
      params.emplace_back(*query.station);
    }
    // The only filter with no parameter, so it adds nothing to params.
    if (query.failed_only) sql += " AND f_result <> 0";
    if (query.since) {
      sql += " AND f_time >= ?";
      // Text comparison: a day prefix sorts before every stamp of that day, so it selects the
      // whole day and everything after it.
      params.emplace_back(*query.since);
    }
    if (query.before_id) {
      sql += " AND id < ?";
      params.emplace_back(*query.before_id);
    }
    // LIMIT is always the last '?', so its parameter must be pushed after all the filters.
    // Together with before_id, it pages back through ids in descending order.
    sql += " ORDER BY id DESC LIMIT ?";
    params.emplace_back(static_cast<std::int64_t>(query.limit));
    return Run(sql, params, [&](const Row& row) { out.push_back(UploadFromRow(row)); });
  }

  // Ascending from after_id. A caller holding an earlier LatestId answer can fetch just the rows
  // added since, in batches of limit.
  DbStatus UploadsAfter(std::int64_t after_id, std::size_t limit, std::vector<StoredUpload>& out) override {
    out.clear();
    bool present = false;
    if (DbStatus st = HasTable("upload_record", present); !st.ok() || !present) return st;
    std::string columns;
    if (DbStatus st = UploadColumns(columns); !st.ok()) return st;
    return Run("SELECT " + columns + " FROM upload_record WHERE id > ? ORDER BY id LIMIT ?",
               {after_id, static_cast<std::int64_t>(limit)},
               [&](const Row& row) { out.push_back(UploadFromRow(row)); });
  }

  // max(id) is NULL on an empty table, so id keeps the 0 set here.
  DbStatus LatestId(std::int64_t& id) override {
    id = 0;
    bool present = false;
    if (DbStatus st = HasTable("upload_record", present); !st.ok() || !present) return st;
    return Run("SELECT max(id) FROM upload_record", {}, [&](const Row& row) {
      if (!row.Null(0)) id = row.Int(0);
    });
  }

  // One grouped query gives key, job count, passed count and the group's highest id. For firmware
  // groups, one further query per group fetches the file name and version of that latest row.
  DbStatus Yield(YieldBy by, const std::optional<std::string>& since, std::vector<YieldGroup>& out) override {
    out.clear();
    bool present = false;
    if (DbStatus st = HasTable("upload_record", present); !st.ok() || !present) return st;
    // A day is the first ten characters of the stored time stamp; a firmware is its SHA-256.
    const char* key = by == YieldBy::Day ? "substr(f_time, 1, 10)" : by == YieldBy::Firmware ? "f_sha256" : "f_station";
    std::string sql = std::string("SELECT ") + key + ", count(*), " + kPassedSum + ", max(id) FROM upload_record";
    std::vector<Param> params;
    if (since) {
      sql += " WHERE f_time >= ?";
      params.emplace_back(*since);
    }
    sql += std::string(" GROUP BY ") + key;
    // Days sort by key, which is chronological for these stamps. Firmware and stations sort by job
    // count, most first, with ties broken by key.
    sql += by == YieldBy::Day ? " ORDER BY 1" : " ORDER BY 2 DESC, 1";
    // Runs parallel to out: latest[i] is the highest id of out[i]'s group.
    std::vector<std::int64_t> latest;
    DbStatus st = Run(sql, params, [&](const Row& row) {
      YieldGroup g;
      g.key = row.Text(0);
      g.jobs = row.Int(1);
      g.passed = row.Int(2);
      // Example: 12 jobs of which 9 have result 0 give 3 failed.
      g.failed = g.jobs - g.passed;
      out.push_back(std::move(g));
      latest.push_back(row.Int(3));
    });
    // Day and station groups are complete after the one query.
    if (!st.ok() || by != YieldBy::Firmware) return st;
    // A firmware is its bytes; its name and version are those of its latest job.
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Looks up one row by primary key, so the cost grows with the number of firmware groups, not
      // with the records.
      st = Run("SELECT f_file, f_version FROM upload_record WHERE id = ?", {latest[i]}, [&](const Row& row) {
        out[i].file = row.Text(0);
        out[i].version = row.Int(1);
      });
      if (!st.ok()) return st;
    }
    return st;
  }

  // Works in three steps: each station's highest id, then today's counts per station, then one
  // lookup per station of its latest row.
  DbStatus Stations(const std::string& today_prefix, std::vector<StationSummary>& out) override {
    out.clear();
    bool present = false;
    if (DbStatus st = HasTable("upload_record", present); !st.ok() || !present) return st;
    // Filled by the recursive query below. It starts at the smallest station name, and each step
    // takes the smallest name above the previous one, until that subquery yields NULL. The outer
    // WHERE drops that final NULL row. A std::map keeps out in station name order.
    std::map<std::string, std::int64_t> latest;
    // One index step per station rather than a pass over every record.
    DbStatus st = Run(
        "WITH RECURSIVE s(name) AS (SELECT min(f_station) FROM upload_record UNION ALL "
        "SELECT (SELECT min(f_station) FROM upload_record WHERE f_station > s.name) FROM s WHERE s.name IS NOT NULL) "
        "SELECT name, (SELECT max(id) FROM upload_record WHERE f_station = s.name) FROM s WHERE name IS NOT NULL",
        {}, [&](const Row& row) { latest[row.Text(0)] = row.Int(1); });
    if (!st.ok()) return st;
    // Station to (jobs, passed) over the rows from today_prefix on.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> today;
    // Today's rows first, through the time index; grouping them afterwards keeps the planner from
    // walking the station index over every record.
    st = Run(std::string("WITH t AS MATERIALIZED (SELECT f_station, f_result FROM upload_record WHERE f_time >= ?) "
                         "SELECT f_station, count(*), ") +
                 kPassedSum + " FROM t GROUP BY f_station",
             {today_prefix}, [&](const Row& row) {
               today[row.Text(0)] = {row.Int(1), row.Int(2)};
             });
    if (!st.ok()) return st;
    // One query per station for the time and result of its latest row.
    for (const auto& [station, id] : latest) {
      StationSummary s;
      s.station = station;
      st = Run("SELECT f_time, f_result FROM upload_record WHERE id = ?", {id}, [&](const Row& row) {
        s.last_time = row.Text(0);
        // A last job counts as good only for result 0.
        s.last_ok = row.Int(1) == 0;
      });
      if (!st.ok()) return st;
      // A station with no rows today keeps jobs_today and passed_today at 0.
      if (const auto it = today.find(station); it != today.end()) {
        s.jobs_today = it->second.first;
        s.passed_today = it->second.second;
      }
      out.push_back(std::move(s));
    }
    return {};
  }

  // f_date comes back as a floating-point OLE Automation date.
  DbStatus Claims(std::vector<SerialClaim>& out) override {
    out.clear();
    bool present = false;
    if (DbStatus st = HasTable("ser_num_claim", present); !st.ok() || !present) return st;
    return Run("SELECT f_ser_num, f_station, f_date, f_state FROM ser_num_claim ORDER BY f_ser_num", {},
               [&](const Row& row) {
                 SerialClaim claim;
                 claim.number = row.Int(0);
                 claim.station = row.Text(1);
                 claim.ole_date = row.Real(2);
                 claim.state = row.Text(3);
                 out.push_back(std::move(claim));
               });
  }

 protected:
  // Must bind params to the statement's '?' marks in order and call each once per result row. The
  // Row given to each is valid only during that call, so callbacks copy out what they keep.
  virtual DbStatus Run(const std::string& sql, const std::vector<Param>& params, const RowFn& each) = 0;
  // Takes the table name as its one parameter and yields one count.
  virtual const char* TableExistsSql() const = 0;
  // count(*) of upload_record's label column (0 in stores no station of this version opened yet).
  virtual const char* LabelColumnSql() const = 0;

 private:
  // A store made by older stations may lack a table until a station opens it: nothing to show yet.
  DbStatus HasTable(const std::string& name, bool& present) {
    // Only found tables are cached. A table missing now is asked about again on every call, so one
    // that a station creates later is seen, while a found table costs no further queries.
    if (const auto it = tables_.find(name); it != tables_.end()) {
      present = true;
      return {};
    }
    std::int64_t count = 0;
    DbStatus st = Run(TableExistsSql(), {name}, [&](const Row& row) { count = row.Int(0); });
    // A failed query counts as absent, and its status is returned for the caller to report.
    present = st.ok() && count > 0;
    if (present) tables_[name] = true;
    return st;
  }

  // kColumns and the label column, or a null in its place while the store has none.
  DbStatus UploadColumns(std::string& columns) {
    // Cached only once the column is seen. Either way column 22 exists, because ", NULL" stands in
    // for it, so UploadFromRow reads a null label from stores without the column.
    if (!label_column_) {
      std::int64_t count = 0;
      if (DbStatus st = Run(LabelColumnSql(), {}, [&](const Row& row) { count = row.Int(0); }); !st.ok()) return st;
      if (count > 0) label_column_ = true;
      columns = std::string(kColumns) + (count > 0 ? ", f_label" : ", NULL");
      return {};
    }
    columns = std::string(kColumns) + ", f_label";
    return {};
  }

  // Names of tables found to exist; a false entry is never stored.
  std::map<std::string, bool> tables_;
  // Set once f_label has been found, after which the catalogue is not asked again.
  bool label_column_ = false;
};

// --- SQLite ---

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Reads the statement's current row, so it is valid only between an sqlite3_step that returned
// SQLITE_ROW and the next step.
class SqliteRow final : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool Null(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const override { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const override {
    // sqlite3_column_text is called before sqlite3_column_bytes, so the size is that of the text
    // form. A NULL column gives a null pointer and so empty text.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                           : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteReader final : public SqlReader {
 public:
  explicit SqliteReader(std::unique_ptr<sqlite3, DbCloser> db) : db_(std::move(db)) {}

 protected:
  // Prepares, binds and steps one statement. The statement is finalized by the unique_ptr on every
  // return path.
  DbStatus Run(const std::string& sql, const std::vector<Param>& params, const RowFn& each) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return Error();
    const std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite parameters count from 1.
      const int index = static_cast<int>(i + 1);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      const int rc =
          std::holds_alternative<std::int64_t>(params[i])
              ? sqlite3_bind_int64(raw, index, std::get<std::int64_t>(params[i]))
              : sqlite3_bind_text(raw, index, std::get<std::string>(params[i]).c_str(),
                                  static_cast<int>(std::get<std::string>(params[i]).size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return Error();
    }
    // One SqliteRow serves every row because it reads through the statement rather than holding
    // values.
    const SqliteRow row(raw);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each(row);
    // Any end other than SQLITE_DONE, such as busy or a corrupt page, is reported with the
    // connection's error.
    return rc == SQLITE_DONE ? DbStatus{} : Error();
  }

  const char* TableExistsSql() const override {
    return "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
  }
  const char* LabelColumnSql() const override {
    return "SELECT count(*) FROM pragma_table_info('upload_record') WHERE name = 'f_label'";
  }

 private:
  // Falls back to SQLITE_ERROR when the connection records no error, so a failure never carries
  // SQLITE_OK as its code.
  DbStatus Error() const {
    const int code = sqlite3_extended_errcode(db_.get());
    return {code == SQLITE_OK ? SQLITE_ERROR : code, sqlite3_errmsg(db_.get())};
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// The file is checked with stat first. A missing path then fails with the system's reason, and a
// directory or device is refused before SQLite sees it.
std::unique_ptr<RecordReader> OpenSqliteReader(const std::string& path, DbStatus& status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    status = {SQLITE_CANTOPEN, "unable to open database file \"" + path + "\": " + std::strerror(errno)};
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    status = {SQLITE_CANTOPEN, "unable to open database file \"" + path + "\": not a regular file"};
    return nullptr;
  }
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_URI lets the "?mode=ro" of SqliteReadOnlyUri take effect. NOMUTEX relies on the
  // one-thread-at-a-time rule of the header.
  const int rc = sqlite3_open_v2(SqliteReadOnlyUri(path).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 may hand back a handle even when it fails; owning it here closes it on every
  // path.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) {
    // Uses the handle's message when there is one, and otherwise the generic text for the code.
    status = {rc, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)};
    return nullptr;
  }
  // Makes sqlite3_extended_errcode in Error report the detailed codes.
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kSqliteReadBusyMs);
  // Read-only twice over: the connection refuses writes even to temporary objects.
  if (sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = {sqlite3_extended_errcode(db.get()), sqlite3_errmsg(db.get())};
    return nullptr;
  }
  return std::make_unique<SqliteReader>(std::move(db));
}

// --- PostgreSQL ---

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* res) const { PQclear(res); }
};

// libpq messages end in a newline. For example, "timeout expired \n" becomes "timeout expired".
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Results arrive in text format, so Int and Real parse the text. Text that does not parse,
// including the empty string libpq gives for NULL, leaves 0.
class PostgresRow final : public Row {
 public:
  PostgresRow(const PGresult* res, int row) : res_(res), row_(row) {}
  bool Null(int column) const override { return PQgetisnull(res_, row_, column) != 0; }
  std::int64_t Int(int column) const override {
    std::int64_t value = 0;
    const std::string_view text = Raw(column);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  double Real(int column) const override {
    double value = 0;
    const std::string_view text = Raw(column);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  std::string Text(int column) const override { return std::string(Raw(column)); }

 private:
  // Points into the PGresult's memory, so it is valid only while that result lives, which is
  // during Run's callback.
  std::string_view Raw(int column) const {
    return {PQgetvalue(res_, row_, column), static_cast<std::size_t>(PQgetlength(res_, row_, column))};
  }
  const PGresult* res_;
  int row_;
};

// uri_ is kept only to redact its password from error texts.
class PostgresReader final : public SqlReader {
 public:
  PostgresReader(std::unique_ptr<PGconn, ConnCloser> conn, std::string uri)
      : conn_(std::move(conn)), uri_(std::move(uri)) {}

 protected:
  // Turns the '?' marks into $1, $2, ..., sends every parameter as text and calls each once per
  // row of the result.
  DbStatus Run(const std::string& sql, const std::vector<Param>& params, const RowFn& each) override {
    // A connection lost between requests (a restarted server) is tried once more.
    if (PQstatus(conn_.get()) != CONNECTION_OK) PQreset(conn_.get());
    // Every '?' is renumbered, so statements given to Run must not contain a '?' anywhere else.
    // For example, "id > ? ORDER BY id LIMIT ?" becomes "id > $1 ORDER BY id LIMIT $2".
    std::string numbered;
    int n = 0;
    for (const char c : sql) {
      if (c == '?') {
        numbered += '$';  // appended apart: gcc 12 at -O3 warns (-Wrestrict) on "$" + std::string
        numbered += std::to_string(++n);
      } else {
        numbered += c;
      }
    }
    // texts owns the strings that values points into, so it must outlive the PQexecParams call
    // below.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) {
      texts.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                              : std::get<std::string>(p));
    }
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const std::string& t : texts) values.push_back(t.c_str());
    // Untyped parameters: the server takes each one's type from what it is compared with.
    const std::unique_ptr<PGresult, ResultClearer> res(PQexecParams(
        conn_.get(), numbered.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    // A null result or any status other than rows counts as failure. The message comes from the
    // result, else from the connection, else a fixed text, with the URI's password removed.
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      std::string text = res != nullptr ? PQresultErrorMessage(res.get()) : "";
      if (text.empty()) text = PQerrorMessage(conn_.get());
      if (Trim(text).empty()) text = "the database server gave no answer";
      return {kReadError, RedactPassword(Trim(std::move(text)), uri_)};
    }
    for (int row = 0; row < PQntuples(res.get()); ++row) each(PostgresRow(res.get(), row));
    return {};
  }

  // to_regclass yields NULL for a missing table, so the count is 0 rather than an error.
  const char* TableExistsSql() const override {
    return "SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass(?::text)";
  }
  // Excludes a dropped f_label, which stays in the catalogue marked dropped.
  const char* LabelColumnSql() const override {
    return "SELECT count(*) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('upload_record')"
           " AND attname = 'f_label' AND NOT attisdropped";
  }

 private:
  std::unique_ptr<PGconn, ConnCloser> conn_;
  std::string uri_;
};

// Discards server notices, which libpq would otherwise print to standard error.
void IgnoreNotice(void*, const char*) {}

// Connects with a timeout, read-only options and a fixed application name, then asks the server
// whether the session really is read-only.
std::unique_ptr<RecordReader> OpenPostgresReader(const std::string& uri, DbStatus& status) {
  const std::string timeout = std::to_string(kPgReadConnectTimeoutS);
  // Later entries override earlier ones: the URI may set its own connect_timeout, but its
  // options (a search_path, say) only go before the read-only setting, which they cannot lift.
  const std::string options = PostgresReadOnlyOptions(uri);
  // The trailing 1 passed to PQconnectdbParams expands the URI given as dbname into its parts in
  // place. Keywords listed after it, options and application_name, override the URI's own.
  const std::array<const char*, 5> keywords{"connect_timeout", "dbname", "options", "application_name", nullptr};
  const std::array<const char*, 5> values{timeout.c_str(), uri.c_str(), options.c_str(), "corvax_cli serve", nullptr};
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  // libpq returns null here only when it cannot allocate the connection object.
  if (conn == nullptr) {
    status = {kReadError, "out of memory"};
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    status = {kReadError, RedactPassword(Trim(PQerrorMessage(conn.get())), uri)};
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  // The session must really be read-only (a pooler could drop the options): checked, not assumed.
  const std::unique_ptr<PGresult, ResultClearer> res(PQexec(conn.get(), "SHOW default_transaction_read_only"));
  // Anything but exactly one row saying "on" refuses the connection.
  if (res == nullptr || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1 ||
      std::string_view(PQgetvalue(res.get(), 0, 0)) != "on") {
    status = {kReadError, "the database server did not make the session read-only"};
    return nullptr;
  }
  return std::make_unique<PostgresReader>(std::move(conn), uri);
}

}  // namespace

// Escapes '%', '?', '#', control bytes and non-ASCII bytes as %XX. For example, "/data/a?b.db"
// becomes "file:/data/a%3Fb.db?mode=ro".
std::string SqliteReadOnlyUri(const std::string& path) {
  std::string uri = "file:";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x20 || byte >= 0x7F) {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0x0F];
    } else {
      uri += c;
    }
  }
  // A relative path must not read as a URI authority.
  if (path.starts_with("//")) uri.insert(5, "//");
  return uri + "?mode=ro";
}

// If the URI does not parse, only the read-only setting and time limit are returned; libpq's error
// text is freed either way.
std::string PostgresReadOnlyOptions(const std::string& uri) {
  std::string options;
  char* err = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &err); parsed != nullptr) {
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      // The URI's options keep their place ahead of the added settings, and a space separates
      // them.
      if (std::string_view(o->keyword) == "options" && o->val != nullptr) options = std::string(o->val) + " ";
    }
    PQconninfoFree(parsed);
  }
  if (err != nullptr) PQfreemem(err);
  return options +
         "-c default_transaction_read_only=on -c statement_timeout=" + std::to_string(kPgReadStatementTimeoutMs);
}

// Only the two PostgreSQL schemes pick the server; any other location is taken as an SQLite file
// path.
std::unique_ptr<RecordReader> OpenRecordReader(const std::string& location, DbStatus& status) {
  if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
    return OpenPostgresReader(location, status);
  }
  return OpenSqliteReader(location, status);
}

}  // namespace corvax
