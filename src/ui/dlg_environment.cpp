/*
 * Supplies the real desktop pieces for DlgEnvironment: the firmware and log file choosers, the
 * help-page address check and the default environment that wires them together with the machine's
 * port lists, settings folder and job devices. Each chooser is modal and turns cancelling into
 * nullopt, so callers only test for a value.
 */
#include "ui/dlg_environment.hpp"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <utility>

#include "common/config.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"
#include "ui/widget_text.hpp"

namespace corvax {
namespace {

std::optional<std::string> ChooseFirmwareFile(QWidget* owner) {
  // Opens in the folder of the file chosen last (this session), else the working folder.
  static QString last_folder;
  QFileDialog dialog(owner);
  if (!last_folder.isEmpty()) dialog.setDirectory(last_folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A typed name of a file that does not exist is returned like any other; selection refuses it.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("All Firmware Files(*.hex *.cx3)"),
                         QStringLiteral("Firmware Files cx1/2(*.hex)"), QStringLiteral("Firmware Files cx3(*.cx3)")});
  dialog.selectNameFilter(QStringLiteral("All Firmware Files(*.hex *.cx3)"));
  // Cancelling the dialog, or closing it, gives no path.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  // Only the first selected file counts; its folder is kept in the static for the next call within
  // this process.
  last_folder = QFileInfo(files.front()).absolutePath();
  return files.front().toStdString();
}

std::optional<std::string> ChooseLogFile(QWidget* owner) {
  // The suggested name sits in the home folder and carries the local time to the second, so two
  // saves a second or more apart do not propose the same file.
  const QString suggested =
      QDir::home().filePath(QStringLiteral("corvax_firm-%1.log")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
  const QString path = QFileDialog::getSaveFileName(owner, QStringLiteral("Save Log"), suggested,
                                                    QStringLiteral("Log files (*.log *.txt);;All files (*)"));
  // Qt returns an empty string when the operator cancels.
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace

QUrl HelpPageUrl(std::string_view host) {
  const QUrl fallback(Q(kDefaultHelpHost) + Q(kHelpPagePath), QUrl::StrictMode);
  QString h = Q(host).trimmed();
  while (h.endsWith(QLatin1Char('/'))) h.chop(1);
  // Trimming and dropping trailing slashes first means "  /// " counts as no host and gives the
  // fallback.
  if (h.isEmpty()) return fallback;
  const qsizetype sep = h.indexOf(QStringLiteral("://"));
  if (sep < 0) {
    h.prepend(QStringLiteral("http://"));
  } else {
    const QString scheme = h.left(sep).toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return fallback;
  }
  const QUrl url(h + Q(kHelpPagePath), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return fallback;
  return url;
}

DlgEnvironment DefaultDlgEnvironment(std::vector<std::string> args) {
  DlgEnvironment env;
  env.args = std::move(args);
  env.config_dir = ConfigDir();
  env.list_serial_ports = [] { return ListSerialPorts(kMaxSerialPorts); };
  env.list_usb_bridges = [] { return ListUsbBridges(); };
  env.choose_firmware = ChooseFirmwareFile;
  env.choose_log_file = ChooseLogFile;
  // signal_result is left empty here, so results use the desktop's bell.
  env.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  env.devices = DefaultJobDevices();
  return env;
}

}  // namespace corvax
