// Accepted firmware files in the window, and whole uploads through the window to the simulated
// generation 3 logger.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <cstdint>
#include <fstream>

#include "job/firmware_file.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/resource_ids.hpp"
#include "ui/strings.hpp"

using namespace corvax;
using test::Child;

namespace {

QString SamplePath(const char* name) { return QStringLiteral(CORVAX_SOURCE_DIR "/samples/") + QLatin1String(name); }

// A copy of a sample under another name (the window decides by content, not by name).
QString CopySample(const QTemporaryDir& dir, const char* sample, const char* as) {
  const QString target = dir.filePath(QLatin1String(as));
  QFile::remove(target);
  if (!QFile::copy(SamplePath(sample), target)) qFatal("cannot copy %s", sample);
  return target;
}

QString Text(const CCorvax_firmDlg& dlg, int id) { return Child<QLabel>(dlg, id)->text(); }
QString Text(const CCorvax_firmDlg& dlg, const char* name) { return Child<QLabel>(dlg, name)->text(); }

}  // namespace

class SelectionUploadTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void acceptedFiles_data() {
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cx3");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("id");
    // clang-format off
    QTest::newRow("cx3") << "demo.cx3" << "image.cx3" << true << "05" << "CX3 demo logger";
    QTest::newRow("hex") << "demo.hex" << "image.hex" << false << "02" << "CX2 demo logger";
    QTest::newRow("cx3 named hex") << "demo.cx3" << "looks_like.hex" << true << "05" << "CX3 demo logger";
    QTest::newRow("hex named cx3") << "demo.hex" << "looks_like.cx3" << false << "02" << "CX2 demo logger";
    // clang-format on
  }
  void acceptedFiles() {
    QFETCH(QString, sample);
    QFETCH(QString, name);
    QFETCH(bool, cx3);
    QFETCH(QString, code);
    QFETCH(QString, id);
    QTemporaryDir config;
    const QString path = CopySample(config, qPrintable(sample), qPrintable(name));
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));

    desktop.next_choice = path.toStdString();
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcSelect), Qt::LeftButton);

    QVERIFY(capture.messages.empty());
    QCOMPARE(dlg.FirmwarePath(), path.toStdString());
    QCOMPARE(dlg.IsCx3Image(), cx3);
    QCOMPARE(dlg.windowTitle(), path + " Corvax Firmware Upload");
    QCOMPARE(Child<QLabel>(dlg, kIdcName)->text(), path);
    QCOMPARE(Text(dlg, kIdcVersion), QString("02.16"));
    QCOMPARE(Text(dlg, kIdcDeviceCode), code);
    QCOMPARE(Text(dlg, kIdcDeviceId), id);
    QVERIFY(!Text(dlg, kIdcDate).isEmpty());
    QCOMPARE(Text(dlg, kIdcSize), QString("%1 bytes").arg(QFileInfo(path).size()));
    QVERIFY(Child<QPushButton>(dlg, kIdcStart)->isEnabled());
    QVERIFY(Child<QComboBox>(dlg, kIdcPort)->isEnabled());
  }

  // The port selector follows the last selection: the USB bridges after a CX3 image, the serial
  // ports after a HEX image or a refused file; always enabled, "auto" first.
  void portSelectorFollowsTheSelection() {
    QTemporaryDir config;
    const QString cx3 = CopySample(config, "demo.cx3", "a.cx3");
    const QString hex = CopySample(config, "demo.hex", "b.hex");
    const QString missing = config.filePath("gone.cx3");
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {}, {"/dev/ttyS0", "/dev/ttyS1"});
    env.list_usb_bridges = [] { return std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}; };
    CCorvax_firmDlg dlg(std::move(env));
    auto* ports = Child<QComboBox>(dlg, kIdcPort);
    const auto entries = [ports] {
      QStringList list;
      for (int i = 0; i < ports->count(); ++i) list << ports->itemText(i);
      return list;
    };
    const QStringList serial{"auto", "/dev/ttyS0", "/dev/ttyS1"};
    const QStringList bridges{"auto", "/dev/ttyUSB0", "/dev/ttyUSB1"};

    const struct {
      QString path;
      QStringList entries;
      bool start_enabled;
    } steps[] = {{cx3, bridges, true}, {hex, serial, true}, {cx3, bridges, true}, {missing, serial, false}};
    for (const auto& step : steps) {
      desktop.next_choice = step.path.toStdString();
      dlg.OnSelectFirmware();
      QVERIFY(ports->isEnabled());
      QCOMPARE(entries(), step.entries);
      QCOMPARE(ports->currentText(), QString("auto"));
      QCOMPARE(Child<QPushButton>(dlg, kIdcStart)->isEnabled(), step.start_enabled);
    }
    QCOMPARE(capture.Texts(), std::vector<std::string>{"Cannot open " + missing.toStdString()});
    QCOMPARE(Text(dlg, kIdcVersion), QString());

    // The chosen entry is what the job reads, on the path it serves; another image of the same
    // kind keeps it.
    desktop.next_choice = cx3.toStdString();
    dlg.OnSelectFirmware();
    ports->setCurrentIndex(2);
    QCOMPARE(dlg.SelectedBridge(), std::string("/dev/ttyUSB1"));
    QCOMPARE(dlg.SelectedPort(), std::string("auto"));
    dlg.OnSelectFirmware();
    QCOMPARE(ports->currentText(), QString("/dev/ttyUSB1"));
    desktop.next_choice = hex.toStdString();
    dlg.OnSelectFirmware();
    ports->setCurrentIndex(1);
    QCOMPARE(dlg.SelectedPort(), std::string("/dev/ttyS0"));
    QCOMPARE(dlg.SelectedBridge(), std::string("auto"));
  }

  // A whole generation 3 upload through the window, once without a number and once in factory
  // mode with the number drawn from the database, written into the image and moved on afterwards.
  void completeCx3Upload_data() {
    QTest::addColumn<bool>("factory");
    QTest::newRow("no serial number") << false;
    QTest::newRow("factory, number from the database") << true;
  }
  void completeCx3Upload() {
    QFETCH(bool, factory);
    QTemporaryDir config;
    if (factory) {
      const QString db = config.filePath("serials.db");
      std::ofstream(db.toStdString()).flush();
      std::ofstream(config.filePath("cx_firm.ini").toStdString())
          << "[database]\nfilename=" << db.toStdString() << "\n";
    }
    test::SimProcess sim({"--gen", "cx3"});
    test::ScopedEnv usb_ports("CORVAX_USB_PORTS", sim.link_path());
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    DlgEnvironment env =
        test::MakeTestEnv(config, desktop, factory ? std::vector<std::string>{"master"} : std::vector<std::string>{});
    env.devices = DefaultDlgEnvironment({}).devices;  // the real job on the machine's links
    CCorvax_firmDlg dlg(std::move(env));
    QVERIFY(test::SerialSettled(dlg));
    QVERIFY(capture.messages.empty());
    const std::uint32_t number = dlg.Serial().Number();
    QCOMPARE(number != 0, factory);

    desktop.next_choice = SamplePath("demo.cx3").toStdString();
    dlg.OnSelectFirmware();
    QVERIFY(dlg.IsCx3Image());
    dlg.show();
    auto* select = Child<QPushButton>(dlg, kIdcSelect);
    auto* start = Child<QPushButton>(dlg, kIdcStart);
    auto* exit = Child<QPushButton>(dlg, kIdcExit);
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(!select->isEnabled());
    QVERIFY(!start->isEnabled());
    QVERIFY(!exit->isEnabled());
    QVERIFY(!dlg.close());

    QTRY_VERIFY_WITH_TIMEOUT(select->isEnabled(), 20000);
    QVERIFY(start->isEnabled());
    QVERIFY(exit->isEnabled());
    QVERIFY(capture.messages.empty());
    QCOMPARE(
        test::WithoutStamps(Child<QPlainTextEdit>(dlg, kIdcLog)->toPlainText()),
        QString("\ntrying USB port 0\ndevice found\nusing USB bridge %1\nuploading...\ncomparing ...\nupload "
                "succeeded\n")
                .arg(QString::fromStdString(sim.link_path())) +
            (factory ? QString("Serial number %1 written").arg(QString::number(number, 16).toUpper(), 8, QChar('0'))
                     : QString("Serial number not set")));
    auto* progress = Child<QProgressBar>(dlg, kIdcProgress);
    QCOMPARE(progress->maximum(), 4000);
    QCOMPARE(progress->value(), 4000);

    const std::vector<std::uint8_t> stored = sim.Image();
    QVERIFY(stored.size() >= 4000);
    QFile original(SamplePath("demo.cx3"));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QByteArray expected = original.readAll();
    if (factory) {
      for (int i = 0; i < 4; ++i) expected[0x140 + i] = static_cast<char>((number >> (8 * i)) & 0xFF);
      QVERIFY(dlg.Serial().Number() != number);  // recorded, and the next one drawn
      QVERIFY(dlg.Serial().Number() != 0);
    } else {
      QCOMPARE(dlg.Serial().Number(), 0u);
    }
    // The result with the number written stays in the status bar; Start has the focus.
    QCOMPARE(Text(dlg, kIdsReady), QString("Upload succeeded"));
    const QString hex = QString("%1").arg(number, 8, 16, QChar('0')).toUpper();
    QCOMPARE(Text(dlg, "statusDetail"),
             factory ? QString("Serial number %1 written").arg(hex) : QString("No serial number written"));
    QCOMPARE(dlg.focusWidget(), static_cast<QWidget*>(start));
    // Compare the blocks up to the slot's neighbourhood; the trailer's CRC may follow the number.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(stored.data()), 0x200), expected.left(0x200));
    QVERIFY(dlg.close());
  }

  // A file changed on disk between its selection and Start goes to no logger: the job stops
  // before the device is touched and the log asks for the file to be selected again.
  void fileChangedBeforeStart() {
    QTemporaryDir config;
    const QString path = CopySample(config, "demo.cx3", "image.cx3");
    test::SimProcess sim({"--gen", "cx3"});
    test::ScopedEnv usb_ports("CORVAX_USB_PORTS", sim.link_path());
    test::DesktopRecord desktop;
    test::MessageCapture capture;
    DlgEnvironment env = test::MakeTestEnv(config, desktop, {});
    env.devices = DefaultDlgEnvironment({}).devices;  // the real job on the machine's links
    CCorvax_firmDlg dlg(std::move(env));
    desktop.next_choice = path.toStdString();
    dlg.OnSelectFirmware();
    QVERIFY(dlg.IsCx3Image());
    {
      QFile file(path);
      QVERIFY(file.open(QIODevice::ReadWrite));
      QVERIFY(file.seek(0x200));
      QCOMPARE(file.write("\x5A\xA5", 2), qint64{2});
    }
    dlg.show();
    auto* select = Child<QPushButton>(dlg, kIdcSelect);
    QTest::mouseClick(Child<QPushButton>(dlg, kIdcStart), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(select->isEnabled(), 20000);
    QCOMPARE(
        test::WithoutStamps(Child<QPlainTextEdit>(dlg, kIdcLog)->toPlainText()),
        QString("\n") + QString::fromUtf8(kTextFileChanged.data(), static_cast<qsizetype>(kTextFileChanged.size())));
    QVERIFY(sim.Events().empty());
    QVERIFY(sim.Image().empty());
    QVERIFY(capture.messages.empty());
    QVERIFY(dlg.close());
  }
};

int RunSelectionUploadTests(int argc, char** argv) {
  SelectionUploadTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "selection_upload_test.moc"
