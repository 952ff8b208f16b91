#include "ui/corvax_firmdlg.hpp"

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTextCursor>
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "app/about_dlg.hpp"
#include "app/strings.hpp"
#include "app/version.hpp"
#include "common/config.hpp"
#include "common/message.hpp"
#include "job/firmware_file.hpp"
#include "link/system_links.hpp"
#include "ui/app_icon.hpp"
#include "ui/dialog_units.hpp"
#include "ui/resource_ids.hpp"

namespace corvax {
namespace {

constexpr std::size_t kMaxListedPorts = 64;
constexpr int kSerialDigits = 8;                // the serial field takes at most 8 characters
constexpr std::size_t kHelpHostMaxChars = 499;  // longest help host read from the settings file

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString IdName(int id) { return QString::number(id); }

// Static texts keep their left (or, right-aligned, their right) edge and grow to fit their text,
// so a font wider than the one the layout was drawn for cuts nothing off.
void PlaceStatic(QLabel* label, const QRect& rect, bool right_aligned = false) {
  const int width = std::max(rect.width(), label->sizeHint().width());
  const int x = right_aligned ? rect.right() + 1 - width : rect.x();
  label->setGeometry(x, rect.y(), width, std::max(rect.height(), label->sizeHint().height()));
  label->setAlignment((right_aligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

QLabel* MakeStatic(QWidget* parent, const QString& text, const QRect& rect, bool right_aligned = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  PlaceStatic(label, rect, right_aligned);
  return label;
}

QGroupBox* MakeGroup(QWidget* parent, const QString& title, const QRect& rect) {
  auto* group = new QGroupBox(title, parent);
  group->setGeometry(rect);
  group->setFocusPolicy(Qt::NoFocus);
  // Frames only: they must not cover the controls drawn inside them.
  group->lower();
  group->setAttribute(Qt::WA_TransparentForMouseEvents);
  return group;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text, const QRect& rect) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(IdName(id));
  button->setGeometry(rect);
  button->setAutoDefault(true);  // Enter presses the focused button
  return button;
}

std::optional<std::string> ChooseFirmwareFile(QWidget* owner) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A typed name of a file that does not exist is returned like any other; selection refuses it.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("All Firmware Files(*.hex *.cx3)"), QStringLiteral("Firmware Files cx1/2(*.hex)"),
                         QStringLiteral("Firmware Files cx3(*.cx3)")});
  dialog.selectNameFilter(QStringLiteral("All Firmware Files(*.hex *.cx3)"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front().toStdString();
}

}  // namespace

QUrl HelpPageUrl(std::string_view host) {
  const QUrl fallback(Q(kDefaultHelpHost) + Q(kHelpPagePath), QUrl::StrictMode);
  QString h = Q(host).trimmed();
  while (h.endsWith(QLatin1Char('/'))) h.chop(1);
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
  env.list_serial_ports = [] { return ListSerialPorts(kMaxListedPorts); };
  env.choose_firmware = ChooseFirmwareFile;
  env.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  env.run_job = [](JobFrontEnd& front) { return RunUploadJob(front, DefaultJobDevices()); };
  return env;
}

CCorvax_firmDlg::CCorvax_firmDlg(DlgEnvironment env, QWidget* parent)
    : QDialog(parent), m_env(std::move(env)), m_serial(m_env.config_dir) {
  OnInitDialog();
}

CCorvax_firmDlg::~CCorvax_firmDlg() {
  // A job still running reaches the window only through m_ui; release it, then wait for its end.
  m_ui.Abort();
  if (m_jobThread.joinable()) m_jobThread.join();
}

void CCorvax_firmDlg::CreateControls() {
  setWindowTitle(Q(kStrTitle));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  const DialogUnits du(font());
  setFixedSize(du.Size(368, 250));

  // In tab order.
  m_btnSelect = MakeButton(this, kIdcSelect, QStringLiteral("&Select Firmware"), du.Rect(220, 12, 62, 14));
  m_btnStart = MakeButton(this, kIdcStart, QStringLiteral("Start &Uploading"), du.Rect(283, 12, 62, 14));
  m_btnHelp = MakeButton(this, kIdHelp, QStringLiteral("&Help"), du.Rect(220, 29, 62, 14));
  m_btnExit = MakeButton(this, kIdcExit, QStringLiteral("E&xit"), du.Rect(283, 29, 61, 14));

  const auto make_radio = [&](int id, const QString& text, const QRect& rect) {
    auto* radio = new QRadioButton(text, this);
    radio->setObjectName(IdName(id));
    radio->setGeometry(rect.x(), rect.y(), std::max(rect.width(), radio->sizeHint().width()),
                       std::max(rect.height(), radio->sizeHint().height()));
    return radio;
  };
  m_radioDatabase = make_radio(kIdcSerialDatabase, QStringLiteral("From database"), du.Rect(212, 125, 63, 10));
  m_radioManual = make_radio(kIdcSerialManual, QStringLiteral("Manual"), du.Rect(212, 138, 39, 10));
  m_radioNone = make_radio(kIdcSerialNone, QStringLiteral("Don't use"), du.Rect(212, 151, 46, 10));

  m_editSerial = new QLineEdit(this);
  m_editSerial->setObjectName(IdName(kIdcSerial));
  m_editSerial->setGeometry(du.Rect(281, 137, 56, 14));

  m_editLog = new QPlainTextEdit(this);
  m_editLog->setObjectName(IdName(kIdcLog));
  m_editLog->setGeometry(du.Rect(7, 7, 194, 212));
  m_editLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_editLog->setTabChangesFocus(true);

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(IdName(kIdcProgress));
  m_progress->setTextVisible(false);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);

  MakeGroup(this, QStringLiteral("File Info"), du.Rect(200, 44, 161, 152));
  MakeStatic(this, QStringLiteral("Program version"), du.Rect(209, 203, 89, 8));
  MakeStatic(this, QStringLiteral("Name:"), du.Rect(233, 54, 22, 8), true);
  MakeStatic(this, QStringLiteral("Size:"), du.Rect(163, 220, 16, 8))->hide();
  MakeStatic(this, QStringLiteral("Date:"), du.Rect(237, 66, 18, 8), true);
  MakeStatic(this, QStringLiteral("Version:"), du.Rect(229, 77, 26, 8), true);
  MakeGroup(this, QStringLiteral("Serial Number"), du.Rect(200, 114, 161, 82));

  m_editName = new QLineEdit(this);
  m_editName->setObjectName(IdName(kIdcName));
  m_editName->setReadOnly(true);
  m_editName->setFrame(false);
  QPalette name_palette = m_editName->palette();  // read-only: drawn like the static texts beside it
  name_palette.setColor(QPalette::Base, name_palette.color(QPalette::Window));
  m_editName->setPalette(name_palette);
  m_editName->setGeometry(du.Rect(280, 54, 73, 12));

  const auto make_value = [&](int id, const QRect& rect) {
    auto* label = new QLabel(this);
    label->setObjectName(IdName(id));
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
  };
  m_labelSize = make_value(kIdcSize, du.Rect(204, 223, 73, 8));
  m_labelSize->hide();
  m_labelDate = make_value(kIdcDate, du.Rect(280, 66, 73, 8));
  m_labelVersion = make_value(kIdcVersion, du.Rect(280, 77, 73, 8));
  m_labelVersionLabel = make_value(kIdcVersionLabel, du.Rect(309, 203, 52, 8));
  MakeGroup(this, QString(), du.Rect(200, 191, 161, 28))->setEnabled(false);
  MakeGroup(this, QString(), du.Rect(200, 3, 161, 216));
  MakeStatic(this, QStringLiteral("Device code:"), du.Rect(211, 88, 44, 8), true);
  m_labelDeviceCode = make_value(kIdcDeviceCode, du.Rect(280, 88, 73, 8));
  MakeStatic(this, QStringLiteral("Device ID:"), du.Rect(220, 99, 35, 8), true);
  m_labelDeviceId = make_value(kIdcDeviceId, du.Rect(280, 99, 73, 8));

  m_comboPort = new QComboBox(this);
  m_comboPort->setObjectName(IdName(kIdcPort));
  const QRect combo = du.Rect(281, 171, 48, 14);
  m_comboPort->setGeometry(combo.x(), combo.y(), combo.width(), std::max(combo.height(), m_comboPort->sizeHint().height()));
  m_comboPort->setMaxVisibleItems(std::max(1, du.Y(66 - 14) / std::max(1, fontMetrics().height())));
  m_comboPort->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  MakeStatic(this, QStringLiteral("Com port"), du.Rect(216, 174, 28, 8));

  // Status bar across the bottom: "Ready", then the progress bar filling the rest.
  m_statusBar = new QStatusBar(this);
  m_statusBar->setObjectName(IdName(kIdStatusBar));
  m_statusBar->setSizeGripEnabled(false);
  auto* ready = new QLabel(Q(LoadString(kIdsReady)), m_statusBar);
  ready->setObjectName(IdName(kIdsReady));
  m_statusBar->addWidget(ready);
  m_statusBar->addWidget(m_progress, 1);
  const int bar_height = m_statusBar->sizeHint().height();
  m_statusBar->setGeometry(0, height() - bar_height, width(), bar_height);

  connect(m_btnSelect, &QPushButton::clicked, this, [this] { OnSelectFirmware(); });
  connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStartUpload(); });
  connect(m_btnHelp, &QPushButton::clicked, this, [this] { OpenHelpPage(); });
  connect(m_btnExit, &QPushButton::clicked, this, [this] { OnExit(); });
  connect(m_radioDatabase, &QRadioButton::clicked, this, [this] { OnSerialFromDatabase(); });
  connect(m_radioManual, &QRadioButton::clicked, this, [this] { OnSerialManual(); });
  connect(m_radioNone, &QRadioButton::clicked, this, [this] { OnSerialNone(); });
  m_editSerial->installEventFilter(this);
  auto* help_key = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help_key, &QShortcut::activated, this, [this] { OpenHelpPage(); });
}

void CCorvax_firmDlg::OnInitDialog() {
  CreateControls();
  setWindowIcon(MakeAppIcon());
  m_strVersionLabel = Q(FormatVersionLabel());
  m_labelVersionLabel->setText(m_strVersionLabel);

  m_flags = CommandLineFlags{};
  m_cmdInfo.m_pFlags = &m_flags;
  m_cmdInfo.ParseCommandLine(m_env.args);
  m_allowDowngrade = m_flags.allow_downgrade;

  m_helpUrl = HelpPageUrl(ReadIniString(m_env.config_dir + "cx_firm.ini", "help", "host", "", kHelpHostMaxChars));

  // Opens the database in factory mode, reads "sn.ini" otherwise; may show message boxes.
  m_serial.StartUp(m_flags.factory_mode);

  m_editSerial->setMaxLength(kSerialDigits);
  FillPortSelector();
  RefreshControls();
}

void CCorvax_firmDlg::FillPortSelector() {
  std::vector<std::string> ports;
  if (m_env.list_serial_ports) ports = m_env.list_serial_ports();
  m_comboPort->clear();
  m_comboPort->addItem(QStringLiteral("auto"));
  std::set<std::string> seen;
  for (const std::string& port : ports) {
    if (seen.size() == kMaxListedPorts) break;
    if (!seen.insert(port).second) continue;
    m_comboPort->addItem(Q(port));
  }
  m_comboPort->setCurrentIndex(0);
}

void CCorvax_firmDlg::RefreshControls() {
  std::string path;
  FirmwareInfo info;
  {
    std::lock_guard lock(m_selectionLock);
    path = m_strFirmwarePath;
    info = m_fileInfo;
  }
  const PanelTexts panel = MakePanelTexts(path, info);

  if (IsJobRunning()) {
    m_btnSelect->setEnabled(false);
    m_btnStart->setEnabled(false);
    m_btnExit->setEnabled(false);
  } else {
    m_btnSelect->setEnabled(true);
    m_btnExit->setEnabled(true);
    m_btnStart->setEnabled(!path.empty());
  }

  setWindowTitle(Q(MakeWindowTitle(path)));

  const SerialView view = m_serial.View();
  switch (view.checked) {
    case SerialMode::Database: m_radioDatabase->setChecked(true); break;
    case SerialMode::Manual: m_radioManual->setChecked(true); break;
    case SerialMode::None: m_radioNone->setChecked(true); break;
  }
  m_radioDatabase->setEnabled(view.database_enabled);
  m_radioManual->setEnabled(view.manual_enabled);
  m_radioNone->setEnabled(view.none_enabled);
  m_editSerial->setText(Q(view.edit_text));
  m_editSerial->setEnabled(view.edit_enabled);

  m_editName->setText(Q(panel.name));
  m_editName->setCursorPosition(0);
  m_labelSize->setText(Q(panel.size));
  m_labelDate->setText(Q(panel.date));
  m_labelVersion->setText(Q(panel.version));
  m_labelDeviceCode->setText(Q(panel.device_code));
  m_labelDeviceId->setText(Q(panel.device_id));
  m_labelVersionLabel->setText(m_strVersionLabel);
}

bool CCorvax_firmDlg::IsJobRunning() {
  if (!m_jobThread.joinable()) return false;
  std::unique_lock lock(m_jobLock);
  return !m_jobEndedCv.wait_for(lock, std::chrono::milliseconds(kJobRunningWaitMs), [this] { return m_jobEnded; });
}

// ---- selection ----

void CCorvax_firmDlg::OnSelectFirmware() {
  std::optional<std::string> path;
  if (m_env.choose_firmware) path = m_env.choose_firmware(this);
  if (path) LoadFirmware(*path);
  RefreshControls();
}

void CCorvax_firmDlg::LoadFirmware(const std::string& path) {
  FirmwareInfo previous;
  {
    std::lock_guard lock(m_selectionLock);
    m_strFirmwarePath = path;
    m_isCx3Image = false;
    previous = m_fileInfo;
  }
  const SelectedFirmware selected = ClassifyFirmware(path, previous);
  {
    std::lock_guard lock(m_selectionLock);
    m_fileInfo = selected.info;
    m_isCx3Image = selected.accepted && selected.is_cx3;
    if (!selected.accepted) m_strFirmwarePath.clear();
  }
  // A CX3 image goes over USB: the serial-port selector has no say then.
  m_comboPort->setEnabled(!(selected.accepted && selected.is_cx3));
  if (!selected.accepted) ShowMessage(kAppName, selected.message, MessageIcon::Error);
}

std::string CCorvax_firmDlg::FirmwarePath() const {
  std::lock_guard lock(m_selectionLock);
  return m_strFirmwarePath;
}

bool CCorvax_firmDlg::IsCx3Image() const {
  std::lock_guard lock(m_selectionLock);
  return m_isCx3Image;
}

FirmwareInfo CCorvax_firmDlg::FileInfo() const {
  std::lock_guard lock(m_selectionLock);
  return m_fileInfo;
}

std::string CCorvax_firmDlg::SelectedPort() const {
  std::string port;
  // The selector stays enabled during a job; its text is read where it lives.
  m_ui.RunAndWait([this, &port] { port = m_comboPort->currentText().toStdString(); });
  return port;
}

// ---- serial number ----

void CCorvax_firmDlg::OnSerialFromDatabase() {
  m_serial.OnSerialFromDatabase();
  RefreshControls();
}

void CCorvax_firmDlg::OnSerialManual() {
  m_serial.OnSerialManual();
  RefreshControls();
}

void CCorvax_firmDlg::OnSerialNone() {
  m_serial.OnSerialNone();
  RefreshControls();
}

void CCorvax_firmDlg::OnKillFocusSerial() {
  // The result does not matter: the refresh shows the number now in force either way.
  (void)m_serial.CheckManualSerial(m_editSerial->text().toStdString());
  RefreshControls();
}

bool CCorvax_firmDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_editSerial && event->type() == QEvent::FocusOut) {
    const auto* focus = static_cast<QFocusEvent*>(event);
    // The field's own context menu takes the focus for a moment; and a closing window checks nothing.
    if (focus->reason() != Qt::PopupFocusReason && !m_closing && isVisible()) OnKillFocusSerial();
  }
  return QDialog::eventFilter(watched, event);
}

// ---- upload job ----

void CCorvax_firmDlg::OnStartUpload() {
  // A job (with its follow-up) is still in progress: a second one must not start.
  if (m_jobThread.joinable()) return;
  if (m_serial.Mode() == SerialMode::Manual && m_serial.CheckManualSerial(m_editSerial->text().toStdString()) != 0) {
    return;
  }
  // The job's number is fixed now; a drawn one is claimed in the database before the job starts.
  const std::optional<SerialSnapshot> job_serial = m_serial.StartJob();
  if (!job_serial) {
    RefreshControls();
    return;
  }
  m_jobSerial = *job_serial;
  m_loggerWritten = false;
  {
    std::lock_guard lock(m_jobLock);
    m_jobEnded = false;
  }
  try {
    m_jobThread = std::thread([this] { UploadThreadProc(); });
  } catch (const std::system_error&) {
    // No thread, no job; the window stays idle.
    {
      std::lock_guard lock(m_jobLock);
      m_jobEnded = true;
    }
    (void)m_serial.OnJobFinished(m_jobSerial, 1, false);
    return;
  }
  RefreshControls();
}

void CCorvax_firmDlg::UploadThreadProc() {
  PostJobMessage(0, 0);
  int result = 1;
  try {
    if (m_env.run_job) result = m_env.run_job(*this);
  } catch (...) {
    result = 1;  // a job that throws has failed; it must not take the process with it
  }
  PostJobMessage(1, result);
  {
    std::lock_guard lock(m_jobLock);
    m_jobEnded = true;
  }
  m_jobEndedCv.notify_all();
}

void CCorvax_firmDlg::PostJobMessage(int wparam, int result) {
  QMetaObject::invokeMethod(this, [this, wparam, result] { OnJobMessage(wparam, result); }, Qt::QueuedConnection);
}

void CCorvax_firmDlg::OnJobMessage(int wparam, int result) {
  if (wparam == 1 && m_jobThread.joinable()) {
    while (IsJobRunning()) {
    }
    m_jobThread.join();
    (void)m_serial.OnJobFinished(m_jobSerial, result, m_loggerWritten);
  }
  RefreshControls();
}

int CCorvax_firmDlg::DlgProgressCallback(int type, int position, std::string_view text, void* owner) {
  auto* dlg = static_cast<CCorvax_firmDlg*>(owner);
  return JobProgressCallback(type, position, text, dlg != nullptr ? static_cast<JobFrontEnd*>(dlg) : nullptr);
}

// ---- log and progress ----

void CCorvax_firmDlg::AddLogLine(std::string_view text) {
  try {
    QString line = Q(text);
    m_ui.RunAndWait([this, line = std::move(line)] { AppendLogLineNow(line); });
  } catch (...) {
    // The log is best effort; a job must never fail because a line could not be shown.
  }
}

void CCorvax_firmDlg::AppendLogLineNow(const QString& text) {
  QTextDocument* doc = m_editLog->document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // Log lines cannot be undone; switching undo off and on again also drops the operator's history.
  doc->setUndoRedoEnabled(false);
  cursor.insertText(QStringLiteral("\n") + text);
  doc->setUndoRedoEnabled(true);
  m_editLog->setTextCursor(cursor);
  m_editLog->ensureCursorVisible();
}

void CCorvax_firmDlg::SetProgressRange(int lower, int upper) {
  m_ui.RunAndWait([this, lower, upper] { m_progress->setRange(lower, upper); });
}

void CCorvax_firmDlg::SetProgressPos(int pos) {
  m_ui.RunAndWait([this, pos] {
    // Positions past the end count as the end: the last block of an image that does not fill
    // it reports whole blocks, and a Qt progress bar would ignore such a position altogether.
    const int lower = m_progress->minimum();
    const int upper = std::max(lower, m_progress->maximum());
    m_progress->setValue(std::clamp(pos, lower, upper));
  });
}

// ---- closing, keys, help, About ----

void CCorvax_firmDlg::OnExit() { close(); }

void CCorvax_firmDlg::closeEvent(QCloseEvent* event) {
  // Refused until the job has ended and its follow-up (the database record) is done.
  if (m_jobThread.joinable()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void CCorvax_firmDlg::reject() {
  if (m_jobThread.joinable()) return;
  m_closing = true;  // hiding moves the focus out of the serial field: no check then
  QDialog::reject();
  m_closing = false;
}

void CCorvax_firmDlg::accept() {
  if (m_jobThread.joinable()) return;
  m_closing = true;
  QDialog::accept();
  m_closing = false;
}

void CCorvax_firmDlg::keyPressEvent(QKeyEvent* event) {
  // A focused push button takes Enter itself and the log takes it as a new line; Enter that
  // arrives here pressed neither, and ends the dialog like Exit.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    OnExit();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CCorvax_firmDlg::OpenHelpPage() {
  if (m_env.open_url) m_env.open_url(m_helpUrl);
}

void CCorvax_firmDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The desktop offers no window menu to extend, so the About entry lives here.
  const std::string_view about = LoadString(kIdsAboutBox);
  if (about.empty()) return;
  QMenu menu(this);
  QAction* action = menu.addAction(Q(about));
  if (menu.exec(event->globalPos()) == action) OnSysCommand(kIdmAboutBox);
}

void CCorvax_firmDlg::OnSysCommand(unsigned id) {
  if ((id & 0xFFF0U) == kIdmAboutBox) {
    CAboutDlg about(this);
    about.m_strVersionLabel = m_strVersionLabel;
    about.exec();
  }
}

}  // namespace corvax
