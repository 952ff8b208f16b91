// The window and several simulated generation 3 loggers: the port selector pins a job to the
// chosen bridge, and the gang view programs every bridge at once, one lane each.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <set>

#include "job/firmware_file.hpp"
#include "serial/serial_database.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/gang_dlg.hpp"
#include "ui/resource_ids.hpp"

using namespace corvax;
using test::Child;

namespace {

const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";

// A factory database in the settings folder.
void MakeFactoryConfig(const QTemporaryDir& config) {
  const std::string db = config.filePath("serials.db").toStdString();
  std::ofstream(db).flush();
  std::ofstream(config.filePath("cx_firm.ini").toStdString()) << "[database]\nfilename=" << db << "\n";
}

}  // namespace

class GangTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The selector lists the bridges for a CX3 image; the job goes to the chosen one only.
  void selectorPinsTheChosenBridge() {
    QTemporaryDir config;
    test::SimProcess first({"--gen", "cx3"});
    test::SimProcess second({"--gen", "cx3"});
    test::ScopedEnv usb_ports("CORVAX_USB_PORTS", first.link_path() + ":" + second.link_path());
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    DlgEnvironment env = test::MakeTestEnv(config, desktop);
    const DlgEnvironment real = DefaultDlgEnvironment({});
    env.list_usb_bridges = real.list_usb_bridges;
    env.devices = real.devices;
    CCorvax_firmDlg dlg(std::move(env));
    desktop.next_choice = kCx3Sample;
    dlg.OnSelectFirmware();
    QVERIFY(dlg.IsCx3Image());
    auto* ports = Child<QComboBox>(dlg, kIdcPort);
    QVERIFY(ports->isEnabled());
    QCOMPARE(ports->count(), 3);
    QCOMPARE(ports->itemText(0), QString("auto"));
    QCOMPARE(ports->itemText(1), QString::fromStdString(first.link_path()));
    QCOMPARE(ports->itemText(2), QString::fromStdString(second.link_path()));
    ports->setCurrentIndex(2);

    dlg.show();
    auto* select = Child<QPushButton>(dlg, kIdcSelect);
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcStart), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(select->isEnabled(), 20000);
    QCOMPARE(dlg.State(), JobState::kSucceeded);
    const QString log = Child<QPlainTextEdit>(dlg, kIdcLog)->toPlainText();
    QVERIFY2(log.contains("using USB bridge " + QString::fromStdString(second.link_path())), qPrintable(log));
    QVERIFY(!second.Image().empty());
    QVERIFY(first.Events().empty());  // the other logger was never touched
    QVERIFY(capture.messages.empty());
    QVERIFY(dlg.close());
  }

  // Three loggers in factory mode, one faulty: every lane runs, each with its own number; the
  // faulty one fails without stopping the others, and the view stays open until all have ended.
  void gangProgramsEveryBridge() {
    QTemporaryDir config;
    MakeFactoryConfig(config);
    test::SimProcess a({"--gen", "cx3"});
    test::SimProcess faulty({"--gen", "cx3", "--fault", "wrong-checksum"});
    test::SimProcess c({"--gen", "cx3"});
    test::ScopedEnv usb_ports("CORVAX_USB_PORTS", a.link_path() + ":" + faulty.link_path() + ":" + c.link_path());
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {"master"});
    env.list_usb_bridges = DefaultDlgEnvironment({}).list_usb_bridges;
    CCorvax_firmDlg dlg(std::move(env));
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(capture.messages.empty());
    QCOMPARE(dlg.Serial().Mode(), SerialMode::Database);
    desktop.next_choice = kCx3Sample;
    dlg.OnSelectFirmware();

    // The window's entry opens the view (modal): look at it while it is open, then close it.
    int rows = -1;
    QTimer::singleShot(0, &dlg, [&rows] {
      auto* gang = dynamic_cast<CGangDlg*>(QApplication::activeModalWidget());
      if (gang == nullptr) return;
      rows = gang->Rows();
      gang->close();
    });
    dlg.OnGang();
    QCOMPARE(rows, 3);

    GangSetup setup;
    setup.path = kCx3Sample;
    setup.is_cx3 = true;
    setup.info = dlg.FileInfo();
    setup.config_dir = config.path().toStdString() + "/";
    setup.factory_mode = true;
    setup.mode = SerialMode::Database;
    setup.ports = {a.link_path(), faulty.link_path(), c.link_path()};
    QStringList logged;
    setup.log = [&logged](const QString& line) { logged << line; };
    CGangDlg gang(std::move(setup));
    gang.show();
    QCOMPARE(gang.Rows(), 3);
    QCOMPARE(gang.CellText(0, CGangDlg::kColState), QString("waiting"));
    QTest::mouseClick(Child<QPushButton>(gang, "gangStart"), Qt::LeftButton);
    QVERIFY(gang.IsRunning());
    QVERIFY(!gang.close());  // refused while lanes run
    QTRY_VERIFY_WITH_TIMEOUT(!gang.IsRunning(), 30000);

    std::set<QString> numbers;
    for (int row : {0, 2}) {
      QCOMPARE(gang.CellText(row, CGangDlg::kColState), QString("succeeded"));
      QCOMPARE(gang.CellText(row, CGangDlg::kColResult), QString("success"));
      QCOMPARE(gang.CellText(row, CGangDlg::kColProgress), QString("100"));
      numbers.insert(gang.CellText(row, CGangDlg::kColSerial));
    }
    QCOMPARE(gang.CellText(1, CGangDlg::kColState), QString("failed"));
    // The faulty logger may hold part of the image: its number stays claimed, and the lane says so.
    const QString kept = gang.CellText(1, CGangDlg::kColSerial);
    QCOMPARE(gang.CellText(1, CGangDlg::kColResult),
             QString("failed: not compared; upload fialed; number %1 set aside for a supervisor").arg(kept));
    numbers.insert(kept);
    QCOMPARE(numbers.size(), std::size_t{3});  // each lane its own number
    for (const QString& n : numbers) QCOMPARE(n.size(), 8);
    QVERIFY(numbers.count(QString::asprintf("%08X", dlg.Serial().Number())) == 0);
    QCOMPARE(Child<QLabel>(gang, "gangSummary")->text(), QString("2 of 3 succeeded, 1 failed"));
    QVERIFY(!a.Image().empty());
    QVERIFY(!c.Image().empty());
    QVERIFY(logged.filter("lane 2 (" + QString::fromStdString(faulty.link_path()) + "): not compared").size() == 1);
    QVERIFY2(capture.messages.empty(), capture.messages.empty() ? "" : capture.messages.front().text.c_str());

    // Passed lanes stay passed: the button retries only the failed lane, with a new number.
    auto* start = Child<QPushButton>(gang, "gangStart");
    QCOMPARE(start->text(), QString("Retry &failed"));
    const QString first = gang.CellText(0, CGangDlg::kColSerial);
    const QString third = gang.CellText(2, CGangDlg::kColSerial);
    QTest::keyClick(&gang, Qt::Key_Return);  // Enter starts nothing
    QVERIFY(!gang.IsRunning());
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(gang.IsRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!gang.IsRunning(), 30000);
    QCOMPARE(gang.CellText(0, CGangDlg::kColSerial), first);
    QCOMPARE(gang.CellText(2, CGangDlg::kColSerial), third);
    QCOMPARE(gang.CellText(0, CGangDlg::kColState), QString("succeeded"));
    QCOMPARE(Child<QLabel>(gang, "gangSummary")->text(), QString("0 of 1 succeeded, 1 failed"));
    QVERIFY(gang.CellText(1, CGangDlg::kColSerial) != kept);

    // A passed lane again only by its own action, confirmed with its number.
    QStringList questions;
    bool answer = false;
    gang.SetConfirmForTest([&](const QString& q) { return questions << q, answer; });
    QVERIFY(!gang.OnProgramAgain(0));
    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions[0].contains(first), qPrintable(questions[0]));
    QVERIFY(gang.Passed(0));
    answer = true;
    QVERIFY(gang.OnProgramAgain(0));
    QTRY_VERIFY_WITH_TIMEOUT(!gang.IsRunning(), 30000);
    QCOMPARE(gang.CellText(0, CGangDlg::kColState), QString("succeeded"));
    QVERIFY(gang.CellText(0, CGangDlg::kColSerial) != first);
    QCOMPARE(gang.CellText(2, CGangDlg::kColSerial), third);
    QVERIFY(gang.close());  // the results stayed until now
  }

  // A typed number cannot go into several loggers.
  // In factory mode an image not on the approved list starts no lane; the store is asked off the
  // view's thread, and nothing is drawn or claimed.
  void gangRefusesAnImageNotApproved() {
    QTemporaryDir config;
    MakeFactoryConfig(config);
    const std::string db = config.filePath("serials.db").toStdString();
    {
      DbStatus status;
      const std::unique_ptr<SerialStore> store = OpenSerialStore(db, status);
      QVERIFY(store != nullptr);
      ApprovedImage other;
      other.sha256 = std::string(64, 'b');
      bool added = false;
      QVERIFY(ApproveImage(*store, other, added).ok());
    }
    test::MessageCapture capture;
    GangSetup setup;
    setup.path = kCx3Sample;
    setup.is_cx3 = true;
    setup.info = ClassifyFirmware(kCx3Sample).info;
    setup.config_dir = config.path().toStdString() + "/";
    setup.factory_mode = true;
    setup.mode = SerialMode::Database;
    setup.ports = {"/dev/corvax-no-such-bridge"};
    CGangDlg gang(std::move(setup));
    gang.OnStartAll();
    QTRY_VERIFY_WITH_TIMEOUT(!gang.IsRunning(), 10000);
    QCOMPARE(Child<QLabel>(gang, "gangSummary")->text(), QString("Not started: image not approved for production"));
    QCOMPARE(gang.CellText(0, CGangDlg::kColState), QString("not started"));
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QVERIFY(test::Column(db, "SELECT count(*) FROM ser_num_claim") == std::vector<long long>{0});
    QVERIFY(test::Column(db, "SELECT count(*) FROM ser_num") == std::vector<long long>{0});
  }

  void gangRefusesATypedNumber() {
    QTemporaryDir config;
    test::MessageCapture capture;
    GangSetup setup;
    setup.path = kCx3Sample;
    setup.is_cx3 = true;
    setup.config_dir = config.path().toStdString() + "/";
    setup.mode = SerialMode::Manual;
    setup.ports = {"/dev/corvax-no-such-bridge"};
    CGangDlg gang(std::move(setup));
    gang.OnStartAll();
    QVERIFY(!gang.IsRunning());
    QCOMPARE(capture.messages.size(), std::size_t{1});
    QCOMPARE(gang.CellText(0, CGangDlg::kColState), QString("waiting"));
  }
};

int RunGangTests(int argc, char** argv) {
  GangTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "gang_test.moc"
