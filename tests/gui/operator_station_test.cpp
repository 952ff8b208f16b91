// The operator's station in factory mode: a locked store never turns into a pass without a number
// and never stops the window; typed numbers are held to the store; Enter only starts.
#include <sqlite3.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/sha256.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "record/label.hpp"
#include "record/upload_record.hpp"
#include "serial/serial_database.hpp"
#include "support.hpp"
#include "support/fake_printer.hpp"
#include "support/sim_process.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/resource_ids.hpp"

using namespace corvax;
using test::Child;
using test::Column;

namespace {

// The window answers within 100 ms; the test allows for a loaded machine's scheduler.
constexpr qint64 kLoopGapLimitMs = 1000;

// The longest time the window's event loop went without running a 10 ms timer, while it lives.
class LoopWatchdog {
 public:
  LoopWatchdog() {
    since_.start();
    QObject::connect(&tick_, &QTimer::timeout, [this] { worst_ = std::max(worst_, since_.restart()); });
    tick_.start(10);
  }
  [[nodiscard]] qint64 WorstGapMs() const { return std::max(worst_, since_.elapsed()); }

 private:
  QTimer tick_;
  QElapsedTimer since_;
  qint64 worst_ = 0;
};

// Another process that holds the store in an exclusive transaction until Release().
class StoreLock {
 public:
  explicit StoreLock(const std::string& db) {
    process_.start(QStringLiteral("sqlite3"), {QString::fromStdString(db)});
    if (!process_.waitForStarted(5000)) return;
    process_.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    QElapsedTimer waited;
    waited.start();
    while (!process_.readAllStandardOutput().contains("locked") && waited.elapsed() < 5000) {
      process_.waitForReadyRead(100);
    }
    held_ = waited.elapsed() < 5000;
  }
  ~StoreLock() { Release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  [[nodiscard]] bool Held() const { return held_; }
  void Release() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.write("COMMIT;\n.quit\n");
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    held_ = false;
  }

 private:
  QProcess process_;
  bool held_ = false;
};

// A factory station on an SQLite store; its jobs only note the number they were given.
struct Station {
  Station() {
    db = config.filePath("serials.db").toStdString();
    std::ofstream(db).flush();
    std::ofstream(config.filePath("cx_firm.ini").toStdString()) << "[database]\nfilename=" << db << "\n";
    firmware = config.filePath("image.cx3");
    QFile::copy(QStringLiteral(CORVAX_SOURCE_DIR "/samples/demo.cx3"), firmware);
  }

  DlgEnvironment Env() {
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});
    env.devices.upload = [this](JobSession& session) {
      const SerialSnapshot serial = session.Request().serial;
      {
        std::lock_guard lock(m);
        numbers.push_back(serial.wanted ? serial.number : 0);
      }
      session.NoteLoggerWritten();
      return result.load();
    };
    return env;
  }

  std::vector<std::uint32_t> Numbers() {
    std::lock_guard lock(m);
    return numbers;
  }
  [[nodiscard]] std::vector<long long> Recorded() const {
    return Column(db, "SELECT f_ser_num FROM ser_num ORDER BY rowid");
  }

  QTemporaryDir config;
  test::DesktopRecord desktop;
  std::string db;
  QString firmware;
  std::mutex m;
  std::vector<std::uint32_t> numbers;
  std::atomic<int> result{0};
};

bool Ended(CCorvax_firmDlg& dlg) {
  const JobState s = dlg.State();
  return !dlg.IsJobRunning() && (s == JobState::kSucceeded || s == JobState::kFailed || s == JobState::kRefused);
}

QString Detail(const CCorvax_firmDlg& dlg) { return Child<QLabel>(dlg, "statusDetail")->text(); }

}  // namespace

class OperatorStationTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The store locked by another process at start-up and at a Start, then released: the window
  // appears at once and keeps answering, no logger passes without its number, and the next Start
  // (or Retry) after the lock has passed numbers the logger.
  void lockedStoreNeverPassesALoggerWithoutItsNumber() {
    Station station;
    test::MessageCapture capture;
    auto lock = std::make_unique<StoreLock>(station.db);
    QVERIFY(lock->Held());

    QElapsedTimer built;
    built.start();
    CCorvax_firmDlg dlg(station.Env());
    QVERIFY2(built.elapsed() < 1000, qPrintable(QString("window built in %1 ms").arg(built.elapsed())));
    LoopWatchdog watchdog;
    dlg.show();
    QVERIFY(dlg.SerialBusy());
    QCOMPARE(Child<QLabel>(dlg, "serialSource")->text(), QString::fromUtf8("\u2191 waiting for the database\u2026"));

    // Start while the store still waits: the band says so; then no number, so no job.
    station.desktop.next_choice = station.firmware.toStdString();
    dlg.OnSelectFirmware();
    dlg.OnStartUpload();
    QTest::qWait(100);
    QCOMPARE(dlg.State(), JobState::kWaiting);
    QCOMPARE(Detail(dlg), QString::fromUtf8("waiting for the database\u2026"));
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg) && !dlg.SerialBusy(); }, 30000));
    QCOMPARE(dlg.State(), JobState::kRefused);
    QVERIFY2(Detail(dlg).contains("locked"), qPrintable(Detail(dlg)));
    QVERIFY(station.Numbers().empty());
    auto* retry = Child<QPushButton>(dlg, "retryStore");
    QVERIFY(retry->isVisible());
    QVERIFY(!capture.messages.empty());  // the store's own message box

    // The lock passes: Retry opens the store, draws, and the next Start numbers the logger.
    lock->Release();
    QTest::mouseClick(retry, Qt::LeftButton);
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(Child<QRadioButton>(dlg, kIdcSerialDatabase)->isChecked());
    QVERIFY(!retry->isVisible());
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
    QCOMPARE(dlg.State(), JobState::kSucceeded);
    QCOMPARE(station.Numbers(), (std::vector<std::uint32_t>{101}));
    QCOMPARE(station.Recorded(), (std::vector<long long>{101}));

    // Locked again at Start: refused, red, nothing uploaded; released: Start alone is enough.
    lock = std::make_unique<StoreLock>(station.db);
    QVERIFY(lock->Held());
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 30000));
    QCOMPARE(dlg.State(), JobState::kRefused);
    QCOMPARE(station.Numbers().size(), 1u);
    QVERIFY(Child<QRadioButton>(dlg, kIdcSerialDatabase)->isChecked());
    lock->Release();
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
    QCOMPARE(dlg.State(), JobState::kSucceeded);
    QCOMPARE(station.Numbers(), (std::vector<std::uint32_t>{101, 102}));
    QCOMPARE(station.Recorded(), (std::vector<long long>{101, 102}));

    // Store work on the window's thread would stop the loop for the store's busy wait (seconds);
    // an idle machine shows gaps well under 100 ms, a loaded test machine's scheduler alone up to
    // about 100 ms: the margin tells the two apart.
    qInfo("worst event-loop gap: %lld ms", static_cast<long long>(watchdog.WorstGapMs()));
    QVERIFY2(watchdog.WorstGapMs() < kLoopGapLimitMs,
             qPrintable(QString("the event loop stood still for %1 ms").arg(watchdog.WorstGapMs())));
  }

  // With the store open, a typed number is held to the draw's rule: one recorded or claimed is
  // refused with where and when; a free one is claimed and recorded.
  void typedNumberCheckedAgainstTheStore() {
    Station station;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(station.Env());
    QVERIFY(test::SerialSettled(dlg));
    station.desktop.next_choice = station.firmware.toStdString();
    dlg.OnSelectFirmware();
    dlg.OnStartUpload();  // draws 101
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
    QCOMPARE(station.Recorded(), (std::vector<long long>{101}));
    {
      sqlite3* db = nullptr;
      QCOMPARE(sqlite3_open(station.db.c_str(), &db), SQLITE_OK);
      QCOMPARE(sqlite3_exec(db,
                            "INSERT INTO ser_num_claim (f_ser_num, f_station, f_date, f_state) "
                            "VALUES (500, 'bench-2:4242', 46000.5, 'claimed')",
                            nullptr, nullptr, nullptr),
               SQLITE_OK);
      sqlite3_close(db);
    }

    QTest::mouseClick(Child<QRadioButton>(dlg, kIdcSerialManual), Qt::LeftButton);
    auto* edit = Child<QLineEdit>(dlg, kIdcSerial);
    struct Case {
      const char* typed;
      const char* refusal;  // a part of the band's text; nullptr: the job runs
    };
    const Case cases[] = {
        {"65", "00000065 was recorded as written on 20"},                         // the number just written
        {"1F4", "000001F4 is claimed by station bench-2:4242 since 2025-12-09"},  // another station's
        {"1234", nullptr},
        {"1234", "00001234 was recorded as written"},  // and never a second time
    };
    for (const Case& c : cases) {
      const QString typed = QString::fromLatin1(c.typed);
      const std::size_t jobs = station.Numbers().size();
      edit->setText(typed);
      dlg.OnStartUpload();
      QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
      if (c.refusal == nullptr) {
        QCOMPARE(dlg.State(), JobState::kSucceeded);
        QCOMPARE(station.Numbers().back(), 0x1234u);
        continue;
      }
      QVERIFY2(dlg.State() == JobState::kRefused, qPrintable(typed));
      QVERIFY2(Detail(dlg).contains(QString::fromLatin1(c.refusal)), qPrintable(typed + ": " + Detail(dlg)));
      QCOMPARE(station.Numbers().size(), jobs);
    }
    QCOMPARE(station.Recorded(), (std::vector<long long>{101, 0x1234}));
    QVERIFY(capture.messages.empty());
  }

  // Factory mode programs only approved images: said at selection, refused at Start with nothing
  // uploaded or claimed. A numbered logger gets its label, typed numbers included, and "Print
  // label again" sends the last one once more; a typed number goes into the audit trail.
  void productionGuardsAtTheStation() {
    Station station;
    test::FakePrinter printer;
    QVERIFY(printer.Listening());
    std::ofstream(station.config.filePath("label.txt").toStdString()) << "^XA^FD{serial}^FS^XZ";
    std::ofstream(station.config.filePath("cx_firm.ini").toStdString(), std::ios::app)
        << "[label]\nprinter=" << printer.Uri() << "\ntemplate=label.txt\n";
    const auto approve = [&](const std::string& sha256) {
      DbStatus status;
      const std::unique_ptr<SerialStore> store = OpenSerialStore(station.db, status);
      ApprovedImage image;
      image.sha256 = sha256;
      image.file = "image.cx3";
      bool added = false;
      return store != nullptr && ApproveImage(*store, image, added).ok() && added;
    };
    QVERIFY(approve(std::string(64, 'a')));  // another image: this one is not on the list
    const std::string sha256 = Sha256Hex(ClassifyFirmware(station.firmware.toStdString()).info.sha256);

    test::MessageCapture capture;
    DlgEnvironment env = station.Env();
    env.devices.labels = SettingsLabelPrinter(env.config_dir);
    CCorvax_firmDlg dlg(std::move(env));
    QVERIFY(test::SerialSettled(dlg));
    auto* reprint = Child<QPushButton>(dlg, "printLabelAgain");
    QVERIFY(!reprint->isHidden());
    QVERIFY(!reprint->isEnabled());

    station.desktop.next_choice = station.firmware.toStdString();
    dlg.OnSelectFirmware();
    QVERIFY(QTest::qWaitFor([&] { return dlg.State() == JobState::kRefused; }, 10000));
    QVERIFY2(Detail(dlg).contains("not approved") && Detail(dlg).contains(QString::fromStdString(sha256)),
             qPrintable(Detail(dlg)));
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg) && !dlg.SerialBusy(); }, 10000));
    QCOMPARE(dlg.State(), JobState::kRefused);
    QVERIFY(Detail(dlg).contains("not approved"));
    QVERIFY(station.Numbers().empty());
    QVERIFY(Column(station.db, "SELECT f_ser_num FROM ser_num_claim").empty());

    QVERIFY(approve(sha256));
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
    QCOMPARE(dlg.State(), JobState::kSucceeded);
    QCOMPARE(station.Numbers(), (std::vector<std::uint32_t>{101}));
    QCOMPARE(printer.WaitForLabels(1), (std::vector<std::string>{"^XA^FD00000065^FS^XZ"}));
    QVERIFY(reprint->isEnabled());
    QTest::mouseClick(reprint, Qt::LeftButton);
    QCOMPARE(printer.WaitForLabels(2).size(), 2u);
    QCOMPARE(printer.Labels()[1], printer.Labels()[0]);

    QTest::mouseClick(Child<QRadioButton>(dlg, kIdcSerialManual), Qt::LeftButton);
    Child<QLineEdit>(dlg, kIdcSerial)->setText("1234");
    dlg.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
    QCOMPARE(dlg.State(), JobState::kSucceeded);
    QCOMPARE(printer.WaitForLabels(3).back(), std::string("^XA^FD00001234^FS^XZ"));
    QCOMPARE(Column(station.db, "SELECT count(*) FROM audit_log WHERE f_action = 'typed'"),
             (std::vector<long long>{1}));
    QVERIFY(capture.messages.empty());
  }

  // Enter starts the job once a file is selected; during the job no button takes it (Help
  // included); afterwards it starts the next job.
  void enterOnlyStarts() {
    QTemporaryDir config;
    const QString firmware = config.filePath("image.cx3");
    QVERIFY(QFile::copy(QStringLiteral(CORVAX_SOURCE_DIR "/samples/demo.cx3"), firmware));
    test::DesktopRecord desktop;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};
    std::atomic<bool> at_gate{false};
    DlgEnvironment env = test::MakeTestEnv(config, desktop);
    env.devices.upload = [&](JobSession&) {
      ++runs;
      at_gate = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
      open = false;
      at_gate = false;
      return 0;
    };
    const auto release = [&] {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    };
    CCorvax_firmDlg dlg(std::move(env));
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    auto* select = Child<QPushButton>(dlg, kIdcSelect);
    auto* help = Child<QPushButton>(dlg, kIdHelp);

    // Nothing selected: Enter on Select or Help does nothing.
    for (QPushButton* button : {select, help}) {
      button->setFocus();
      QTest::keyClick(button, Qt::Key_Return);
    }
    QCOMPARE(desktop.choose_calls, 0);
    QVERIFY(desktop.opened_urls.empty());

    desktop.next_choice = firmware.toStdString();
    QTest::keyClick(select, Qt::Key_Space);  // Space presses the focused button
    QCOMPARE(desktop.choose_calls, 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return at_gate.load(); }, 5000));
    QCOMPARE(desktop.choose_calls, 1);

    // During the job: Enter wherever the focus is, and on Help, starts and opens nothing.
    QWidget* resting = QApplication::focusWidget();
    QVERIFY(resting != nullptr && qobject_cast<QPushButton*>(resting) == nullptr);
    QTest::keyClick(resting, Qt::Key_Return);
    help->setFocus();
    QTest::keyClick(help, Qt::Key_Return);
    QTest::keyClick(help, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(desktop.opened_urls.empty());
    QCOMPARE(runs.load(), 1);

    release();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 5000));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // the next logger
    QVERIFY(QTest::qWaitFor([&] { return at_gate.load(); }, 5000));
    QCOMPARE(runs.load(), 2);
    release();
    QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 5000));

    // The log: a time on every line, a separator naming each job and its file at its start.
    const QStringList lines = Child<QPlainTextEdit>(dlg, kIdcLog)->toPlainText().split('\n').mid(1);
    const QRegularExpression stamped("^\\d\\d:\\d\\d:\\d\\d( |$)");
    for (const QString& line : lines) QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
    QCOMPARE(lines.filter(QRegularExpression("==== job \\d: ")).size(), 2);
    QVERIFY(lines.first().endsWith(QString("==== job 1: %1 ====").arg(firmware)));
    QVERIFY(lines.filter(QString("==== job 2: %1 ====").arg(firmware)).size() == 1);
  }

  // The band names the job's own reason, not its last log line; the bar turns red where the job
  // stopped; the result has its time and goes at the next Start.
  void bandTellsWhyTheJobFailed() {
    struct Case {
      const char* name;
      std::vector<std::string> faults;
      QString reason;  // %1: the simulated port
    };
    const Case cases[] = {
        {"record refused", {"--fault", "status-l=3"}, "the logger refused record 4"},
        {"no answer", {"--fault", "silent"}, "no logger answered on %1"},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args{"--gen", "hex"};
      args.insert(args.end(), c.faults.begin(), c.faults.end());
      test::SimProcess sim(args, test::SimProcess::Recording::kOff);
      QTemporaryDir config;
      test::DesktopRecord desktop;
      test::MessageCapture capture;
      DlgEnvironment env = test::MakeTestEnv(config, desktop, {}, {sim.link_path()});
      env.devices = DefaultDlgEnvironment({}).devices;
      env.devices.list_serial_ports = [link = sim.link_path()] { return std::vector<std::string>{link}; };
      env.devices.records = nullptr;
      env.devices.record_hook = nullptr;
      CCorvax_firmDlg dlg(std::move(env));
      dlg.show();
      desktop.next_choice = QStringLiteral(CORVAX_SOURCE_DIR "/samples/demo.hex").toStdString();
      dlg.OnSelectFirmware();
      dlg.OnStartUpload();
      QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 30000));
      const QString name = QString::fromLatin1(c.name);
      QVERIFY2(dlg.State() == JobState::kFailed, qPrintable(name));
      const QString reason = c.reason.contains("%1") ? c.reason.arg(QString::fromStdString(sim.link_path())) : c.reason;
      QVERIFY2(Detail(dlg) == reason, qPrintable(name + ": " + Detail(dlg)));
      auto* time = Child<QLabel>(dlg, "statusTime");
      QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(time->text()).hasMatch(), qPrintable(time->text()));
      auto* bar = Child<QProgressBar>(dlg, kIdcProgress);
      QVERIFY2(bar->styleSheet().contains("#e53935"), qPrintable(name));
      if (c.faults[1] != "status-l=3") continue;
      // Stopped where the logger said no: part of the way, not full.
      QVERIFY(bar->value() > bar->minimum() && bar->value() < bar->maximum());

      // The next Start clears the old result at once.
      dlg.OnStartUpload();
      QVERIFY(dlg.State() == JobState::kWaiting || dlg.State() == JobState::kUploading);
      QCOMPARE(time->text(), QString());
      QVERIFY(!bar->styleSheet().contains("#e53935"));
      QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 30000));
    }
  }

  // The shift view counts this window's results and today's from the journal, so a restart keeps
  // them; each result gives its own signal, unless the settings turn it off.
  void shiftCountsSurviveARestart() {
    Station station;
    std::ofstream(station.config.filePath("cx_firm.ini").toStdString())
        << "[database]\nfilename=" << station.db << "\n[records]\njournal=journal.jsonl\n";
    test::MessageCapture capture;
    std::vector<bool> signals;
    const auto env = [&] {
      DlgEnvironment e = station.Env();
      e.devices.records = std::make_shared<JournalWriter>(station.config.filePath("journal.jsonl").toStdString());
      e.signal_result = [&signals](bool passed) { signals.push_back(passed); };
      return e;
    };
    {
      CCorvax_firmDlg dlg(env());
      QVERIFY(test::SerialSettled(dlg));
      QCOMPARE(dlg.TodayText(), QString("0 passed, 0 failed"));
      station.desktop.next_choice = station.firmware.toStdString();
      dlg.OnSelectFirmware();
      for (const int result : {0, 1, 0}) {
        station.result = result;
        dlg.OnStartUpload();
        QVERIFY(QTest::qWaitFor([&] { return Ended(dlg); }, 10000));
        // The failed logger may hold part of the image: its number is set aside, and the band says so.
        if (result != 0)
          QVERIFY2(Detail(dlg).endsWith("number 00000066 set aside for a supervisor"), qPrintable(Detail(dlg)));
      }
      QCOMPARE(dlg.ShiftText(), QString("2 passed, 1 failed"));
      QCOMPARE(dlg.TodayText(), QString("2 passed, 1 failed"));
      QCOMPARE(Child<QLabel>(dlg, "lastWritten")->text(), QString("00000067"));  // 0x65 passed, 0x66 kept, 0x67
      QCOMPARE(signals, (std::vector<bool>{true, false, true}));
    }
    std::ofstream(station.config.filePath("cx_firm.ini").toStdString(), std::ios::app) << "[window]\nsound=0\n";
    CCorvax_firmDlg again(env());
    QVERIFY(test::SerialSettled(again));
    QCOMPARE(again.ShiftText(), QString("0 passed, 0 failed"));
    QCOMPARE(again.TodayText(), QString("2 passed, 1 failed"));
    station.desktop.next_choice = station.firmware.toStdString();
    again.OnSelectFirmware();
    station.result = 1;
    again.OnStartUpload();
    QVERIFY(QTest::qWaitFor([&] { return Ended(again); }, 10000));
    QCOMPARE(again.TodayText(), QString("2 passed, 2 failed"));
    QCOMPARE(signals.size(), 3u);  // switched off
  }
};

int RunOperatorStationTests(int argc, char** argv) {
  OperatorStationTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "operator_station_test.moc"
