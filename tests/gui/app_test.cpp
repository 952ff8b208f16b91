// Application start: the `master` switch, the version label, the About box, the help address.
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QtTest>
#include <map>

#include "app/start_options.hpp"
#include "support.hpp"
#include "ui/about_dlg.hpp"
#include "ui/cl_info.hpp"
#include "ui/corvax_firmdlg.hpp"
#include "ui/resource_ids.hpp"
#include "ui/version.hpp"

using namespace corvax;

class AppTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The switch counts only as a whole, lowercase argument, with nothing before it or with one '/',
  // one hyphen or two hyphens, in any position among other arguments.
  void masterSwitch_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("factory");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("bare") << QStringList{"master"} << true;
    QTest::newRow("slash") << QStringList{"/master"} << true;
    QTest::newRow("hyphen") << QStringList{"-master"} << true;
    QTest::newRow("capital first") << QStringList{"Master"} << false;
    QTest::newRow("capitals with slash") << QStringList{"/MASTER"} << false;
    QTest::newRow("longer word") << QStringList{"masters"} << false;
    QTest::newRow("prefix only") << QStringList{"-maste"} << false;
    QTest::newRow("two hyphens") << QStringList{"--master"} << true;
    QTest::newRow("three hyphens") << QStringList{"---master"} << false;
    QTest::newRow("slash and hyphen") << QStringList{"/-master"} << false;
    QTest::newRow("trailing blank") << QStringList{"master "} << false;
    QTest::newRow("empty argument") << QStringList{""} << false;
    QTest::newRow("among files, last") << QStringList{"a.hex", "-x", "master"} << true;
    QTest::newRow("among files, first") << QStringList{"/master", "b.cx3", "/y"} << true;
    QTest::newRow("files only") << QStringList{"a.hex", "/b", "-c"} << false;
  }
  void masterSwitch() {
    QFETCH(QStringList, args);
    QFETCH(bool, factory);
    std::vector<std::string> list;
    for (const QString& a : args) list.push_back(a.toStdString());
    CommandLineFlags flags;
    CL_info info(&flags);
    info.ParseCommandLine(list);
    QCOMPARE(flags.factory_mode, factory);
    // Both flags follow the one switch together; neither is set on its own.
    QCOMPARE(flags.allow_downgrade, factory);
  }

  // The window parses its own command line: both flags reach what the job reads.
  void windowTakesMasterFromItsArguments() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    test::MessageCapture capture;  // factory mode may report the database it cannot open
    // An argument that merely contains the word, such as "master.hex", does not turn factory mode
    // on.
    CCorvax_firmDlg plain(test::MakeTestEnv(config, desktop, {"master.hex"}));
    QVERIFY(!plain.FactoryMode());
    QVERIFY(!plain.AllowDowngrade());
    CCorvax_firmDlg factory(test::MakeTestEnv(config, desktop, {"x.hex", "-master"}));
    QVERIFY(factory.FactoryMode());
    QVERIFY(factory.AllowDowngrade());
  }

  void versionLabelInWindowAndAboutBox() {
    QCOMPARE(FormatVersionLabel(), std::string("02.14 255B"));

    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    // Widgets are found by an object name equal to their numeric resource id.
    auto* window_label = dlg.findChild<QLabel*>(QString::number(kIdcVersionLabel));
    QVERIFY(window_label != nullptr);
    QCOMPARE(window_label->text(), QString("02.14 255B"));

    // The About command of the window menu opens the box with the same label; OK ends it.
    QString caption;
    QString label;
    bool ok_found = false;
    // A zero-time timer fires once the About box's own event loop is running; it records what the
    // box shows, then ends the box so OnSysCommand returns. If no box is visible, nothing is
    // recorded and the comparisons below fail.
    QTimer::singleShot(0, [&] {
      CAboutDlg* about = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = dynamic_cast<CAboutDlg*>(w); box != nullptr && box->isVisible()) about = box;
      }
      if (about == nullptr) return;
      caption = about->windowTitle();
      if (auto* l = about->findChild<QLabel*>(QString::number(kIdcVersionLabel))) label = l->text();
      // The OK button is found by the object name "1".
      if (auto* ok = about->findChild<QPushButton*>("1")) {
        ok_found = true;
        QTest::mouseClick(ok, Qt::LeftButton);
      } else {
        // Without an OK button, reject still ends the box so the test does not hang.
        about->reject();
      }
    });
    dlg.show();
    // This returns only after the box has ended, so the captured values are ready for the checks
    // that follow.
    dlg.OnSysCommand(0x0010);
    QCOMPARE(caption, QString("About corvax_firm"));
    QCOMPARE(label, QString("02.14 255B"));
    QVERIFY(ok_found);
    // Ending the About box leaves the main window open.
    QVERIFY(dlg.isVisible());
  }

  // The desktop has no window menu to extend: the About entry is in the window's context menu.
  void aboutEntryInTheContextMenu() {
    QTemporaryDir config;
    test::DesktopRecord desktop;
    CCorvax_firmDlg dlg(test::MakeTestEnv(config, desktop));
    dlg.show();
    QString entry;
    bool about_opened = false;
    // The outer timer fires inside the menu's loop and reads its last entry. The inner timer is
    // queued before Return chooses that entry, so it fires inside the About box's loop and accepts
    // the box.
    QTimer::singleShot(0, [&] {
      QMenu* menu = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<QMenu*>(w); m != nullptr && m->isVisible()) menu = m;
      }
      if (menu == nullptr) return;
      if (!menu->actions().isEmpty()) entry = menu->actions().back()->text();
      QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* box = dynamic_cast<CAboutDlg*>(w); box != nullptr && box->isVisible()) {
            about_opened = true;
            box->accept();
          }
        }
      });
      menu->setActiveAction(menu->actions().back());
      QTest::keyClick(menu, Qt::Key_Return);
    });
    // Sending the event opens the context menu and blocks until it closes, so both timers have run
    // by the checks below.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), dlg.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dlg, &event);
    QCOMPARE(entry, QString("&About corvax_firm..."));
    QVERIFY(about_opened);
  }

  // --help and --version are answered before any window; the first of them decides.
  void startActions() {
    // Only the exact "--help" and "--version" arguments change the action, and the first of them
    // in the list wins; "-help", "/version" and "help" start a normal run.
    const struct {
      std::vector<std::string> args;
      StartAction action;
    } cases[] = {
        {{}, StartAction::kRun},
        {{"master", "a.hex"}, StartAction::kRun},
        {{"--help"}, StartAction::kHelp},
        {{"master", "--version"}, StartAction::kVersion},
        {{"--version", "--help"}, StartAction::kVersion},
        {{"-help", "/version", "help"}, StartAction::kRun},
    };
    for (const auto& c : cases) QVERIFY(StartActionFor(c.args) == c.action);
    QCOMPARE(VersionText(), std::string("corvax_firm 02.14 255B\n"));
  }

  // DisplayAvailable takes a lookup function instead of the process environment, so each case sees
  // only its own variables. Empty values count as absent, and a "-platform" argument is enough on
  // its own.
  void displayDetection() {
    using Env = std::map<std::string, std::string>;
    const struct {
      Env env;
      std::vector<std::string> args;
      bool available;
    } cases[] = {
        {{}, {}, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, false},
        {{{"DISPLAY", ":0"}}, {}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, {}, true},
        {{}, {"-platform", "offscreen"}, true},
        {{}, {"master"}, false},
    };
    for (const auto& c : cases) {
      // Names missing from the case's map give nullptr, as getenv does for unset variables.
      const auto lookup = [&c](const char* name) -> const char* {
        const auto it = c.env.find(name);
        return it == c.env.end() ? nullptr : it->second.c_str();
      };
      QCOMPARE(DisplayAvailable(lookup, c.args), c.available);
    }
  }

  // The program itself: usage, version and the missing display, each without a window.
  void programCommandLine() {
    QProcessEnvironment no_display = QProcessEnvironment::systemEnvironment();
    // With all three variables removed, "--master" finds no display and exits with 1. "--help" and
    // "--version" are answered before any display is needed.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) no_display.remove(name);
    const struct {
      QStringList args;
      int status;
      QString out_start;
      QString err;
    } cases[] = {
        {{"--help"}, 0, "Usage: corvax_firm [master]", ""},
        {{"master", "--version"}, 0, "corvax_firm 02.14 255B\n", ""},
        {{"--master"}, 1, "", QString::fromStdString(NoDisplayText())},
    };
    for (const auto& c : cases) {
      QProcess program;
      program.setProcessEnvironment(no_display);
      // CORVAX_FIRM_PATH is a build-defined path to the program under test.
      program.start(QStringLiteral(CORVAX_FIRM_PATH), c.args);
      QVERIFY(program.waitForFinished(10000));
      QCOMPARE(program.exitStatus(), QProcess::NormalExit);
      QCOMPARE(program.exitCode(), c.status);
      const QString out = QString::fromUtf8(program.readAllStandardOutput());
      // An empty expected start means standard output must be empty; otherwise only its beginning
      // is compared.
      QVERIFY2(c.out_start.isEmpty() ? out.isEmpty() : out.startsWith(c.out_start), qPrintable(out));
      QCOMPARE(QString::fromUtf8(program.readAllStandardError()), c.err);
    }
    QVERIFY(QString::fromStdString(UsageText()).contains("--master"));
    QVERIFY(QString::fromStdString(NoDisplayText()).contains("xvfb-run"));
    // The no-display text must be exactly one line, ending in its single newline.
    QCOMPARE(QString::fromStdString(NoDisplayText()).count('\n'), 1);
  }

  // A blank setting or any scheme other than http or https falls back to the default host. A bare
  // host gets http, and a trailing slash is dropped before the fixed page path is appended.
  void helpPageAddress_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("url");
    const QString path = "/tiki-index.php?page=Corvax+Firmware+Update";
    const QString fallback = "https://help.corvax.example" + path;
    // clang-format off
    QTest::newRow("no setting") << "" << fallback;
    QTest::newRow("blanks") << "   " << fallback;
    QTest::newRow("bare host") << "wiki.local" << "http://wiki.local" + path;
    QTest::newRow("https with slash") << "https://docs.test/" << "https://docs.test" + path;
    QTest::newRow("host and port") << "http://10.0.0.5:8080" << "http://10.0.0.5:8080" + path;
    QTest::newRow("sub folder") << "http://intra.test/wiki" << "http://intra.test/wiki" + path;
    QTest::newRow("local file") << "file:///etc" << fallback;
    QTest::newRow("other scheme") << "smb://share.test" << fallback;
    QTest::newRow("not an address") << "javascript:alert(1)" << fallback;
    // clang-format on
  }
  void helpPageAddress() {
    QFETCH(QString, host);
    QFETCH(QString, url);
    QCOMPARE(HelpPageUrl(host.toStdString()).toString(), url);
  }
};

// qExec runs every private slot in order, feeding each one from the _data slot of the same name.
int RunAppTests(int argc, char** argv) {
  AppTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "app_test.moc"
