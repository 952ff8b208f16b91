// The window in factory mode with a real SQLite database: a job keeps the serial number it started
// with, whatever the operator clicks meanwhile, and every number that went into a logger is
// recorded or stays claimed.
#include <sqlite3.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "support.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/resource_ids.hpp"

using namespace corvax;
using test::Child;
using test::Column;

namespace {

void Exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) qWarning("%s: %s", sql, err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// A factory window on an empty database, with a job the test holds at a gate. The job notes the
// number it got and whether it touched the logger, and ends with the result the test sets.
class FactoryRig {
 public:
  FactoryRig() {
    db_path = config.path().toStdString() + "/serials.db";
    std::ofstream(db_path).flush();
    std::ofstream(config.path().toStdString() + "/cx_firm.ini") << "[database]\nfilename=" << db_path << "\n";
  }
  ~FactoryRig() { Release(); }
  FactoryRig(const FactoryRig&) = delete;
  FactoryRig& operator=(const FactoryRig&) = delete;

  std::unique_ptr<CCorvax_firmDlg> MakeWindow() {
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});
    env.devices.upload = [this](JobSession& session) {
      const SerialSnapshot job = session.Request().serial;
      {
        std::unique_lock lock(m_);
        numbers.push_back(job.wanted ? job.number : 0);
        at_gate = true;
        cv_.wait(lock, [this] { return open_; });
        open_ = false;
        at_gate = false;
      }
      if (write_logger) session.NoteLoggerWritten();
      return result.load();
    };
    auto dlg = std::make_unique<CCorvax_firmDlg>(std::move(env));
    if (!test::SerialSettled(*dlg)) qWarning("the store did not open in time");
    return dlg;
  }

  void Release() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Start, wait for the job to reach the gate, run `during`, let it end, wait for the follow-up.
  template <typename During>
  bool RunJob(CCorvax_firmDlg& dlg, During during) {
    dlg.OnStartUpload();
    if (!QTest::qWaitFor([this] { return at_gate.load(); }, 5000)) return false;
    during();
    Release();
    return QTest::qWaitFor([&] { return !dlg.IsJobRunning() && Child<QPushButton>(dlg, kIdcSelect)->isEnabled(); },
                           5000);
  }

  [[nodiscard]] std::vector<long long> Recorded() const {
    return Column(db_path, "SELECT f_ser_num FROM ser_num ORDER BY rowid");
  }
  [[nodiscard]] std::vector<long long> Claimed() const {
    return Column(db_path, "SELECT f_ser_num FROM ser_num_claim ORDER BY f_ser_num");
  }

  QTemporaryDir config;
  test::DesktopRecord desktop;
  std::string db_path;
  std::vector<std::uint32_t> numbers;  // what each job got (0: none wanted)
  std::atomic<bool> at_gate{false};
  std::atomic<int> result{0};
  std::atomic<bool> write_logger{true};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

class SerialSnapshotTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sourceChangedDuringAJobStillRecordsTheWrittenNumber_data() {
    QTest::addColumn<int>("clicked");
    QTest::newRow("Manual, field retyped") << kIdcSerialManual;
    QTest::newRow("Don't use") << kIdcSerialNone;
  }

  void sourceChangedDuringAJobStillRecordsTheWrittenNumber() {
    QFETCH(int, clicked);
    test::MessageCapture capture;
    FactoryRig rig;
    auto dlg = rig.MakeWindow();
    auto* edit = Child<QLineEdit>(*dlg, kIdcSerial);
    QCOMPARE(edit->text(), QString("00000065"));

    QVERIFY(rig.RunJob(*dlg, [&] {
      QTest::mouseClick(Child<QRadioButton>(*dlg, clicked), Qt::LeftButton);
      if (clicked == kIdcSerialManual) {
        edit->setText("1111");
        dlg->OnKillFocusSerial();
      }
    }));
    QCOMPARE(rig.numbers, (std::vector<std::uint32_t>{101}));
    QCOMPARE(rig.Recorded(), (std::vector<long long>{101}));
    QVERIFY(rig.Claimed().empty());
    QVERIFY(capture.messages.empty());

    // The next job never writes 101 again.
    QVERIFY(rig.RunJob(*dlg, [] {}));
    QCOMPARE(rig.numbers.size(), 2u);
    QVERIFY(rig.numbers[1] != 101u);
    if (clicked == kIdcSerialManual) {
      // Typed during the first job: with the store open a typed number is claimed and recorded as
      // a drawn one is, so that it never goes into a second logger.
      QCOMPARE(rig.numbers[1], 0x1111u);
      QCOMPARE(rig.Recorded(), (std::vector<long long>{101, 0x1111}));
    } else {
      QCOMPARE(rig.numbers[1], 0u);  // "Don't use"
    }
  }

  void manualShowingTheDrawThenFromDatabaseGivesTwoNumbers() {
    test::MessageCapture capture;
    FactoryRig rig;
    auto dlg = rig.MakeWindow();
    QTest::mouseClick(Child<QRadioButton>(*dlg, kIdcSerialManual), Qt::LeftButton);
    QCOMPARE(Child<QLineEdit>(*dlg, kIdcSerial)->text(), QString("00000065"));
    QVERIFY(rig.RunJob(*dlg, [] {}));
    QTest::mouseClick(Child<QRadioButton>(*dlg, kIdcSerialDatabase), Qt::LeftButton);
    QVERIFY(rig.RunJob(*dlg, [] {}));
    QCOMPARE(rig.numbers, (std::vector<std::uint32_t>{101, 102}));
    QCOMPARE(rig.Recorded(), (std::vector<long long>{101, 102}));
    QCOMPARE(Child<QLineEdit>(*dlg, kIdcSerial)->text(), QString("00000067"));
    QVERIFY(capture.messages.empty());
  }

  void failedJobReleasesTheClaimOnlyWhenNothingWasWritten() {
    test::MessageCapture capture;
    FactoryRig rig;
    auto dlg = rig.MakeWindow();
    rig.result = 1;
    rig.write_logger = false;  // e.g. no logger found
    QVERIFY(rig.RunJob(*dlg, [&] { QCOMPARE(rig.Claimed(), (std::vector<long long>{101})); }));
    QVERIFY(rig.Claimed().empty());
    QCOMPARE(Child<QLineEdit>(*dlg, kIdcSerial)->text(), QString("00000065"));

    rig.write_logger = true;  // e.g. the transfer broke off
    QVERIFY(rig.RunJob(*dlg, [] {}));
    QCOMPARE(rig.Claimed(), (std::vector<long long>{101}));
    QCOMPARE(Child<QLineEdit>(*dlg, kIdcSerial)->text(), QString("00000066"));
    QVERIFY(rig.Recorded().empty());
    QCOMPARE(rig.numbers, (std::vector<std::uint32_t>{101, 101}));
    QVERIFY(capture.messages.empty());
  }

  // A number the database cannot record is no success in the status band, whatever the upload did.
  void unrecordedNumberShowsAsAFailure() {
    test::MessageCapture capture;
    FactoryRig rig;
    auto dlg = rig.MakeWindow();
    Exec(rig.db_path,
         "CREATE TRIGGER refuse BEFORE INSERT ON ser_num BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    QVERIFY(rig.RunJob(*dlg, [] {}));
    QCOMPARE(dlg->State(), JobState::kFailed);
    QCOMPARE(dlg->findChild<QLabel*>("statusDetail")->text(), QString("Serial number 00000065 not recorded"));
    QCOMPARE(rig.Claimed(), (std::vector<long long>{101}));
    QCOMPARE(capture.messages.size(), 1u);  // the database's own words
  }

  void unclaimableNumberStartsNoJob() {
    test::MessageCapture capture;
    FactoryRig rig;
    auto dlg = rig.MakeWindow();
    Exec(rig.db_path,
         "CREATE TRIGGER refuse BEFORE INSERT ON ser_num_claim BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END");
    dlg->OnStartUpload();
    QTest::qWait(50);
    QVERIFY(!rig.at_gate.load());
    QVERIFY(!dlg->IsJobRunning());
    QVERIFY(rig.numbers.empty());
    QCOMPARE(capture.messages.size(), 1u);
    QVERIFY(capture.messages[0].text.starts_with("Database error\n"));
    QVERIFY(capture.messages[0].text.find("disk I/O error") != std::string::npos);
  }
};

int RunSerialSnapshotTests(int argc, char** argv) {
  SerialSnapshotTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "serial_snapshot_test.moc"
