#pragma once
// The serial-number store of one test case on either back end: an empty SQLite file in a fresh
// folder, or a fresh PostgreSQL schema (when CORVAX_PG_URI names a server; otherwise the
// PostgreSQL cases are skipped), with raw access for fixtures and checks and station processes
// that hold a reservation until they are killed.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/message.hpp"
#include "serial/serial_database.hpp"

namespace corvax::test {

namespace store_fs = std::filesystem;

// Raw access to the same database as the stations, for fixtures and checks.
class RawDb {
 public:
  virtual ~RawDb() = default;
  virtual void Exec(const std::string& sql) = 0;
  // First column of every row; nullopt for a null value.
  virtual std::vector<std::optional<std::int64_t>> Column(const std::string& sql) = 0;
};

class RawSqlite final : public RawDb {
 public:
  explicit RawSqlite(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    db_.reset(db);
    sqlite3_busy_timeout(db_.get(), 5000);
  }
  void Exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "");
    }
    sqlite3_free(err);
  }
  std::vector<std::optional<std::int64_t>> Column(const std::string& sql) override {
    std::vector<std::optional<std::int64_t>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
        out.emplace_back();
      } else {
        out.emplace_back(sqlite3_column_int64(stmt, 0));
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

class RawPostgres final : public RawDb {
 public:
  RawPostgres(const std::string& uri, const std::string& schema) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_.get());
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    Exec("SET search_path TO " + schema);
  }
  void Exec(const std::string& sql) override {
    PGresult* res = PQexec(conn_.get(), sql.c_str());
    const auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    PQclear(res);
  }
  std::vector<std::optional<std::int64_t>> Column(const std::string& sql) override {
    std::vector<std::optional<std::int64_t>> out;
    PGresult* res = PQexec(conn_.get(), sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    } else {
      for (int i = 0; i < PQntuples(res); ++i) {
        if (PQgetisnull(res, i, 0)) {
          out.emplace_back();
        } else {
          out.emplace_back(std::atoll(PQgetvalue(res, i, 0)));
        }
      }
    }
    PQclear(res);
    return out;
  }

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Closer> conn_;
};

inline const char* PgUri() {
  const char* uri = std::getenv("CORVAX_PG_URI");
  return (uri != nullptr && *uri != '\0') ? uri : nullptr;
}

enum class Kind { Sqlite, Postgres };

// One database for one test case: an empty SQLite file in a fresh folder, or a fresh schema.
class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    previous_sink_ =
        SetMessageSink([this](std::string_view, std::string_view text, MessageIcon) { messages_.emplace_back(text); });
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    if (GetParam() == Kind::Sqlite) {
      dir_ = store_fs::temp_directory_path() / ("corvax_db_" + tag);
      store_fs::remove_all(dir_);
      store_fs::create_directories(dir_);
      location_ = (dir_ / "serials.db").string();
      std::ofstream(location_).flush();
      return;
    }
    if (PgUri() == nullptr) GTEST_SKIP() << "CORVAX_PG_URI is not set";
    schema_ = "corvax_t_" + tag;
    admin_ = std::make_unique<RawPostgres>(PgUri(), "public");
    admin_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    admin_->Exec("CREATE SCHEMA " + schema_);
    const std::string uri = PgUri();
    location_ = uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
  }

  void TearDown() override {
    raw_.reset();
    if (admin_) admin_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    admin_.reset();
    if (!dir_.empty()) store_fs::remove_all(dir_);
    SetMessageSink(std::move(previous_sink_));
  }

  // A station whose database is open (which creates the tables).
  std::unique_ptr<SerialDatabase> Station() {
    auto db = std::make_unique<SerialDatabase>();
    EXPECT_EQ(db->OpenLocation(location_), 0) << (messages_.empty() ? "" : messages_.back());
    return db;
  }

  RawDb& Raw() {
    if (!raw_) {
      if (GetParam() == Kind::Sqlite) {
        raw_ = std::make_unique<RawSqlite>(location_);
      } else {
        raw_ = std::make_unique<RawPostgres>(PgUri(), schema_);
      }
    }
    return *raw_;
  }

  std::vector<std::optional<std::int64_t>> Recorded() {
    return Raw().Column(GetParam() == Kind::Sqlite ? "SELECT f_ser_num FROM ser_num ORDER BY rowid"
                                                   : "SELECT f_ser_num FROM ser_num ORDER BY id");
  }
  std::vector<std::optional<std::int64_t>> Claimed() {
    return Raw().Column("SELECT f_ser_num FROM ser_num_claim ORDER BY f_ser_num");
  }
  std::int64_t TempRows(std::int64_t n) {
    return *Raw().Column("SELECT count(*) FROM ser_num_temp WHERE f_ser_num = " + std::to_string(n)).at(0);
  }

  // Polls until a fresh connection can reserve number: a killed station's server session may
  // take a moment to end.
  bool ReservableWithin(std::int64_t number, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      DbStatus st;
      auto store = OpenSerialStore(location_, st);
      if (store == nullptr) return false;
      if (store->TryReserve(number, st) == ReserveResult::Taken) {
        store->ReleaseReservation();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // A station in a child process that draws one number and holds its reservation until it is
  // killed. Returns the child's pid (-1 when it could not start) and the number it drew (0 when
  // the draw failed).
  [[nodiscard]] std::pair<pid_t, std::uint32_t> HoldingStation() const {
    int ready[2];
    if (::pipe(ready) != 0) return {-1, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      SetMessageSink({});
      SerialDatabase db;
      std::uint32_t n = db.OpenLocation(location_) == 0 ? db.NextSerialNumber() : 0;
      (void)!::write(ready[1], &n, sizeof n);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    std::uint32_t n = 0;
    if (pid < 0 || ::read(ready[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
    ::close(ready[0]);
    return {pid, n};
  }

  std::vector<std::string> messages_;
  std::string location_;

 private:
  static inline int counter_ = 0;
  MessageSink previous_sink_;
  store_fs::path dir_;
  std::string schema_;
  std::unique_ptr<RawPostgres> admin_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace corvax::test
