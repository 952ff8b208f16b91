// The operator window: start-up state, selection, the log, the serial field, the job's lifecycle.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "job/job.hpp"
#include "support.hpp"
#include "ui/corvax_firmdlg.hpp"

using namespace corvax;

namespace {

// A job step the test releases.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when a test leaves early, so the window's destructor does not wait forever.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.Open(); }
};

template <typename T>
T* Child(const QWidget& parent, const char* id) {
  auto* child = parent.findChild<T*>(QString::fromLatin1(id));
  if (child == nullptr) qFatal("no control %s", id);
  return child;
}

QString LogText(const CCorvax_firmDlg& dlg) { return Child<QPlainTextEdit>(dlg, "1000")->toPlainText(); }

QStringList ComboItems(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

bool ShowActive(QWidget& w) {
  w.show();
  w.activateWindow();
  return QTest::qWaitForWindowActive(&w);
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startUpState() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, {}, {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS0"}));

    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
    QVERIFY(!Child<QPushButton>(dlg, "1003")->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, "1002")->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, "1010")->isEnabled());
    QVERIFY(Child<QPushButton>(dlg, "32")->isEnabled());
    QCOMPARE(Child<QLineEdit>(dlg, "1006")->text(), QString());
    for (const char* id : {"1007", "1008", "1009", "1018", "1019"}) QCOMPARE(Child<QLabel>(dlg, id)->text(), QString());
    QVERIFY(LogText(dlg).isEmpty());

    auto* bar = Child<QStatusBar>(dlg, "59393");
    QCOMPARE(Child<QLabel>(*bar, "104")->text(), QString("Ready"));
    QCOMPARE(Child<QProgressBar>(dlg, "1001")->parentWidget(), static_cast<QWidget*>(bar));

    auto* ports = Child<QComboBox>(dlg, "1020");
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
      const char* sn_ini;  // nullptr: no file
      const char* checked;
      bool db_enabled, manual_enabled, none_enabled, edit_enabled;
      const char* edit_text;
    };
    const Case cases[] = {
        {"plain", {}, nullptr, "1015", false, false, true, false, ""},
        {"preset", {}, "[serial]\nsn1=0000ABCD\n", "1014", false, false, false, false, "0000ABCD"},
        {"preset of 7 characters", {}, "[serial]\nsn1=000ABCD\n", "1015", false, false, true, false, ""},
        {"factory without database", {"master"}, nullptr, "1014", true, true, true, true, ""},
    };
    for (const Case& c : cases) {
      QTemporaryDir config;
      if (c.sn_ini != nullptr) {
        QFile ini(config.filePath("sn.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(c.sn_ini);
      }
      test::DesktopRecord desktop;
      test::MessageCapture capture;
      CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, c.args));
      const QString name = QString::fromLatin1(c.name);
      QVERIFY2(Child<QRadioButton>(dlg, c.checked)->isChecked(), qPrintable(name));
      QCOMPARE(Child<QRadioButton>(dlg, "1013")->isEnabled(), c.db_enabled);
      QCOMPARE(Child<QRadioButton>(dlg, "1014")->isEnabled(), c.manual_enabled);
      QCOMPARE(Child<QRadioButton>(dlg, "1015")->isEnabled(), c.none_enabled);
      QCOMPARE(Child<QLineEdit>(dlg, "1004")->isEnabled(), c.edit_enabled);
      QCOMPARE(Child<QLineEdit>(dlg, "1004")->text(), QString::fromLatin1(c.edit_text));
    }
  }

  void refusedFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing file") << false;
    QTest::newRow("neither CX3 nor HEX") << true;
  }
  void refusedFile() {
    QFETCH(bool, exists);
    QTemporaryDir config;
    const QString path = config.filePath("notes.hex");
    if (exists) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("this is not a firmware image\n");
    }
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));

    desktop.next_choice = path.toStdString();
    QTest::mouseClick(Child<QPushButton>(dlg, "1002"), Qt::LeftButton);

    QCOMPARE(desktop.choose_calls, 1);
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QCOMPARE(capture.messages[0].text, "Cannot open " + path.toStdString());
    QCOMPARE(capture.messages[0].caption, std::string("corvax_firm"));
    QVERIFY(capture.messages[0].icon == MessageIcon::Error);
    QCOMPARE(dlg.FirmwarePath(), std::string());
    QVERIFY(!dlg.IsCx3Image());
    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
    QCOMPARE(Child<QLineEdit>(dlg, "1006")->text(), QString());
    QVERIFY(!Child<QPushButton>(dlg, "1003")->isEnabled());
    QVERIFY(Child<QComboBox>(dlg, "1020")->isEnabled());

    // Cancelling the dialog changes nothing and shows nothing.
    desktop.next_choice.reset();
    QTest::mouseClick(Child<QPushButton>(dlg, "1002"), Qt::LeftButton);
    QCOMPARE(desktop.choose_calls, 2);
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QCOMPARE(dlg.windowTitle(), QString(" Corvax Firmware Upload"));
  }

  void logLines() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    auto* log = Child<QPlainTextEdit>(dlg, "1000");

    dlg.AddLogLine("one");
    dlg.AddLogLine("two");
    QCOMPARE(LogText(dlg), QString("\none\ntwo"));

    // The operator types at the top; new lines still go below everything.
    QTextCursor top = log->textCursor();
    top.movePosition(QTextCursor::Start);
    log->setTextCursor(top);
    QTest::keyClicks(log, "typed");
    dlg.AddLogLine("three");
    QCOMPARE(LogText(dlg), QString("typed\none\ntwo\nthree"));
    QVERIFY(!log->document()->isUndoAvailable());

    // From a worker, through the window's progress callback, in order.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      dlg.AddLogLine("w1");
      CCorvax_firmDlg::DlgProgressCallback(1, 40, "w2", &dlg);
      CCorvax_firmDlg::DlgProgressCallback(2, 0, "", &dlg);
      CCorvax_firmDlg::DlgProgressCallback(0, 99, "ignored", &dlg);
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
    worker.join();
    QCOMPARE(LogText(dlg), QString("typed\none\ntwo\nthree\nw1\nw2\nDevice found... Uploading... Please stand by..."));
    QCOMPARE(Child<QProgressBar>(dlg, "1001")->value(), 40);
  }

  void jobLifecycle() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    Gate gate;
    std::atomic<int> runs{0};
    std::atomic<bool> at_gate{false};
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {}, {"/dev/ttyS1"});
    env.run_job = [&](JobFrontEnd& front) {
      ++runs;
      front.SetProgressRange(0, 200);
      front.AddLogLine("job begins on " + front.SelectedPort());
      at_gate = true;
      gate.Wait();
      front.SetProgressPos(200);
      front.AddLogLine("job ends");
      return 1;
    };
    CCorvax_firmDlg dlg(std::move(env));
    GateOpener opener{gate};
    QVERIFY(ShowActive(dlg));
    auto* select = Child<QPushButton>(dlg, "1002");
    auto* start = Child<QPushButton>(dlg, "1003");
    auto* exit = Child<QPushButton>(dlg, "1010");
    auto* help = Child<QPushButton>(dlg, "32");
    auto* ports = Child<QComboBox>(dlg, "1020");
    ports->setCurrentIndex(1);

    dlg.OnStartUpload();
    QTRY_VERIFY_WITH_TIMEOUT(at_gate.load(), 5000);
    QVERIFY(dlg.IsJobRunning());
    QVERIFY(!select->isEnabled());
    QVERIFY(!start->isEnabled());
    QVERIFY(!exit->isEnabled());
    QVERIFY(help->isEnabled());
    QVERIFY(ports->isEnabled());

    // Every way of closing is refused while the job runs.
    QVERIFY(!dlg.close());
    QVERIFY(dlg.isVisible());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    ports->setFocus();
    QTest::keyClick(ports, Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    dlg.OnExit();
    QVERIFY(dlg.isVisible());
    // A second start is refused as well.
    dlg.OnStartUpload();

    gate.Open();
    QTRY_VERIFY_WITH_TIMEOUT(select->isEnabled(), 5000);
    QVERIFY(!dlg.IsJobRunning());
    QVERIFY(exit->isEnabled());
    QVERIFY(!start->isEnabled());  // no file selected
    QCOMPARE(runs.load(), 1);
    QCOMPARE(LogText(dlg), QString("\njob begins on /dev/ttyS1\njob ends"));
    QCOMPARE(Child<QProgressBar>(dlg, "1001")->maximum(), 200);
    QCOMPARE(Child<QProgressBar>(dlg, "1001")->value(), 200);

    // Idle again: Enter outside the buttons ends the dialog like Exit.
    ports->setFocus();
    QTest::keyClick(ports, Qt::Key_Return);
    QVERIFY(!dlg.isVisible());
  }

  void exitButtonAndEscapeCloseWhenIdle() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    QVERIFY(ShowActive(dlg));
    QTest::mouseClick(Child<QPushButton>(dlg, "1010"), Qt::LeftButton);
    QVERIFY(!dlg.isVisible());
    QVERIFY(ShowActive(dlg));
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
  }

  void manualStartWithInvalidNumberStartsNothing() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    std::atomic<int> runs{0};
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});
    env.run_job = [&](JobFrontEnd&) { return ++runs, 0; };
    CCorvax_firmDlg dlg(std::move(env));  // no database here: Manual is chosen
    QVERIFY(Child<QRadioButton>(dlg, "1014")->isChecked());
    auto* edit = Child<QLineEdit>(dlg, "1004");
    QVERIFY(edit->isEnabled());

    for (const char* typed : {"", "0", "00000000", "G1", "12 34"}) {
      capture.messages.clear();
      edit->setText(typed);
      dlg.OnStartUpload();
      QCOMPARE(capture.Texts(), std::vector<std::string>{"Wrong serial number"});
      QCOMPARE(edit->text(), QString(typed));
      QVERIFY(!dlg.IsJobRunning());
      QVERIFY(Child<QPushButton>(dlg, "1002")->isEnabled());
    }
    QTest::qWait(20);
    QCOMPARE(runs.load(), 0);
  }

  void serialFieldChecksOnFocusLoss() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop, {"master"}));
    QVERIFY(ShowActive(dlg));
    auto* edit = Child<QLineEdit>(dlg, "1004");
    auto* ports = Child<QComboBox>(dlg, "1020");
    capture.messages.clear();

    edit->setFocus();
    QTest::keyClicks(edit, "1a2b");
    ports->setFocus();
    QCOMPARE(edit->text(), QString("00001A2B"));
    QCOMPARE(dlg.Serial().Number(), 0x1A2Bu);
    QVERIFY(capture.messages.empty());

    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, "G1");
    ports->setFocus();
    QCOMPARE(capture.Texts(), std::vector<std::string>{"Wrong serial number"});
    QCOMPARE(edit->text(), QString("00001A2B"));
    QCOMPARE(dlg.Serial().Number(), 0x1A2Bu);

    // "Don't use" keeps the number on show in the locked field; "Manual" opens it again.
    QTest::mouseClick(Child<QRadioButton>(dlg, "1015"), Qt::LeftButton);
    QCOMPARE(dlg.Serial().Mode(), SerialMode::None);
    QVERIFY(!edit->isEnabled());
    QCOMPARE(edit->text(), QString("00001A2B"));
    QTest::mouseClick(Child<QRadioButton>(dlg, "1014"), Qt::LeftButton);
    QCOMPARE(dlg.Serial().Mode(), SerialMode::Manual);
    QVERIFY(edit->isEnabled());
  }

  void helpButtonAndF1OpenTheConfiguredPage() {
    QTemporaryDir config;
    QFile ini(config.filePath("cx_firm.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[help]\nhost = wiki.test\n");
    ini.close();
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    QVERIFY(ShowActive(dlg));

    QTest::mouseClick(Child<QPushButton>(dlg, "32"), Qt::LeftButton);
    Child<QComboBox>(dlg, "1020")->setFocus();
    QTest::keyClick(&dlg, Qt::Key_F1);
    const std::string page = "http://wiki.test/tiki-index.php?page=Corvax+Firmware+Update";
    QCOMPARE(desktop.opened_urls, (std::vector<std::string>{page, page}));
    QVERIFY(dlg.isVisible());
  }
};

int RunMainWindowTests(int argc, char** argv) {
  MainWindowTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "main_window_test.moc"
