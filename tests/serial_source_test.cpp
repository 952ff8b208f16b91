// The serial-number source: typed numbers, the "sn.ini" preset, the start-up selection with and
// without factory mode, the radio buttons and the follow-up after a job. The database behind it
// is a real SQLite file in a temporary settings folder.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/message.hpp"
#include "serial/serial_source.hpp"
#include "support/scratch_dir.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

// A settings folder with optional "cx_firm.ini", "sn.ini" and database file; captures messages.
class SourceTest : public ::testing::Test {
 protected:
  // Sends each message into captions_ and messages_ instead of a dialog, so tests can check both.
  // The sink it replaces is kept for TearDown.
  void SetUp() override {
    previous_sink_ = SetMessageSink([this](std::string_view caption, std::string_view text, MessageIcon) {
      captions_.emplace_back(caption);
      messages_.emplace_back(text);
    });
  }
  // Puts the earlier sink back. Otherwise later tests would call a lambda that points at this
  // destroyed fixture.
  void TearDown() override { SetMessageSink(std::move(previous_sink_)); }

  // Gives the folder with a trailing slash, which is the form every SerialSource in this file is
  // built with.
  std::string ConfigDir() const { return dir_.string() + "/"; }
  void WriteFile(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  // An existing, empty database file named in "cx_firm.ini".
  std::string WithDatabase() const {
    const std::string db = (dir_ / "serials.db").string();
    // An empty file is enough. FactoryStartWithDatabaseDrawsTheFirstNumber expects the store to
    // draw 101 from it, so the store sets up its own tables on open.
    std::ofstream(db).flush();
    WriteFile("cx_firm.ini", "[database]\nfilename=" + db + "\n");
    return db;
  }

  // Opens without SQLITE_OPEN_CREATE, so a wrong path fails the assertion rather than making a new
  // file. The ASSERT returns only from this helper, not from the test.
  static void Sql(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // Reads ser_num in rowid order, so tests can check the order numbers were recorded in. If the
  // file cannot be opened or the table is missing, the vector stays empty.
  static std::vector<std::int64_t> Recorded(const std::string& db_path) {
    std::vector<std::int64_t> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT f_ser_num FROM ser_num ORDER BY rowid", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
      }
      // sqlite3_finalize and sqlite3_close accept null, so this cleanup runs the same whether or
      // not the open or prepare succeeded.
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  // scratch_ must be declared before dir_: dir_ is bound to its path during construction.
  const test::ScratchDir scratch_{"corvax_source"};
  const fs::path& dir_ = scratch_.path();
  std::vector<std::string> messages_, captions_;

 private:
  MessageSink previous_sink_;
};

// Fields are in the order ExpectView compares them: the checked radio, the three button enables,
// the edit text, and whether the edit box is enabled.
struct ViewWant {
  SerialMode checked;
  bool database_enabled, manual_enabled, none_enabled;
  std::string edit_text;
  bool edit_enabled;
};

void ExpectView(const SerialSource& source, const ViewWant& want) {
  const SerialView v = source.View();
  EXPECT_EQ(v.checked, want.checked);
  EXPECT_EQ(v.database_enabled, want.database_enabled);
  EXPECT_EQ(v.manual_enabled, want.manual_enabled);
  EXPECT_EQ(v.none_enabled, want.none_enabled);
  EXPECT_EQ(v.edit_text, want.edit_text);
  EXPECT_EQ(v.edit_enabled, want.edit_enabled);
}

// Text is read as hexadecimal. Zero, empty text, spaces, signs, non-hex letters and a "0x" prefix
// are refused, each with a single "Wrong serial number" message captioned kAppName.
TEST_F(SourceTest, TypedNumbers) {
  struct Case {
    const char* text;
    int result;
    std::uint32_t number;  // the number afterwards (the previous one, 0x77, when refused)
  };
  const Case cases[] = {
      {"1a2b", 0, 0x1A2B},   {"FFFFFFFF", 0, 0xFFFFFFFF},
      {"00000001", 0, 1},    {"123456789", 0, 0x12345678},  // only the first eight characters count
      {"", 1, 0x77},         {"0", 1, 0x77},
      {"00000000", 1, 0x77}, {"12 34", 1, 0x77},
      {"G1", 1, 0x77},       {"-1", 1, 0x77},
      {"0x12", 1, 0x77},
  };
  SerialSource source(ConfigDir());
  source.StartUp(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Setting 0x77 before each case makes a refusal visible: the number must stay 0x77 and not
    // keep an earlier case's value.
    ASSERT_EQ(source.CheckManualSerial("77"), 0);
    messages_.clear();
    EXPECT_EQ(source.CheckManualSerial(c.text), c.result);
    EXPECT_EQ(source.Number(), c.number);
    if (c.result == 0) {
      EXPECT_TRUE(messages_.empty());
    } else {
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_EQ(messages_[0], "Wrong serial number");
      EXPECT_EQ(captions_.back(), kAppName);
    }
  }
}

// The preset is taken only from section [serial], key sn1, exactly eight characters. "zzzzzzzz"
// counts as taken but gives number 0 and empty text, while seven or nine characters are ignored.
// There is no cx_firm.ini, so DbAvailable is false in every case.
TEST_F(SourceTest, PresetFromSnIni) {
  struct Case {
    const char* file;  // contents of "sn.ini", nullptr for no file
    bool taken;
    std::uint32_t number;
    const char* shown;
  };
  const Case cases[] = {
      {"[serial]\nsn1=0000ABCD\n", true, 0xABCD, "0000ABCD"},
      {"[serial]\nsn1=abcd1234\n", true, 0xABCD1234, "ABCD1234"},
      {"[serial]\nsn1=zzzzzzzz\n", true, 0, ""},
      {"[serial]\nsn1=1234567\n", false, 0, ""},
      {"[serial]\nsn1=123456789\n", false, 0, ""},
      {"[other]\nsn1=0000ABCD\n", false, 0, ""},
      {nullptr, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    // Removes the previous case's file so the "no file" case really has none. Removing a missing
    // file is not an error.
    fs::remove(dir_ / "sn.ini");
    if (c.file != nullptr) WriteFile("sn.ini", c.file);
    SerialSource source(ConfigDir());
    source.StartUp(false);
    EXPECT_EQ(source.Number(), c.number);
    EXPECT_EQ(source.PresetSerial(), c.taken);
    EXPECT_FALSE(source.DbAvailable());
    // A taken preset locks the whole view in Manual. Without one, only the None button stays
    // enabled.
    if (c.taken) {
      EXPECT_EQ(source.Mode(), SerialMode::Manual);
      ExpectView(source, {SerialMode::Manual, false, false, false, c.shown, false});
    } else {
      EXPECT_EQ(source.Mode(), SerialMode::None);
      ExpectView(source, {SerialMode::None, false, false, true, "", false});
    }
  }
  EXPECT_TRUE(messages_.empty());
}

// Factory mode opens the database and draws at once. 101 is shown as eight hex digits, "00000065",
// in a locked box.
TEST_F(SourceTest, FactoryStartWithDatabaseDrawsTheFirstNumber) {
  WithDatabase();
  WriteFile("sn.ini", "[serial]\nsn1=0000ABCD\n");  // not read in factory mode
  SerialSource source(ConfigDir());
  source.StartUp(true);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_TRUE(source.DbAvailable());
  EXPECT_EQ(source.Mode(), SerialMode::Database);
  EXPECT_EQ(source.Number(), 101u);
  EXPECT_FALSE(source.PresetSerial());
  ExpectView(source, {SerialMode::Database, true, true, true, "00000065", false});
}

TEST_F(SourceTest, FactoryStartWithoutDatabaseFallsBackToManual) {
  // Three ways to have no database: no cx_firm.ini, an empty filename, and a path in a folder that
  // does not exist.
  const std::string ini_cases[] = {"", "[database]\nfilename=\n", "[database]\nfilename=/nonexistent/serials.db\n"};
  for (const std::string& ini : ini_cases) {
    SCOPED_TRACE(ini);
    fs::remove(dir_ / "cx_firm.ini");
    if (!ini.empty()) WriteFile("cx_firm.ini", ini);
    messages_.clear();
    SerialSource source(ConfigDir());
    source.StartUp(true);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Cannot open serial keys database \n", 0), 0u) << messages_[0];
    EXPECT_FALSE(source.DbAvailable());
    EXPECT_EQ(source.Mode(), SerialMode::Manual);
    EXPECT_EQ(source.Number(), 0u);
    ExpectView(source, {SerialMode::Manual, true, true, true, "", true});
  }
  // A failed open must not create the database file.
  EXPECT_FALSE(fs::exists("/nonexistent/serials.db"));
}

TEST_F(SourceTest, RadioTransitionsKeepOrDrawTheNumber) {
  WithDatabase();
  SerialSource source(ConfigDir());
  source.StartUp(true);
  ASSERT_EQ(source.Number(), 101u);

  // Moving to Manual keeps the drawn 101 shown and unlocks the box for typing.
  source.OnSerialManual();
  EXPECT_EQ(source.Mode(), SerialMode::Manual);
  ExpectView(source, {SerialMode::Manual, true, true, true, "00000065", true});
  ASSERT_EQ(source.CheckManualSerial("1a2b"), 0);

  source.OnSerialNone();  // the typed number stays, shown in the locked box
  EXPECT_EQ(source.Mode(), SerialMode::None);
  ExpectView(source, {SerialMode::None, true, true, true, "00001A2B", false});

  source.OnSerialManual();
  EXPECT_EQ(source.Number(), 0x1A2Bu);

  // Each click on "From database" draws; the station's own reservation is taken again.
  source.OnSerialFromDatabase();
  EXPECT_EQ(source.Mode(), SerialMode::Database);
  EXPECT_EQ(source.Number(), 101u);
  // A second click also gives 101, not 102, so drawing again without a job does not move the
  // numbering on.
  source.OnSerialFromDatabase();
  EXPECT_EQ(source.Number(), 101u);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SourceTest, FromDatabaseWithoutADatabaseFallsBackToManualAndClearsTheNumber) {
  for (bool factory : {true, false}) {
    SCOPED_TRACE(factory);
    messages_.clear();
    SerialSource source(ConfigDir());  // no cx_firm.ini
    source.StartUp(factory);
    // Clears the message StartUp may leave (a factory start reports the failed open), so only the
    // click's message is counted.
    messages_.clear();
    ASSERT_EQ(source.CheckManualSerial("1234"), 0);
    source.OnSerialFromDatabase();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].rfind("Database error\n", 0), 0u) << messages_[0];
    EXPECT_EQ(source.Mode(), SerialMode::Manual);
    EXPECT_EQ(source.View().checked, SerialMode::Manual);
    EXPECT_EQ(source.Number(), 0u);
  }
}

// A job that failed before writing (result 1, written false) keeps 101 and records nothing. A
// successful written job records 101 and advances to 102, shown as "00000066".
TEST_F(SourceTest, FollowUpRecordsOnlyAfterASuccessfulDrawnJob) {
  const std::string db = WithDatabase();
  SerialSource source(ConfigDir());
  source.StartUp(true);
  ASSERT_EQ(source.Number(), 101u);

  std::optional<SerialSnapshot> job = source.StartJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->number, 101u);
  EXPECT_TRUE(job->wanted);
  EXPECT_EQ(job->origin, SerialOrigin::Draw);
  EXPECT_EQ(source.OnJobFinished(*job, 1, false), 0);  // failed before writing: same number
  EXPECT_EQ(source.Number(), 101u);
  EXPECT_TRUE(Recorded(db).empty());

  job = source.StartJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(source.OnJobFinished(*job, 0, true), 0);
  EXPECT_EQ(Recorded(db), std::vector<std::int64_t>{101});
  EXPECT_EQ(source.Number(), 102u);
  EXPECT_EQ(source.View().edit_text, "00000066");

  // Manual with the store open: a typed number is claimed and recorded as well (so it never goes
  // into a second logger), and the numbering goes on above it; typing (or showing) the current
  // draw is the draw.
  source.OnSerialManual();
  struct Case {
    const char* typed;
    SerialOrigin origin;
    std::vector<std::int64_t> recorded;
  };
  // "ABC" differs from the current draw 102, so it is Typed and is recorded. The next draw then
  // goes above it, to 0xABD, so typing "ABD" matches that draw and counts as Draw.
  const Case cases[] = {{"ABC", SerialOrigin::Typed, {101, 0xABC}}, {"ABD", SerialOrigin::Draw, {101, 0xABC, 0xABD}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ASSERT_EQ(source.CheckManualSerial(c.typed), 0);
    job = source.StartJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->origin, c.origin);
    EXPECT_EQ(source.OnJobFinished(*job, 0, true), 0);
    EXPECT_EQ(Recorded(db), c.recorded);
  }
  // After recording 0xABD the next draw is one above it.
  EXPECT_EQ(source.Number(), 0xABEu);

  source.OnSerialNone();
  job = source.StartJob();
  ASSERT_TRUE(job);
  // A None job still yields a snapshot, but wanted is false, so nothing is to be written.
  EXPECT_FALSE(job->wanted);
  EXPECT_EQ(job->origin, SerialOrigin::None);
  EXPECT_TRUE(messages_.empty());
}

// A preset number has origin Preset, and finishing its job leaves the number unchanged at 0xABCD.
TEST_F(SourceTest, PresetJobIsNeitherClaimedNorRecorded) {
  WriteFile("sn.ini", "[serial]\nsn1=0000ABCD\n");
  SerialSource source(ConfigDir());
  source.StartUp(false);
  const std::optional<SerialSnapshot> job = source.StartJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->number, 0xABCDu);
  EXPECT_EQ(job->origin, SerialOrigin::Preset);
  EXPECT_EQ(source.OnJobFinished(*job, 0, true), 0);
  EXPECT_EQ(source.Number(), 0xABCDu);
}

TEST_F(SourceTest, FailedRecordKeepsTheWrittenNumberAndDisablesTheDatabase) {
  const std::string db = WithDatabase();
  SerialSource source(ConfigDir());
  source.StartUp(true);
  ASSERT_EQ(source.Number(), 101u);
  const std::optional<SerialSnapshot> job = source.StartJob();
  ASSERT_TRUE(job);
  // Dropping the table after StartJob makes only the record step fail, not the claim.
  Sql(db, "DROP TABLE ser_num");

  EXPECT_NE(source.OnJobFinished(*job, 0, true), 0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].rfind("Database error\n", 0), 0u);
  EXPECT_NE(messages_[0].find("\nPlease check the next serial number for consistency"), std::string::npos);
  EXPECT_FALSE(source.DbAvailable());
  // The mode stays Database and 101 is kept, because that number was already written to the
  // device.
  EXPECT_EQ(source.Mode(), SerialMode::Database);
  EXPECT_EQ(source.Number(), 101u);

  // With the database disabled, finishing again returns 0 and shows no new message.
  EXPECT_EQ(source.OnJobFinished(*job, 0, true), 0);  // disabled: no further follow-up
  EXPECT_EQ(messages_.size(), 1u);
}

}  // namespace
}  // namespace corvax
