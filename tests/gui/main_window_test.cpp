// The operator window: start-up state, selection, the log, the serial field, the job's lifecycle.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "job/job.hpp"
#include "support.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/elided_label.hpp"
#include "ui/resource_ids.hpp"
#include "ui/strings.hpp"

using namespace corvax;
using test::Child;

namespace {

// A job step the test releases.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a Wait that has just checked the flag
  // cannot miss the wakeup.
  void Open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The predicate form survives spurious wakeups and returns at once if Open already ran.
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Never reset: once opened, every later Wait on this gate passes straight through.
  bool open_ = false;
};

// Opens the gate when a test leaves early, so the window's destructor does not wait forever.
struct GateOpener {
  // Held by reference, so the opener must be declared after the dialog; locals are destroyed in
  // reverse order, so it then opens the gate before the dialog's destructor runs.
  Gate& gate;
  ~GateOpener() { gate.Open(); }
};

// Returns the log's plain text as filtered by test::WithoutStamps; the expected strings in the
// tests are written against this filtered form.
QString LogText(const CCorvax_firmDlg& dlg) {
  return test::WithoutStamps(Child<QPlainTextEdit>(dlg, kIdcLog)->toPlainText());
}

// Collects the entries in index order, so one QCOMPARE with a QStringList checks both content and
// order.
QStringList ComboItems(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// Key events below need the window active; this returns false if activation does not arrive within
// QTest's default wait, and callers turn that into a failed QVERIFY.
bool ShowActive(QWidget& w) {
  w.show();
  w.activateWindow();
  return QTest::qWaitForWindowActive(&w);
}

}  // namespace

// QTest::qExec runs each private slot as a test function; a slot ending in _data supplies the rows
// for the slot of the same name.
class MainWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startUpState() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    // The last check expects that start-up with no sn.ini and no arguments shows no message at
    // all.
    test::MessageCapture capture;
    // The port list repeats /dev/ttyS0; the combo check below expects it only once, after a
    // leading "auto" entry.
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, {}, {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS0"}));

    // The expected title starts with a space, and refusedFile expects the same title to survive a
    // refused file.
    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
    QVERIFY(!Child<QPushButton>(dlg, kIdcStart)->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, kIdcSelect)->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, kIdcExit)->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, kIdHelp)->isEnabled());
    QCOMPARE(Child<QLabel>(dlg, kIdcName)->text(), QString());
    for (const int id : {kIdcSize, kIdcDate, kIdcVersion, kIdcDeviceCode, kIdcDeviceId})
      QCOMPARE(Child<QLabel>(dlg, id)->text(), QString());
    QVERIFY(LogText(dlg).isEmpty());

    auto* bar = Child<QStatusBar>(dlg, kIdStatusBar);
    QCOMPARE(Child<QLabel>(*bar, kIdsReady)->text(), QString("Ready"));
    // The progress bar must sit inside the status bar, not in the dialog body.
    QCOMPARE(Child<QProgressBar>(dlg, kIdcProgress)->parentWidget(), static_cast<QWidget*>(bar));

    auto* ports = Child<QComboBox>(dlg, kIdcPort);
    QCOMPARE(ComboItems(ports), (QStringList{"auto", "/dev/ttyS0", "/dev/ttyUSB0"}));
    QCOMPARE(ports->currentIndex(), 0);
    QVERIFY(ports->isEnabled());

    QVERIFY(capture.messages.empty());
  }

  // The window shows the serial-number group as the source has chosen it at start.
  void serialGroupAtStart() {
    struct Case {
      const char* name;
      std::vector<std::string> args;
      // When set, the text is written to sn.ini in the case's own config folder.
      const char* sn_ini;  // nullptr: no file
      int checked;         // the radio button
      // Expected enabled state of the Database, Manual and None radios and of the serial edit, in
      // that order.
      bool db_enabled, manual_enabled, none_enabled, edit_enabled;
      const char* edit_text;
    };
    // A preset of seven characters is not taken: the window falls back to None with an empty
    // field, as in the plain case. With "master" and no database, Manual is checked while all
    // three radios and the edit stay enabled.
    const Case cases[] = {
        {"plain", {}, nullptr, kIdcSerialNone, false, false, true, false, ""},
        {"preset", {}, "[serial]\nsn1=0000ABCD\n", kIdcSerialManual, false, false, false, false, "0000ABCD"},
        {"preset of 7 characters", {}, "[serial]\nsn1=000ABCD\n", kIdcSerialNone, false, false, true, false, ""},
        {"factory without database", {"master"}, nullptr, kIdcSerialManual, true, true, true, true, ""},
    };
    for (const Case& c : cases) {
      // A fresh folder per case, so one case's sn.ini cannot reach the next window.
      QTemporaryDir config;
      if (c.sn_ini != nullptr) {
        QFile ini(config.filePath("sn.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The QFile is closed when it leaves this block, so the text is on disk before the window
        // is built.
        ini.write(c.sn_ini);
      }
      test::DesktopRecord desktop;
      test::MessageCapture capture;
      CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, c.args));
      // test::SerialSettled must hold before any radio state is read.
      QVERIFY(test::SerialSettled(dlg));
      const QString name = QString::fromLatin1(c.name);
      // QVERIFY2 carries the case name, so a failure says which row broke.
      QVERIFY2(Child<QRadioButton>(dlg, c.checked)->isChecked(), qPrintable(name));
      QCOMPARE(Child<QRadioButton>(dlg, kIdcSerialDatabase)->isEnabled(), c.db_enabled);
      QCOMPARE(Child<QRadioButton>(dlg, kIdcSerialManual)->isEnabled(), c.manual_enabled);
      QCOMPARE(Child<QRadioButton>(dlg, kIdcSerialNone)->isEnabled(), c.none_enabled);
      QCOMPARE(Child<QLineEdit>(dlg, kIdcSerial)->isEnabled(), c.edit_enabled);
      QCOMPARE(Child<QLineEdit>(dlg, kIdcSerial)->text(), QString::fromLatin1(c.edit_text));
    }
  }

  // Both rows must be refused the same way: a path that does not exist, and a .hex file whose
  // content is plain text.
  void refusedFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing file") << false;
    QTest::newRow("neither CX3 nor HEX") << true;
  }
  void refusedFile() {
    QFETCH(bool, exists);
    QTemporaryDir config;
    // The .hex extension alone is not enough; the second row has the right extension but not the
    // right content.
    const QString path = config.filePath("notes.hex");
    if (exists) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("this is not a firmware image\n");
    }
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));

    // DesktopRecord answers the file dialog with next_choice instead of showing one; choose_calls
    // counts the requests.
    desktop.next_choice = path.toStdString();
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcSelect), Qt::LeftButton);

    QCOMPARE(desktop.choose_calls, 1);
    QCOMPARE(capture.messages.size(), std::size_t{1});
    // Exactly one error box, reading "Cannot open " plus the full path, captioned "corvax_firm".
    QCOMPARE(capture.messages[0].text, "Cannot open " + path.toStdString());
    QCOMPARE(capture.messages[0].caption, std::string("corvax_firm"));
    QVERIFY(capture.messages[0].icon == MessageIcon::Error);
    // After a refusal no path, no CX3 flag, no name and no enabled Start remain.
    QCOMPARE(dlg.FirmwarePath(), std::string());
    QVERIFY(!dlg.IsCx3Image());
    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
    QCOMPARE(Child<QLabel>(dlg, kIdcName)->text(), QString());
    QVERIFY(!Child<QPushButton>(dlg, kIdcStart)->isEnabled());
    QVERIFY(Child<QComboBox>(dlg, kIdcPort)->isEnabled());

    // Cancelling the dialog changes nothing and shows nothing.
    desktop.next_choice.reset();
    // With next_choice reset the dialog counts as cancelled: the call is counted, but the message
    // count stays at one.
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcSelect), Qt::LeftButton);
    QCOMPARE(desktop.choose_calls, 2);
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
  }

  void logLines() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    auto* log = Child<QPlainTextEdit>(dlg, kIdcLog);

    dlg.AddLogLine("one");
    dlg.AddLogLine("two");
    // The empty first line is part of the text; typing at the start below fills it.
    QCOMPARE(LogText(dlg), QString("\none\ntwo"));

    // The operator types at the top; new lines still go below everything.
    QTextCursor top = log->textCursor();
    top.movePosition(QTextCursor::Start);
    log->setTextCursor(top);
    QTest::keyClicks(log, "typed");
    dlg.AddLogLine("three");
    // "typed" landed in the empty first line, while "three" still went after "two".
    QCOMPARE(LogText(dlg), QString("typed\none\ntwo\nthree"));
    // Even the typed text leaves nothing to undo once a log line has been added.
    QVERIFY(!log->document()->isUndoAvailable());

    // From a worker, through the window's progress callback, in order.
    std::atomic<bool> done{false};
    // The worker calls AddLogLine and the static DlgProgressCallback off the GUI thread; the log
    // must still show the lines in call order.
    std::thread worker([&] {
      dlg.AddLogLine("w1");
      // Step 1 logs its text "w2" and moves the bar to 40.
      CCorvax_firmDlg::DlgProgressCallback(1, 40, "w2", &dlg);
      // Step 2 with empty text logs the "Device found... Uploading..." line.
      CCorvax_firmDlg::DlgProgressCallback(2, 0, "", &dlg);
      // Step 0 changes neither the log nor the bar: the bar stays at 40 and "ignored" never
      // appears.
      CCorvax_firmDlg::DlgProgressCallback(0, 99, "ignored", &dlg);
      done = true;
    });
    // The QTRY macro processes events while it polls, so work the worker hands to the window can
    // run.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
    // Joined before the checks, so the thread cannot outlive the lambda's captured locals.
    worker.join();
    QCOMPARE(LogText(dlg), QString("typed\none\ntwo\nthree\nw1\nw2\nDevice found... Uploading... Please stand by..."));
    QCOMPARE(Child<QProgressBar>(dlg, kIdcProgress)->value(), 40);
  }

  void jobLifecycle() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    Gate gate;
    std::atomic<int> runs{0};
    std::atomic<bool> at_gate{false};
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {}, {"/dev/ttyS1"});
    // This runs off the GUI thread: it blocks on the gate while the test keeps checking the
    // window.
    env.devices.upload = [&](JobSession& job) {
      ++runs;
      job.SetProgressRange(0, 200);
      job.AddLogLine("job begins on " + job.Request().port);
      at_gate = true;
      gate.Wait();
      job.SetProgressPos(200);
      job.AddLogLine("job ends");
      // A non-zero result; the status bar later shows it as "Upload failed".
      return 1;
    };
    CCorvax_firmDlg dlg(std::move(env));
    // Declared after dlg, so an early return opens the gate before the dialog is destroyed.
    GateOpener opener{gate};
    QVERIFY(ShowActive(dlg));
    auto* select = Child<QPushButton>(dlg, kIdcSelect);
    auto* start = Child<QPushButton>(dlg, kIdcStart);
    auto* exit = Child<QPushButton>(dlg, kIdcExit);
    auto* help = Child<QPushButton>(dlg, kIdHelp);
    auto* ports = Child<QComboBox>(dlg, kIdcPort);
    // Index 1 is "/dev/ttyS1", since index 0 is "auto"; the job logs the port it was given.
    ports->setCurrentIndex(1);

    // Called directly: Start is disabled with no file selected, yet the job still runs.
    dlg.OnStartUpload();
    // at_gate proves the job has reached its midpoint before the buttons are checked.
    QTRY_VERIFY_WITH_TIMEOUT(at_gate.load(), 5000);
    QVERIFY(dlg.IsJobRunning());
    QVERIFY(!select->isEnabled());
    QVERIFY(!start->isEnabled());
    QVERIFY(!exit->isEnabled());
    // Help and the port combo stay usable while the job runs; Select, Start and Exit do not.
    QVERIFY(help->isEnabled());
    QVERIFY(ports->isEnabled());

    // Every way of closing is refused while the job runs.
    QVERIFY(!dlg.close());
    QVERIFY(dlg.isVisible());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    ports->setFocus();
    // Return on a non-button widget must not trigger a default button that ends the window.
    QTest::keyClick(ports, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    dlg.OnExit();
    QVERIFY(dlg.isVisible());
    // A second start is refused as well.
    dlg.OnStartUpload();

    // Lets the job log its last line and return 1.
    gate.Open();
    // Select coming back on marks the end of the job.
    QTRY_VERIFY_WITH_TIMEOUT(select->isEnabled(), 5000);
    QVERIFY(!dlg.IsJobRunning());
    QVERIFY(exit->isEnabled());
    QVERIFY(!start->isEnabled());  // no file selected
    // One run only, so the second OnStartUpload above started nothing.
    QCOMPARE(runs.load(), 1);
    QCOMPARE(LogText(dlg), QString("\njob begins on /dev/ttyS1\njob ends"));
    // The job's range of 0..200 and final position of 200 stay on the bar after the job.
    QCOMPARE(Child<QProgressBar>(dlg, kIdcProgress)->maximum(), 200);
    QCOMPARE(Child<QProgressBar>(dlg, kIdcProgress)->value(), 200);

    // The failed job's result stays in the status bar; with no file to upload, Select has the focus.
    QCOMPARE(Child<QLabel>(dlg, kIdsReady)->text(), QString("Upload failed"));
    // The detail label, found by its object name, shows the job's last log line.
    QCOMPARE(Child<QLabel>(dlg, "statusDetail")->text(), QString("job ends"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(select));

    // Idle again: Enter outside the buttons does not end the window (its log would go with it).
    ports->setFocus();
    QTest::keyClick(ports, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
  }

  // Only Exit and the close box end the window; Escape and Enter never do.
  void onlyExitAndCloseEndTheWindow() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    QVERIFY(ShowActive(dlg));
    // Each key is sent to the idle window; none may hide it.
    for (const auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(&dlg, key);
      QVERIFY(dlg.isVisible());
    }
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcExit), Qt::LeftButton);
    QVERIFY(!dlg.isVisible());
    // Exit only hides the window, so it can be shown again and closed through close(), which
    // succeeds while idle.
    QVERIFY(ShowActive(dlg));
    QVERIFY(dlg.close());
    QVERIFY(!dlg.isVisible());
  }

  void manualStartWithInvalidNumberStartsNothing() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    std::atomic<int> runs{0};
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});
    // The comma expression counts the call and returns 0; a count above zero would show a job
    // started.
    env.devices.upload = [&](JobSession&) { return ++runs, 0; };
    CCorvax_firmDlg dlg(std::move(env));  // no database here: Manual is chosen
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(Child<QRadioButton>(dlg, kIdcSerialManual)->isChecked());
    auto* edit = Child<QLineEdit>(dlg, kIdcSerial);
    QVERIFY(edit->isEnabled());

    // Empty, zero written with one or with eight digits, a non-hex letter and an embedded space
    // are all refused.
    for (const char* typed : {"", "0", "00000000", "G1", "12 34"}) {
      capture.messages.clear();
      edit->setText(typed);
      dlg.OnStartUpload();
      QCOMPARE(capture.Texts(), std::vector<std::string>{"Wrong serial number"});
      // Start leaves the refused text in the field; leaving the field by focus instead restores
      // the last valid number.
      QCOMPARE(edit->text(), QString(typed));
      QVERIFY(!dlg.IsJobRunning());
      QVERIFY(Child<QPushButton>(dlg, kIdcSelect)->isEnabled());
    }
    // Gives a wrongly started job time to run before runs is read.
    QTest::qWait(20);
    QCOMPARE(runs.load(), 0);
  }

  void serialFieldChecksOnFocusLoss() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, {"master"}));
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(ShowActive(dlg));
    auto* edit = Child<QLineEdit>(dlg, kIdcSerial);
    auto* ports = Child<QComboBox>(dlg, kIdcPort);
    // Messages from start-up are discarded, so only the field's own checks are counted.
    capture.messages.clear();

    edit->setFocus();
    QTest::keyClicks(edit, "1a2b");
    ports->setFocus();
    // Leaving the field pads "1a2b" to eight upper-case hex digits, giving 0x1A2B.
    QCOMPARE(edit->text(), QString("00001A2B"));
    QCOMPARE(dlg.Serial().Number(), 0x1A2Bu);
    QVERIFY(capture.messages.empty());

    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, "G1");
    ports->setFocus();
    QCOMPARE(capture.Texts(), std::vector<std::string>{"Wrong serial number"});
    // "G1" is refused with one message; the field and the number go back to 00001A2B.
    QCOMPARE(edit->text(), QString("00001A2B"));
    QCOMPARE(dlg.Serial().Number(), 0x1A2Bu);

    // "Don't use" keeps the number on show in the locked field; "Manual" opens it again.
    QTest::mouseClick(Child<QRadioButton>(dlg, kIdcSerialNone), Qt::LeftButton);
    QCOMPARE(dlg.Serial().Mode(), SerialMode::None);
    QVERIFY(!edit->isEnabled());
    QCOMPARE(edit->text(), QString("00001A2B"));
    QTest::mouseClick(Child<QRadioButton>(dlg, kIdcSerialManual), Qt::LeftButton);
    QCOMPARE(dlg.Serial().Mode(), SerialMode::Manual);
    QVERIFY(edit->isEnabled());
  }

  void helpButtonAndF1OpenTheConfiguredPage() {
    QTemporaryDir config;
    QFile ini(config.filePath("cx_firm.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // Only the host comes from the ini file; the page path below is built by the window around it.
    ini.write("[help]\nhost = wiki.test\n");
    ini.close();
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    QVERIFY(ShowActive(dlg));

    // The button and F1, pressed with focus on the combo, must each open the page once, giving two
    // identical URLs.
    QTest::mouseClick(Child<QPushButton>(dlg, kIdHelp), Qt::LeftButton);
    Child<QComboBox>(dlg, kIdcPort)->setFocus();
    QTest::keyClick(&dlg, Qt::Key_F1);
    const std::string page = "http://wiki.test/tiki-index.php?page=Corvax+Firmware+Update";
    QCOMPARE(desktop.opened_urls, (std::vector<std::string>{page, page}));
    QVERIFY(dlg.isVisible());
  }

  // The status bar keeps each job's result, in its colour, until the next selection or Start;
  // the focus is on Start afterwards.
  void statusBarShowsTheResult() {
    struct Case {
      const char* name;
      const char* typed;  // Manual number, nullptr: "Don't use"
      int result;
      const char* title;
      const char* detail;
      QColor color;
    };
    // Result 0 is success in green, with the detail telling whether a number was written; result 4
    // is failure in red, with the job's last log line as the detail.
    const Case cases[] = {
        {"success with a number", "1a2b", 0, "Upload succeeded", "Serial number 00001A2B written",
         QColor(0x1b, 0x7a, 0x33)},
        {"success without a number", nullptr, 0, "Upload succeeded", "No serial number written",
         QColor(0x1b, 0x7a, 0x33)},
        {"failure", "1a2b", 4, "Upload failed", "Data transfer error", QColor(0xb7, 0x1c, 0x1c)},
    };
    for (const Case& c : cases) {
      const QString name = QString::fromLatin1(c.name);
      QTemporaryDir config;
      const QString firmware = config.filePath("image.cx3");
      // CORVAX_SOURCE_DIR comes from the build, so the sample image is copied into the temporary
      // folder.
      QVERIFY(QFile::copy(QStringLiteral(CORVAX_SOURCE_DIR "/samples/demo.cx3"), firmware));
      test::DesktopRecord desktop;
      test::MessageCapture capture;
      Gate gate;
      std::atomic<bool> at_gate{false};
      DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});  // no database: Manual
      env.devices.upload = [&](JobSession& job) {
        job.SetProgressRange(0, 200);
        // Position 50 of 0..200 is shown as "25 %".
        job.SetProgressPos(50);
        at_gate = true;
        gate.Wait();
        job.AddLogLine(c.result == 0 ? "done" : "Data transfer error");
        return c.result;
      };
      CCorvax_firmDlg dlg(std::move(env));
      QVERIFY(test::SerialSettled(dlg));
      GateOpener opener{gate};
      QVERIFY(ShowActive(dlg));
      capture.messages.clear();  // the missing database at start
      auto* title = Child<QLabel>(dlg, kIdsReady);
      auto* detail = Child<QLabel>(dlg, "statusDetail");
      auto* bar = Child<QStatusBar>(dlg, kIdStatusBar);
      // The bar's colour before any result, sampled at x=2, half height, to check that selecting a
      // file again restores it.
      const QColor plain = bar->grab().toImage().pixelColor(2, bar->height() / 2);
      QCOMPARE(title->text(), QString("Ready"));
      desktop.next_choice = firmware.toStdString();
      dlg.OnSelectFirmware();
      if (c.typed != nullptr) {
        Child<QLineEdit>(dlg, kIdcSerial)->setText(c.typed);  // Start checks and takes it
      } else {
        QTest::mouseClick(Child<QRadioButton>(dlg, kIdcSerialNone), Qt::LeftButton);
      }

      // The text was set without leaving the field, so Start itself has to check the number and
      // take it.
      QTest::mouseClick(Child<QPushButton>(dlg, kIdcStart), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(at_gate.load(), 5000);
      // 50 / 200 = 25 %, shown while the gate still holds the job.
      QTRY_COMPARE(detail->text(), QString("25 %"));
      QCOMPARE(title->text(), QString("Uploading..."));
      gate.Open();
      QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsJobRunning() && Child<QPushButton>(dlg, kIdcSelect)->isEnabled(), 5000);
      QCOMPARE(title->text(), QString::fromLatin1(c.title));
      QVERIFY2(detail->text() == QString::fromLatin1(c.detail), qPrintable(name + ": " + detail->text()));
      QCOMPARE(bar->grab().toImage().pixelColor(2, bar->height() / 2), c.color);
      // A file is still selected, so Start gets the focus; in jobLifecycle, with no file, Select
      // got it.
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Child<QPushButton>(dlg, kIdcStart)));
      // The result goes to the status bar only, never to a message box.
      QCOMPARE(capture.Texts(), std::vector<std::string>{});

      // Choosing a file again clears it; a cancelled choice does not.
      desktop.next_choice.reset();
      // A cancelled choice keeps the result and its colour.
      dlg.OnSelectFirmware();
      QCOMPARE(title->text(), QString::fromLatin1(c.title));
      desktop.next_choice = firmware.toStdString();
      // A real choice resets title, detail and colour to the plain state.
      dlg.OnSelectFirmware();
      QCOMPARE(title->text(), QString("Ready"));
      QCOMPARE(detail->text(), QString());
      QCOMPARE(bar->grab().toImage().pixelColor(2, bar->height() / 2), plain);
    }
  }

  // Enter in the serial field checks the number like leaving the field and keeps the window.
  void enterInTheSerialFieldChecksTheNumber() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, {"master"}));
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(ShowActive(dlg));
    auto* edit = Child<QLineEdit>(dlg, kIdcSerial);
    capture.messages.clear();

    edit->setFocus();
    QTest::keyClicks(edit, "1a2b");
    // Return in the field checks the number as leaving it does, and the focus stays in the field.
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    QCOMPARE(edit->text(), QString("00001A2B"));
    QCOMPARE(dlg.Serial().Number(), 0x1A2Bu);
    QVERIFY(edit->hasFocus());
    QVERIFY(capture.messages.empty());

    edit->clear();
    QTest::keyClicks(edit, "G1");
    // Keypad Enter, marked with KeypadModifier, is handled the same as Return.
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(capture.Texts(), std::vector<std::string>{"Wrong serial number"});
    QCOMPARE(edit->text(), QString("00001A2B"));
    // Escape in the field does not close the window either.
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
  }

  // The number that will be written is legible wherever it comes from; where it comes from is
  // written beside it; a number that will not be written stays greyed.
  void serialNumberLegibleInEveryMode() {
    // WCAG contrast ratio from relative luminance, from 1 for equal colours up to 21 for black on
    // white: (1 + 0.05) / (0 + 0.05) = 21.
    const auto contrast = [](const QColor& a, const QColor& b) {
      const auto lum = [](const QColor& c) {
        // Converts an sRGB channel in 0..1 to linear light before weighting.
        const auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
      };
      const double x = lum(a), y = lum(b);
      return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    struct Case {
      const char* name;
      bool factory_with_database;
      const char* sn_ini;
      const char* source;
      bool legible;
    };
    const Case cases[] = {
        {"database", true, nullptr, "from the database", true},
        {"preset", false, "[serial]\nsn1=0000ABCD\n", "preset in sn.ini", true},
        {"none", false, nullptr, "not written", false},
    };
    for (const Case& c : cases) {
      QTemporaryDir config;
      if (c.factory_with_database) {
        const QString db = config.filePath("serials.db");
        // An empty serials.db file is made, and cx_firm.ini points its [database] filename at that
        // path.
        QFile(db).open(QIODevice::WriteOnly);
        QFile ini(config.filePath("cx_firm.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(("[database]\nfilename=" + db + "\n").toUtf8());
      }
      if (c.sn_ini != nullptr) {
        QFile ini(config.filePath("sn.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(c.sn_ini);
      }
      test::DesktopRecord desktop;
      test::MessageCapture capture;
      CCorvax_firmDlg dlg(test::MakeTestEnv(
          config, desktop, c.factory_with_database ? std::vector<std::string>{"master"} : std::vector<std::string>{}));
      QVERIFY(test::SerialSettled(dlg));
      const QString name = QString::fromLatin1(c.name);
      QVERIFY2(capture.messages.empty(), qPrintable(name));
      auto* edit = Child<QLineEdit>(dlg, kIdcSerial);
      QVERIFY2(!edit->isEnabled(), qPrintable(name));  // locked, as before
      // The source label is an up arrow and a space, then the source text.
      QCOMPARE(Child<QLabel>(dlg, "serialSource")->text(),
               QString::fromUtf8("\u2191 ") + QString::fromLatin1(c.source));
      const QPalette p = edit->palette();
      const double ratio =
          contrast(p.color(QPalette::Disabled, QPalette::Text), p.color(QPalette::Disabled, QPalette::Base));
      // 4.5 is the threshold: the database and preset numbers must reach it, while the number that
      // is not written must stay below it.
      QVERIFY2((ratio >= 4.5) == c.legible, qPrintable(name + QString(": contrast %1").arg(ratio)));
    }
  }

  // A long path shows the file's own name, the folders shortened in the middle; the tool tip
  // holds the whole path. The log takes the room of a larger window.
  void fileNameVisibleAndWindowResizable() {
    QTemporaryDir config;
    // The folder name is repeated three times, so the path is too long for the label.
    const QString folder = config.filePath(QString("a_rather_long_folder_name_for_firmware_images_").repeated(3));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/demo_release.cx3";
    QVERIFY(QFile::copy(QStringLiteral(CORVAX_SOURCE_DIR "/samples/demo.cx3"), path));
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    QVERIFY(ShowActive(dlg));
    desktop.next_choice = path.toStdString();
    dlg.OnSelectFirmware();

    auto* name = Child<ElidedLabel>(dlg, kIdcName);
    QCOMPARE(name->text(), path);
    QCOMPARE(name->toolTip(), path);
    const QString shown = name->DisplayedText();
    // Elided in the middle: the start of the path and the file name stay, with U+2026 between
    // them.
    QVERIFY2(shown.endsWith("demo_release.cx3") && shown.contains(QChar(0x2026)) && shown.startsWith(path.left(3)),
             qPrintable(shown));
    // The shown text must fit the label's content width.
    QVERIFY(name->fontMetrics().horizontalAdvance(shown) <= name->contentsRect().width());

    // Different minimum and maximum sizes mean the window can be resized.
    QVERIFY(dlg.minimumSize() != dlg.maximumSize());
    auto* log = Child<QPlainTextEdit>(dlg, kIdcLog);
    const QSize before = log->size();
    dlg.resize(dlg.size() + QSize(200, 150));
    // The log takes the whole extra 200 by 150 pixels.
    QTRY_COMPARE(log->size(), before + QSize(200, 150));
  }

  // "Save Log..." in the window's menu writes the log's lines to a text file.
  void saveLogWritesTheLog() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    dlg.AddLogLine("trying USB port 0");
    dlg.AddLogLine("corvax not found");

    const QString file = config.filePath("session.log");
    // DesktopRecord answers the save dialog with this path.
    desktop.next_log_file = file.toStdString();
    dlg.show();
    QStringList entries;
    // The context menu runs its own event loop inside sendEvent, so this zero timer fires while it
    // is open; it records the entries, then picks the first one.
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(w);
        if (menu == nullptr || !menu->isVisible()) continue;
        for (QAction* a : menu->actions()) entries << (a->isSeparator() ? QString("-") : a->text());
        // The first entry is "Save &Log...", so Return on it saves the log.
        menu->setActiveAction(menu->actions().front());
        QTest::keyClick(menu, Qt::Key_Return);
      }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), dlg.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dlg, &event);
    // A separator is recorded as "-".
    QCOMPARE(entries, (QStringList{"Save &Log...", "&Gang...", "-", "&About corvax_firm..."}));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Each line ends with a newline in the file, the last one included.
    QCOMPARE(test::WithoutStamps(QString::fromUtf8(saved.readAll())), QString("trying USB port 0\ncorvax not found\n"));
    QVERIFY(capture.messages.empty());

    // A file that cannot be written is reported, not silently lost.
    const QString bad = config.filePath("no/such/folder/x.log");
    // A path under folders that do not exist makes SaveLog return false and show one message that
    // starts with the path.
    QVERIFY(!dlg.SaveLog(bad));
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QVERIFY(capture.messages[0].text.starts_with("Cannot save the log to " + bad.toStdString()));
  }
};

// QTest::qExec returns non-zero if any test function failed; main adds this to the other runners'
// results.
int RunMainWindowTests(int argc, char** argv) {
  MainWindowTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "main_window_test.moc"
