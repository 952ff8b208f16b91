/*
 * Runs the operator window inside a Qt application. InitInstance installs a message sink that
 * turns ShowMessage calls into modal Qt message boxes, starts the wire trace from the setting it
 * finds, then hands the command-line arguments to the main dialog and runs it modally. The
 * destructor removes the sink again. Messages raised on other threads are carried to the
 * application's thread, and the caller blocks until the box is closed.
 */
#include "app/corvax_firm_app.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <string>
#include <vector>

#include "common/config.hpp"
#include "common/message.hpp"
#include "common/trace.hpp"
#include "ui/corvax_firmdlg.hpp"

namespace corvax {
namespace {

void ShowMessageBox(const QString& caption, const QString& text, MessageIcon icon) {
  QMessageBox::Icon qicon = QMessageBox::Critical;
  if (icon == MessageIcon::Information) qicon = QMessageBox::Information;
  if (icon == MessageIcon::Warning) qicon = QMessageBox::Warning;
  // The box opens over the active window when there is one; plain text keeps characters in
  // captions and file names shown exactly as written.
  QMessageBox box(qicon, caption, text, QMessageBox::Ok, QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

void InstallMessageBoxSink() {
  SetMessageSink([](std::string_view caption, std::string_view text, MessageIcon icon) {
    const QString c = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    const QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    auto* app = QCoreApplication::instance();
    // Without an application object there is no thread to show a box on, so the message is
    // dropped.
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
      ShowMessageBox(c, t, icon);
    } else {
      // Message boxes live on the user-interface thread; the caller waits until it is closed.
      QMetaObject::invokeMethod(
          app, [c, t, icon] { ShowMessageBox(c, t, icon); }, Qt::BlockingQueuedConnection);
    }
  });
}

CCorvax_firmApp::CCorvax_firmApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("corvax_firm"));
}

CCorvax_firmApp::~CCorvax_firmApp() { SetMessageSink(nullptr); }

int CCorvax_firmApp::InitInstance() {
  InstallMessageBoxSink();
  // The wire trace: CORVAX_TRACE, else [trace] file of the "cx_firm.ini" the lookup finds (relative
  // to its folder); off when neither names a file.
  if (std::string error, file = TraceFileSetting(MainSettingsFolder()); !StartTraceFile(file, &error)) {
    // A trace file that cannot be opened is reported, but the window still opens.
    ShowMessage(kAppName, "Cannot open trace file " + file + ": " + error);
  }
  std::vector<std::string> args;
  const QStringList list = arguments();
  // Starts at 1 so the program name is not passed to the dialog.
  for (qsizetype i = 1; i < list.size(); ++i) args.push_back(list[i].toStdString());
  CCorvax_firmDlg dlg(DefaultDlgEnvironment(std::move(args)));
  dlg.exec();
  return 0;
}

}  // namespace corvax
