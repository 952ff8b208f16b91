/*
 * Implements the serial store on an existing SQLite file. OpenSqliteStore checks the file, opens a
 * connection and a second descriptor for reservations, then Prepare creates or updates the schema
 * and prepares the statements that are used again and again. Each number is reserved by an
 * open-file-description byte lock, claimed in ser_num_claim, and then recorded in ser_num;
 * recording also drops the claim in the same transaction. Upload records, audit entries and
 * approved images live in their own tables, written either alone or inside those transactions.
 * ReservationFds is a process-wide registry: it keeps a closed store's reservation descriptor open
 * until no other store of this process uses the same file.
 */
#include "serial/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "link/posix/tty.hpp"

namespace corvax {
namespace {

// Lets a std::unique_ptr close the connection with sqlite3_close_v2 when it goes out of scope.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// Finalizes a prepared statement when its StmtPtr is reset or destroyed.
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Every statement is IF NOT EXISTS, so running it against a store that is already set up changes
// nothing. The f_date columns hold the REAL that the code names ole_date. The ser_num index
// created here is not unique; see kUniqueIndexSql.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS ser_num(f_ser_num INTEGER, f_date REAL);"
    "CREATE TABLE IF NOT EXISTS ser_num_temp(f_ser_num INTEGER);"
    "CREATE INDEX IF NOT EXISTS ser_num_f_ser_num ON ser_num(f_ser_num);"
    "CREATE TABLE IF NOT EXISTS ser_num_claim(f_ser_num INTEGER PRIMARY KEY, f_station TEXT NOT NULL,"
    " f_date REAL NOT NULL, f_state TEXT NOT NULL DEFAULT 'claimed');"
    "CREATE TABLE IF NOT EXISTS upload_record(id INTEGER PRIMARY KEY, f_time TEXT NOT NULL, f_station TEXT,"
    " f_user TEXT, f_tool_version TEXT, f_front_end TEXT, f_port TEXT, f_bridge_serial TEXT, f_file TEXT,"
    " f_file_size INTEGER, f_sha256 TEXT, f_version INTEGER, f_device_code INTEGER, f_device_id TEXT,"
    " f_logger_device_code INTEGER, f_logger_version INTEGER, f_ser_num INTEGER, f_serial_source TEXT,"
    " f_result INTEGER NOT NULL, f_last_line TEXT, f_duration_ms INTEGER, f_serial_not_recorded TEXT, f_label TEXT);"
    "CREATE INDEX IF NOT EXISTS upload_record_f_ser_num ON upload_record(f_ser_num);"
    "CREATE INDEX IF NOT EXISTS upload_record_f_time ON upload_record(f_time, f_result);"
    "CREATE INDEX IF NOT EXISTS upload_record_f_station ON upload_record(f_station, id);"
    "CREATE TABLE IF NOT EXISTS audit_log(id INTEGER PRIMARY KEY, f_time TEXT NOT NULL, f_station TEXT NOT NULL,"
    " f_user TEXT, f_action TEXT NOT NULL, f_details TEXT);"
    "CREATE INDEX IF NOT EXISTS audit_log_f_time ON audit_log(f_time);"
    "CREATE TABLE IF NOT EXISTS approved_image(id INTEGER PRIMARY KEY, f_sha256 TEXT NOT NULL UNIQUE, f_file TEXT,"
    " f_version INTEGER, f_device_code INTEGER, f_device_id TEXT, f_note TEXT, f_user TEXT, f_station TEXT,"
    " f_time TEXT NOT NULL);";
// upload_record of older stores has no label column.
constexpr const char* kHasLabelSql = "SELECT count(*) FROM pragma_table_info('upload_record') WHERE name = 'f_label'";
// Runs only when kHasLabelSql counts no f_label column.
constexpr const char* kAddLabelSql = "ALTER TABLE upload_record ADD COLUMN f_label TEXT";
// Fails with a constraint error when ser_num already holds a number twice; Prepare accepts that
// failure.
constexpr const char* kUniqueIndexSql = "CREATE UNIQUE INDEX IF NOT EXISTS ser_num_f_ser_num_key ON ser_num(f_ser_num)";

// Wraps an errno as SQLITE_CANTOPEN, with the strerror text appended to `what`.
DbStatus Errno(int err, const std::string& what) { return {SQLITE_CANTOPEN, what + ": " + std::strerror(err)}; }

// Closing any descriptor of a file ends every POSIX lock this process holds on it, SQLite's own
// included. A store's reservation descriptor is therefore closed only when no other store of this
// process has the same file open; until then it is kept aside, without locks.
class ReservationFds {
 public:
  // A function-local static, so there is one registry per process and its first use is initialized
  // exactly once, even across threads.
  static ReservationFds& Instance() {
    static ReservationFds registry;
    return registry;
  }
  // The key is device and inode, so two paths that name the same file count as one file.
  void Add(const struct stat& st) {
    std::lock_guard lock(mutex_);
    ++files_[{st.st_dev, st.st_ino}].users;
  }
  // For example, with two stores on one file: destroying the first parks its descriptor and leaves
  // users at 1; destroying the second brings users to 0 and closes both descriptors. A file that
  // was never added has its descriptor closed at once.
  void Remove(const struct stat& st, int fd) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find({st.st_dev, st.st_ino});
    if (it == files_.end()) {
      ::close(fd);
      return;
    }
    it->second.parked.push_back(fd);
    if (--it->second.users > 0) return;
    for (const int parked : it->second.parked) ::close(parked);
    files_.erase(it);
  }

 private:
  // users counts live stores of the file; parked holds the descriptors of stores already gone.
  struct File {
    int users = 0;
    std::vector<int> parked;
  };
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, File> files_;
};

class SqliteStore final : public SerialStore {
 public:
  // Takes ownership of lock_fd and counts the file as used, to be matched by Remove in the
  // destructor.
  SqliteStore(DbPtr db, int lock_fd, const struct stat& file) : db_(std::move(db)), lock_fd_(lock_fd), file_(file) {
    ReservationFds::Instance().Add(file_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The locks are given up first and the statements are finalized before the connection closes.
  // The descriptor goes to the registry last, because closing it directly could drop SQLite's own
  // locks held through another store.
  ~SqliteStore() override {
    // Statements before the connection; the reservation descriptor goes last.
    ReleaseReservation();
    for (StmtPtr* stmt :
         {&last_, &recorded_, &free_, &temp_has_, &temp_add_, &record_, &claim_, &end_claim_, &list_, &upload_}) {
      stmt->reset();
    }
    db_.reset();
    ReservationFds::Instance().Remove(file_, lock_fd_);
  }

  // Hands out the notice from Prepare once; any later call returns an empty string.
  std::string TakeOpenNotice() override { return std::exchange(notice_, {}); }

  // The schema work runs in one BEGIN IMMEDIATE transaction, so two stations opening the same file
  // do not change it at the same time. Any failure rolls back.
  DbStatus Prepare() {
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    if (DbStatus st = Exec(kSchemaSql); !st.ok()) {
      Rollback();
      return st;
    }
    if (DbStatus st = AddLabelColumn(); !st.ok()) {
      Rollback();
      return st;
    }
    // A file from older stations may hold a number twice already: it is used without the unique
    // index, and the draw and the record check each number themselves.
    if (DbStatus st = Exec(kUniqueIndexSql); !st.ok()) {
      // The mask reduces an extended code to its primary code; for example,
      // SQLITE_CONSTRAINT_UNIQUE becomes SQLITE_CONSTRAINT.
      if ((st.code & 0xFF) != SQLITE_CONSTRAINT) {
        Rollback();
        return st;
      }
      // Only a duplicate stops the index. The transaction still commits, and the notice waits for
      // TakeOpenNotice.
      notice_ = DuplicateNotice();
    }
    if (DbStatus st = Exec("COMMIT"); !st.ok()) {
      Rollback();
      return st;
    }
    // The column list comes from UploadRecordColumns, in the order InsertUpload binds it later.
    // Three columns a, b and c would give "INSERT INTO upload_record(a, b, c) VALUES(?1, ?2, ?3)".
    std::string upload_sql = "INSERT INTO upload_record(";
    std::string upload_values;
    const std::vector<UploadColumn> columns = UploadRecordColumns(UploadRecord{});
    for (std::size_t i = 0; i < columns.size(); ++i) {
      upload_sql += std::string(i == 0 ? "" : ", ") + columns[i].name;
      upload_values += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
    }
    upload_sql += ") VALUES(" + upload_values + ")";
    // upload_sql must outlive the prepare loop below, since only its c_str() is stored here.
    const std::pair<StmtPtr*, const char*> statements[] = {
        {&last_, "SELECT f_ser_num FROM ser_num ORDER BY rowid DESC LIMIT 1"},
        {&recorded_,
         "SELECT 1 FROM ser_num WHERE f_ser_num = ?1 UNION ALL SELECT 1 FROM ser_num_claim WHERE f_ser_num = ?1"},
        // The next free number above ?1 is ?1 + 1 or one above a number in use (older stations may
        // have stored a number as a real: it counts as its whole part).
        {&free_, "SELECT min(c) FROM (SELECT ?1 + 1 AS c"
                 " UNION ALL SELECT CAST(f_ser_num AS INTEGER) + 1 FROM ser_num WHERE f_ser_num > ?1"
                 " UNION ALL SELECT f_ser_num + 1 FROM ser_num_claim WHERE f_ser_num > ?1) AS cand"
                 " WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = cand.c)"
                 " AND NOT EXISTS (SELECT 1 FROM ser_num_claim WHERE f_ser_num = cand.c)"},
        {&temp_has_, "SELECT 1 FROM ser_num_temp WHERE f_ser_num = ?1 LIMIT 1"},
        {&temp_add_, "INSERT INTO ser_num_temp(f_ser_num) VALUES(?1)"},
        {&record_, "INSERT INTO ser_num(f_ser_num, f_date) SELECT ?1, ?2 "
                   "WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = ?1)"},
        {&claim_, "INSERT INTO ser_num_claim(f_ser_num, f_station, f_date, f_state) SELECT ?1, ?3, ?2, 'claimed' "
                  "WHERE NOT EXISTS (SELECT 1 FROM ser_num WHERE f_ser_num = ?1)"},
        {&end_claim_, "DELETE FROM ser_num_claim WHERE f_ser_num = ?1"},
        {&list_, "SELECT f_ser_num, f_station, f_date, f_state FROM ser_num_claim ORDER BY f_ser_num"},
        {&upload_, upload_sql.c_str()},
    };
    // When a prepare fails, the statements already made stay in their slots and are finalized by
    // the destructor when OpenSqliteStore drops the store.
    for (const auto& [slot, sql] : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) return Error();
      slot->reset(stmt);
    }
    return {};
  }

  // "Last" means the highest rowid, which is the row inserted last, not the largest number. An
  // empty table leaves `out` as a default LastRecorded with status ok. An integer is widened to
  // double, while text or a blob is reported as a mismatch.
  DbStatus ReadLastRecorded(LastRecorded& out) override {
    // The guard resets the statement and clears its bindings on every return path, so it can be
    // stepped again next time.
    Reset reset(last_.get());
    out = LastRecorded{};
    const int rc = sqlite3_step(last_.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Error();
    out.empty = false;
    switch (sqlite3_column_type(last_.get(), 0)) {
      case SQLITE_NULL: out.is_null = true; break;
      case SQLITE_INTEGER: out.value = static_cast<double>(sqlite3_column_int64(last_.get(), 0)); break;
      case SQLITE_FLOAT: out.value = sqlite3_column_double(last_.get(), 0); break;
      default: return {SQLITE_MISMATCH, "the last serial number in ser_num is not a number"};
    }
    return {};
  }

  // Counts a number as recorded when it is either in ser_num or claimed in ser_num_claim.
  DbStatus IsRecorded(std::int64_t number, bool& recorded) override {
    return Exists(recorded_.get(), number, recorded);
  }

  // Prepared on each call. It reports the date of the earliest row with a non-NULL date; no such
  // row leaves ole_date empty with status ok.
  DbStatus RecordedDate(std::int64_t number, std::optional<double>& ole_date) override {
    ole_date.reset();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(
            db_.get(), "SELECT f_date FROM ser_num WHERE f_ser_num = ?1 AND f_date IS NOT NULL ORDER BY rowid LIMIT 1",
            -1, &raw, nullptr) != SQLITE_OK) {
      return Error();
    }
    StmtPtr stmt(raw);
    if (sqlite3_bind_int64(stmt.get(), 1, number) != SQLITE_OK) return Error();
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) ole_date = sqlite3_column_double(stmt.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error();
    return {};
  }

  // The candidates are above + 1 and one above every used number greater than above. For example,
  // with above 5, ser_num {6, 7} and claims {9}, the candidates are 6, 7, 8 and 10. Of those, 8
  // and 10 are unused, so the result is 8. A NULL min() is reported as a mismatch.
  DbStatus FirstFreeAbove(std::int64_t above, std::int64_t& next) override {
    Reset reset(free_.get());
    if (sqlite3_bind_int64(free_.get(), 1, above) != SQLITE_OK) return Error();
    if (sqlite3_step(free_.get()) != SQLITE_ROW) return Error();
    if (sqlite3_column_type(free_.get(), 0) != SQLITE_INTEGER) {
      return {SQLITE_MISMATCH, "no free serial number above " + std::to_string(above)};
    }
    next = sqlite3_column_int64(free_.get(), 0);
    return {};
  }

  // A number this store already holds counts as taken without locking it again. F_OFD_SETLK does
  // not wait: EAGAIN or EACCES means another descriptor holds the byte (Busy), and any other errno
  // fills status and returns Failed. status is not touched otherwise.
  ReserveResult TryReserve(std::int64_t number, DbStatus& status) override {
    if (held_.contains(number)) return ReserveResult::Taken;
    struct flock fl = ReservationByte(number, F_WRLCK);
    if (::fcntl(lock_fd_, F_OFD_SETLK, &fl) == 0) {
      held_.insert(number);
      return ReserveResult::Taken;
    }
    const int err = errno;
    if (err == EAGAIN || err == EACCES) return ReserveResult::Busy;
    status = {SQLITE_IOERR_LOCK, std::string("cannot lock a serial number: ") + std::strerror(err)};
    return ReserveResult::Failed;
  }

  // A number this store does not hold is ignored.
  void ReleaseReservation(std::int64_t number) override {
    if (held_.erase(number) == 0) return;
    struct flock fl = ReservationByte(number, F_UNLCK);
    // Unlocking a range we hold cannot fail for want of resources; the lock ends with the
    // descriptor in any case.
    (void)::fcntl(lock_fd_, F_OFD_SETLK, &fl);
  }

  void ReleaseReservation() override {
    while (!held_.empty()) ReleaseReservation(*held_.begin());
  }

  // F_OFD_GETLK overwrites fl with a conflicting lock if there is one, and otherwise sets l_type
  // to F_UNLCK.
  DbStatus IsReservedElsewhere(std::int64_t number, bool& held) override {
    // Open-file-description locks of this store's own descriptor never conflict with the probe;
    // those of every other descriptor (of this process too) do.
    struct flock fl = ReservationByte(number, F_WRLCK);
    if (::fcntl(lock_fd_, F_OFD_GETLK, &fl) != 0) {
      return {SQLITE_IOERR_LOCK, std::string("cannot test the lock of a serial number: ") + std::strerror(errno)};
    }
    held = fl.l_type != F_UNLCK;
    return {};
  }

  // The claim is deleted only when it belongs to claim_station; no row deleted gives
  // kDbErrorNotClaimed. The audit row is written in the same transaction, so the delete and the
  // audit happen together or not at all.
  DbStatus ReleaseClaimAudited(std::int64_t number, const std::string& claim_station,
                               const AuditEntry& entry) override {
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    DbStatus st = RunOnce("DELETE FROM ser_num_claim WHERE f_ser_num = ?1 AND f_station = ?2", {number, claim_station});
    if (st.ok() && sqlite3_changes(db_.get()) != 1) {
      st = {kDbErrorNotClaimed, "serial number " + std::to_string(number) + " is not claimed by " + claim_station};
    }
    if (st.ok()) {
      st = RunOnce("INSERT INTO audit_log(f_time, f_station, f_user, f_action, f_details) VALUES(?1, ?2, ?3, ?4, ?5)",
                   {entry.time, entry.station, entry.user, entry.action, entry.details});
    }
    if (st.ok()) st = Exec("COMMIT");
    if (!st.ok()) Rollback();
    return st;
  }

  // ON CONFLICT DO NOTHING makes an already listed sha256 succeed with added false and no audit
  // entry. Any failure rolls back and forces added to false.
  DbStatus AddApproved(const ApprovedImage& image, const AuditEntry& entry, bool& added) override {
    added = false;
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    DbStatus st =
        RunOnce("INSERT INTO approved_image(f_sha256, f_file, f_version, f_device_code, f_device_id, f_note, f_user,"
                " f_station, f_time) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(f_sha256) DO NOTHING",
                {image.sha256, image.file, image.version, image.device_code, image.device_id, image.note, image.user,
                 image.station, image.time});
    if (st.ok()) added = sqlite3_changes(db_.get()) == 1;
    if (st.ok() && added) st = InsertAudit(entry);
    if (st.ok()) st = Exec("COMMIT");
    if (!st.ok()) {
      Rollback();
      added = false;
    }
    return st;
  }

  // A sha256 not on the list is an error, so nothing is deleted and nothing is audited.
  DbStatus RemoveApproved(const std::string& sha256, const AuditEntry& entry) override {
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    DbStatus st = RunOnce("DELETE FROM approved_image WHERE f_sha256 = ?1", {sha256});
    if (st.ok() && sqlite3_changes(db_.get()) != 1) {
      st = {kDbErrorNotApproved, "image " + sha256 + " is not on the approved list"};
    }
    if (st.ok()) st = InsertAudit(entry);
    if (st.ok()) st = Exec("COMMIT");
    if (!st.ok()) Rollback();
    return st;
  }

  // Rows come in id order. NULL text becomes "" through ColumnText, and sqlite3_column_int64 reads
  // NULL as 0.
  DbStatus ListApproved(std::vector<ApprovedImage>& out) override {
    out.clear();
    return Rows("SELECT f_sha256, f_file, f_version, f_device_code, f_device_id, f_note, f_user, f_station, f_time"
                " FROM approved_image ORDER BY id",
                {}, [&](sqlite3_stmt* row) {
                  ApprovedImage image;
                  image.sha256 = ColumnText(row, 0);
                  image.file = ColumnText(row, 1);
                  image.version = sqlite3_column_int64(row, 2);
                  image.device_code = sqlite3_column_int64(row, 3);
                  image.device_id = ColumnText(row, 4);
                  image.note = ColumnText(row, 5);
                  image.user = ColumnText(row, 6);
                  image.station = ColumnText(row, 7);
                  image.time = ColumnText(row, 8);
                  out.push_back(std::move(image));
                });
  }

  // One row gives both the size of the list and the membership, so the caller can tell an empty
  // list (listed 0) from an image that is not listed.
  DbStatus CheckApproved(const std::string& sha256, std::int64_t& listed, bool& approved) override {
    listed = 0;
    approved = false;
    return Rows("SELECT (SELECT count(*) FROM approved_image),"
                " EXISTS (SELECT 1 FROM approved_image WHERE f_sha256 = ?1)",
                {sha256}, [&](sqlite3_stmt* row) {
                  listed = sqlite3_column_int64(row, 0);
                  approved = sqlite3_column_int64(row, 1) != 0;
                });
  }

  DbStatus AppendAudit(const AuditEntry& entry) override { return InsertAudit(entry); }

  // `since` is compared with f_time as text; either way the rows come in id order.
  DbStatus ListAudit(const std::optional<std::string>& since, std::vector<AuditEntry>& out) override {
    out.clear();
    const auto take = [&](sqlite3_stmt* row) {
      out.push_back(
          {ColumnText(row, 0), ColumnText(row, 1), ColumnText(row, 2), ColumnText(row, 3), ColumnText(row, 4)});
    };
    if (since) {
      return Rows("SELECT f_time, f_station, f_user, f_action, f_details FROM audit_log WHERE f_time >= ?1 ORDER BY id",
                  {*since}, take);
    }
    return Rows("SELECT f_time, f_station, f_user, f_action, f_details FROM audit_log ORDER BY id", {}, take);
  }

  // Only successful database-sourced records of that number get the label. No matching row still
  // returns ok.
  DbStatus SetUploadLabel(std::int64_t number, const std::string& label) override {
    return RunOnce("UPDATE upload_record SET f_label = ?2 WHERE f_ser_num = ?1 AND f_result = 0"
                   " AND f_serial_source = 'database'",
                   {number, label});
  }

  // The check and the insert share one immediate transaction, so the number enters ser_num_temp
  // only once, even with two stations.
  DbStatus KeepCandidateRow(std::int64_t number) override {
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    bool present = false;
    DbStatus st = Exists(temp_has_.get(), number, present);
    if (st.ok() && !present) st = Insert(temp_add_.get(), number, std::nullopt);
    if (st.ok()) st = Exec("COMMIT");
    if (!st.ok()) Rollback();
    return st;
  }

  // claim_ binds ?1 as the number, ?2 as the date and ?3 as the station. A number already in
  // ser_num makes the INSERT add nothing, which is reported as a constraint error. A number
  // another claim holds breaks the primary key, and the step itself fails.
  DbStatus Claim(std::int64_t number, const std::string& station, double ole_date) override {
    DbStatus st = Step(claim_.get(), number, ole_date, station);
    if (st.ok() && sqlite3_changes(db_.get()) != 1) {
      st = {SQLITE_CONSTRAINT, "serial number " + std::to_string(number) + " is recorded already"};
    }
    return st;
  }

  // Deletes the claim whatever station made it; a number with no claim still returns ok.
  DbStatus ReleaseClaim(std::int64_t number) override { return Step(end_claim_.get(), number, std::nullopt, {}); }

  // Returns the claims in number order; any step other than a row or done is an error.
  DbStatus ListClaims(std::vector<SerialClaim>& out) override {
    out.clear();
    Reset reset(list_.get());
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(list_.get())) == SQLITE_ROW) {
      SerialClaim claim;
      claim.number = sqlite3_column_int64(list_.get(), 0);
      claim.station = ColumnText(list_.get(), 1);
      claim.ole_date = sqlite3_column_double(list_.get(), 2);
      claim.state = ColumnText(list_.get(), 3);
      out.push_back(std::move(claim));
    }
    return rc == SQLITE_DONE ? DbStatus{} : Error();
  }

  // Recording the number, ending its claim and adding the upload record commit as one transaction
  // or roll back together. A number already in ser_num gives zero changes, and it is reported with
  // the same code and wording a unique-index failure would give.
  DbStatus Record(std::int64_t number, double ole_date, const UploadRecord* upload) override {
    if (DbStatus st = Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    DbStatus st = Step(record_.get(), number, ole_date, {});
    if (st.ok() && sqlite3_changes(db_.get()) != 1) {
      st = {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: ser_num.f_ser_num (" + std::to_string(number) + ")"};
    }
    if (st.ok()) st = Step(end_claim_.get(), number, std::nullopt, {});
    if (st.ok() && upload != nullptr) st = InsertUpload(*upload);
    if (st.ok()) st = Exec("COMMIT");
    if (!st.ok()) Rollback();
    return st;
  }

  // Runs outside any explicit transaction, as its own autocommit statement.
  DbStatus AddUpload(const UploadRecord& upload) override { return InsertUpload(upload); }

 private:
  // Resets a statement when the operation using it ends.
  class Reset {
   public:
    // Also clears the bindings: Step leaves ?2 and ?3 unbound when they are not given, and
    // clearing makes them NULL instead of the previous call's values.
    explicit Reset(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Reset() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

   private:
    sqlite3_stmt* stmt_;
  };

  // Each number is one byte at kSqliteReservationBase + number; number 42, for example, locks the
  // byte at kSqliteReservationBase + 42.
  static struct flock ReservationByte(std::int64_t number, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kSqliteReservationBase + number);
    fl.l_len = 1;
    return fl;
  }

  using Params = std::vector<std::variant<std::int64_t, std::string>>;

  DbStatus AddLabelColumn() {
    bool present = false;
    if (DbStatus st = Rows(kHasLabelSql, {}, [&](sqlite3_stmt* row) { present = sqlite3_column_int64(row, 0) > 0; });
        !st.ok()) {
      return st;
    }
    return present ? DbStatus{} : Exec(kAddLabelSql);
  }

  DbStatus InsertAudit(const AuditEntry& entry) {
    return RunOnce("INSERT INTO audit_log(f_time, f_station, f_user, f_action, f_details) VALUES(?1, ?2, ?3, ?4, ?5)",
                   {entry.time, entry.station, entry.user, entry.action, entry.details});
  }

  // Parameters bind as ?1, ?2, ... in vector order. SQLITE_TRANSIENT makes SQLite copy the text,
  // so params need not outlive the call.
  DbStatus Bind(sqlite3_stmt* stmt, const Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, index, *number);
      } else {
        const std::string& text = std::get<std::string>(params[i]);
        rc = sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return Error();
    }
    return {};
  }

  // Prepares, binds, runs one query and hands each row to on_row.
  template <typename OnRow>
  DbStatus Rows(const char* sql, const Params& params, OnRow on_row) {
    // Prepared afresh and finalized through StmtPtr on every call, unlike the statements Prepare
    // keeps.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return Error();
    StmtPtr stmt(raw);
    if (DbStatus st = Bind(stmt.get(), params); !st.ok()) return st;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) on_row(stmt.get());
    return rc == SQLITE_DONE ? DbStatus{} : Error();
  }

  // Prepares, binds (?1, ?2, ... in order), runs and finalizes one statement that returns no rows.
  DbStatus RunOnce(const char* sql, const Params& params) {
    // A step that returns a row counts as a failure here.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return Error();
    StmtPtr stmt(raw);
    if (DbStatus st = Bind(stmt.get(), params); !st.ok()) return st;
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return Error();
    return {};
  }

  // The connection's extended code is used; if it reads SQLITE_OK, SQLITE_ERROR is used instead,
  // so a failure never looks like success.
  DbStatus Error() const {
    const int code = sqlite3_extended_errcode(db_.get());
    return {code == SQLITE_OK ? SQLITE_ERROR : code, sqlite3_errmsg(db_.get())};
  }

  // sqlite3_exec runs every statement in the string, which is what kSchemaSql needs.
  DbStatus Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Error();
    return {};
  }

  // Rolls back only while a transaction is open (autocommit off), since SQLite may already have
  // ended it after certain errors.
  void Rollback() {
    if (sqlite3_get_autocommit(db_.get()) == 0) (void)Exec("ROLLBACK");
  }

  // found is set only when the step succeeds; a row means present.
  DbStatus Exists(sqlite3_stmt* stmt, std::int64_t number, bool& found) {
    Reset reset(stmt);
    if (sqlite3_bind_int64(stmt, 1, number) != SQLITE_OK) return Error();
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error();
    found = rc == SQLITE_ROW;
    return {};
  }

  // Runs a statement that returns no rows with ?1 number, ?2 date and ?3 text where given.
  DbStatus Step(sqlite3_stmt* stmt, std::int64_t number, std::optional<double> date, const std::string& text) {
    // ?2 and ?3 are bound only when a date or a non-empty text is given; otherwise they stay NULL
    // through Reset.
    Reset reset(stmt);
    if (sqlite3_bind_int64(stmt, 1, number) != SQLITE_OK) return Error();
    if (date && sqlite3_bind_double(stmt, 2, *date) != SQLITE_OK) return Error();
    if (!text.empty() && sqlite3_bind_text(stmt, 3, text.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) return Error();
    if (sqlite3_step(stmt) != SQLITE_DONE) return Error();
    return {};
  }

  // Binds by position in UploadRecordColumns order, which has to match the column list built in
  // Prepare. A value that is neither an integer nor a string binds NULL.
  DbStatus InsertUpload(const UploadRecord& upload) {
    sqlite3_stmt* stmt = upload_.get();
    Reset reset(stmt);
    const std::vector<UploadColumn> columns = UploadRecordColumns(upload);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (const auto* number = std::get_if<std::int64_t>(&columns[i].value)) {
        rc = sqlite3_bind_int64(stmt, index, *number);
      } else if (const auto* text = std::get_if<std::string>(&columns[i].value)) {
        rc = sqlite3_bind_text(stmt, index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, index);
      }
      if (rc != SQLITE_OK) return Error();
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return Error();
    return {};
  }

  DbStatus Insert(sqlite3_stmt* stmt, std::int64_t number, std::optional<double> date) {
    return Step(stmt, number, date, {});
  }

  // A NULL column becomes an empty string.
  static std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

  // Adds an example such as " (1234 appears 2 times)" when the query finds one; a failed prepare
  // or no row leaves the notice without it.
  std::string DuplicateNotice() {
    std::string example;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT f_ser_num, count(*) FROM ser_num WHERE f_ser_num IS NOT NULL "
                           "GROUP BY f_ser_num HAVING count(*) > 1 ORDER BY f_ser_num LIMIT 1",
                           -1, &raw, nullptr) == SQLITE_OK) {
      StmtPtr stmt(raw);
      if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        example = " (" + std::to_string(sqlite3_column_int64(stmt.get(), 0)) + " appears " +
                  std::to_string(sqlite3_column_int64(stmt.get(), 1)) + " times)";
      }
    }
    return "The serial keys database already records some serial numbers more than once" + example +
           ".\nIt is used without its unique index; new numbers are still checked before they are recorded.";
  }

  DbPtr db_;
  // Owned by this store, but closed only through ReservationFds::Remove.
  int lock_fd_;
  // The device and inode from fstat of lock_fd_, used as the registry key.
  struct stat file_;
  // The numbers this store currently has byte locks on.
  std::set<std::int64_t> held_;
  std::string notice_;
  StmtPtr last_, recorded_, free_, temp_has_, temp_add_, record_, claim_, end_claim_, list_, upload_;
};

}  // namespace

// status is set on every failure, together with a null result.
std::unique_ptr<SerialStore> OpenSqliteStore(const std::string& path, DbStatus& status) {
  if (path.empty()) {
    status = {SQLITE_CANTOPEN, "no database file is set ([database] filename in cx_firm.ini)"};
    return nullptr;
  }
  // Only an existing file is opened: a mistyped path or an unmounted share must not start a
  // new numbering in a fresh file.
  struct stat st {};
  // stat fails on a missing file, so no new database is created.
  if (::stat(path.c_str(), &st) != 0) {
    status = Errno(errno, "unable to open database file \"" + path + "\"");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    status = {SQLITE_CANTOPEN, "unable to open database file \"" + path + "\": not a regular file"};
    return nullptr;
  }

  sqlite3* raw = nullptr;
  // READWRITE without CREATE cannot make a file. NOMUTEX turns off SQLite's own serialization of
  // this connection, so it must not be used from two threads at once.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails; wrapping it at once makes sure it is
  // closed.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    status = {rc, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)};
    return nullptr;
  }
  // Extended codes let Prepare tell a constraint failure apart by masking.
  sqlite3_extended_result_codes(db.get(), 1);
  // Waits up to kSqliteBusyTimeoutMs for another station's lock before reporting SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);

  // The reservations are locks on the database file itself, through a descriptor of their own.
  posix::UniqueFd lock_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct stat lock_st {};
  // errno still comes from the open or fstat that failed.
  if (!lock_fd.Valid() || ::fstat(lock_fd.Get(), &lock_st) != 0) {
    status = Errno(errno, "cannot open the database file \"" + path + "\" for reservations");
    return nullptr;
  }
  // Some shares take no open-file-description locks; find out now rather than at every draw.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(kSqliteReservationBase);
  probe.l_len = 1;
  // The probe only asks (F_OFD_GETLK) and takes no lock.
  if (::fcntl(lock_fd.Get(), F_OFD_GETLK, &probe) != 0) {
    status = Errno(errno, "cannot lock serial numbers in \"" + path + "\"");
    return nullptr;
  }

  // Release moves the descriptor into the store. If Prepare fails, the store's destructor unlocks
  // and parks it through the registry.
  auto store = std::make_unique<SqliteStore>(std::move(db), lock_fd.Release(), lock_st);
  if (status = store->Prepare(); !status.ok()) return nullptr;
  return store;
}

}  // namespace corvax
