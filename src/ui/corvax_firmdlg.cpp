#include "ui/corvax_firmdlg.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "common/config.hpp"
#include "common/message.hpp"
#include "job/firmware_file.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"
#include "record/upload_record.hpp"
#include "ui/about_dlg.hpp"
#include "ui/app_icon.hpp"
#include "ui/dialog_units.hpp"
#include "ui/elided_label.hpp"
#include "ui/gang_dlg.hpp"
#include "ui/resource_ids.hpp"
#include "ui/strings.hpp"
#include "ui/version.hpp"

namespace corvax {
namespace {

constexpr std::size_t kMaxListedPorts = kMaxSerialPorts;
constexpr int kSerialDigits = 8;                // the serial field takes at most 8 characters
constexpr std::size_t kHelpHostMaxChars = 499;  // longest help host read from the settings file

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString IdName(int id) { return QString::number(id); }

// Group frames with their title on the frame line, in the palette's own colours (light or dark).
const QString kGroupStyle = QStringLiteral(
    "QGroupBox { border: 1px solid palette(mid); border-radius: 4px; margin-top: 0.7em; padding: 0.5em 0.3em 0.2em 0.3em; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0.6em; padding: 0 0.25em; }");

QLabel* MakeStatic(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* MakeValue(int id, QWidget* parent) {
  auto* label = MakeStatic(QString(), parent);
  label->setObjectName(IdName(id));
  return label;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(IdName(id));
  button->setAutoDefault(true);  // Enter presses the focused button
  return button;
}

// Font of the status bar's state text: twice the window's, bold, to be read from a few metres.
QFont StatusFont(const QFont& base) {
  QFont f = base;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * 2.0);
  } else {
    f.setPixelSize(f.pixelSize() * 2);
  }
  f.setBold(true);
  return f;
}

// Font of the serial-number field: the one value the operator must check.
QFont SerialFont(const QFont& base) {
  QFont f = base;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * 1.3);
  } else {
    f.setPixelSize(f.pixelSize() * 13 / 10);
  }
  f.setBold(true);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

std::optional<std::string> ChooseFirmwareFile(QWidget* owner) {
  QFileDialog dialog(owner);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A typed name of a file that does not exist is returned like any other; selection refuses it.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("All Firmware Files(*.hex *.cx3)"),
                         QStringLiteral("Firmware Files cx1/2(*.hex)"), QStringLiteral("Firmware Files cx3(*.cx3)")});
  dialog.selectNameFilter(QStringLiteral("All Firmware Files(*.hex *.cx3)"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front().toStdString();
}

std::optional<std::string> ChooseLogFile(QWidget* owner) {
  const QString suggested =
      QDir::home().filePath(QStringLiteral("corvax_firm-%1.log")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
  const QString path = QFileDialog::getSaveFileName(owner, QStringLiteral("Save Log"), suggested,
                                                    QStringLiteral("Log files (*.log *.txt);;All files (*)"));
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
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
  env.list_usb_bridges = [] { return ListUsbBridges(); };
  env.choose_firmware = ChooseFirmwareFile;
  env.choose_log_file = ChooseLogFile;
  env.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  env.devices = DefaultJobDevices();
  return env;
}

CCorvax_firmDlg::CCorvax_firmDlg(DlgEnvironment env, QWidget* parent)
    : QDialog(parent),
      m_env(std::move(env)),
      m_serial(m_env.config_dir),
      m_runner(std::make_unique<JobRunner>(m_env.devices)) {
  OnInitDialog();
  connect(m_runner.get(), &JobRunner::started, this, [this] { RefreshControls(); });
  connect(m_runner.get(), &JobRunner::logLine, this, [this](const QString& line) { AppendLogLineNow(line); });
  connect(m_runner.get(), &JobRunner::progress, this, [this](const JobProgress& p) { ShowProgress(p); });
  connect(m_runner.get(), &JobRunner::finished, this, [this](const JobOutcome& outcome) { OnJobFinished(outcome); });
}

CCorvax_firmDlg::~CCorvax_firmDlg() {
  // A job still running reaches the window only through its runner and m_ui; release it, then
  // wait for its end.
  m_ui.Abort();
  m_runner.reset();
}

void CCorvax_firmDlg::CreateControls() {
  setWindowTitle(Q(kStrTitle));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  setSizeGripEnabled(false);  // the status bar has its own grip

  // Created in tab order.
  m_btnSelect = MakeButton(this, kIdcSelect, QStringLiteral("&Select Firmware"));
  m_btnStart = MakeButton(this, kIdcStart, QStringLiteral("Start &Uploading"));
  m_btnHelp = MakeButton(this, kIdHelp, QStringLiteral("&Help"));
  m_btnExit = MakeButton(this, kIdcExit, QStringLiteral("E&xit"));

  auto* serial_group = new QGroupBox(QStringLiteral("Serial Number"), this);
  serial_group->setStyleSheet(kGroupStyle);
  const auto make_radio = [&](int id, const QString& text) {
    auto* radio = new QRadioButton(text, serial_group);
    radio->setObjectName(IdName(id));
    return radio;
  };
  m_radioDatabase = make_radio(kIdcSerialDatabase, QStringLiteral("From database"));
  m_radioManual = make_radio(kIdcSerialManual, QStringLiteral("Manual"));
  m_radioNone = make_radio(kIdcSerialNone, QStringLiteral("Don't use"));

  m_editSerial = new QLineEdit(serial_group);
  m_editSerial->setObjectName(IdName(kIdcSerial));
  m_editSerial->setFont(SerialFont(font()));
  {
    const QFontMetrics fm(m_editSerial->font());
    m_editSerial->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("DDDDDDDD")) + fm.averageCharWidth() * 3);
  }
  m_labelSerialSource = MakeStatic(QString(), serial_group);
  m_labelSerialSource->setObjectName(QStringLiteral("serialSource"));

  m_editLog = new QPlainTextEdit(this);
  m_editLog->setObjectName(IdName(kIdcLog));
  m_editLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_editLog->setTabChangesFocus(true);
  m_editLog->setContextMenuPolicy(Qt::CustomContextMenu);
  {
    const QFontMetrics fm(m_editLog->font());
    m_editLog->setMinimumSize(fm.averageCharWidth() * 36, fm.lineSpacing() * 12);
  }

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(IdName(kIdcProgress));
  m_progress->setTextVisible(false);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);

  // "File Info": labels on the left, values beside them.
  auto* file_group = new QGroupBox(QStringLiteral("File Info"), this);
  file_group->setStyleSheet(kGroupStyle);
  m_editName = new ElidedLabel(file_group);
  m_editName->setObjectName(IdName(kIdcName));
  m_labelSize = MakeValue(kIdcSize, this);
  m_labelSize->hide();
  MakeStatic(QStringLiteral("Size:"), this)->hide();
  m_labelDate = MakeValue(kIdcDate, file_group);
  m_labelVersion = MakeValue(kIdcVersion, file_group);
  m_labelDeviceCode = MakeValue(kIdcDeviceCode, file_group);
  m_labelDeviceId = MakeValue(kIdcDeviceId, file_group);
  m_labelDeviceId->setWordWrap(true);
  auto* file_form = new QFormLayout(file_group);
  file_form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  file_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  file_form->addRow(MakeStatic(QStringLiteral("Name:"), file_group), m_editName);
  file_form->addRow(MakeStatic(QStringLiteral("Date:"), file_group), m_labelDate);
  file_form->addRow(MakeStatic(QStringLiteral("Version:"), file_group), m_labelVersion);
  file_form->addRow(MakeStatic(QStringLiteral("Device code:"), file_group), m_labelDeviceCode);
  file_form->addRow(MakeStatic(QStringLiteral("Device ID:"), file_group), m_labelDeviceId);

  // "Serial Number": the three sources; the number beside "Manual", where it came from below it.
  auto* serial_grid = new QGridLayout(serial_group);
  serial_grid->addWidget(m_radioDatabase, 0, 0);
  serial_grid->addWidget(m_radioManual, 1, 0);
  serial_grid->addWidget(m_editSerial, 1, 1);
  serial_grid->addWidget(m_radioNone, 2, 0);
  serial_grid->addWidget(m_labelSerialSource, 2, 1);
  serial_grid->setColumnStretch(1, 1);

  m_comboPort = new QComboBox(this);
  m_comboPort->setObjectName(IdName(kIdcPort));
  m_comboPort->setMaxVisibleItems(12);
  m_comboPort->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  m_labelVersionLabel = MakeValue(kIdcVersionLabel, this);

  auto* buttons = new QGridLayout;
  buttons->addWidget(m_btnSelect, 0, 0);
  buttons->addWidget(m_btnStart, 0, 1);
  buttons->addWidget(m_btnHelp, 1, 0);
  buttons->addWidget(m_btnExit, 1, 1);

  auto* bottom = new QFormLayout;
  bottom->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  auto* port_label = MakeStatic(QStringLiteral("Com port"), this);
  port_label->setBuddy(m_comboPort);
  bottom->addRow(port_label, m_comboPort);
  bottom->addRow(MakeStatic(QStringLiteral("Program version"), this), m_labelVersionLabel);

  auto* side = new QVBoxLayout;
  side->addLayout(buttons);
  side->addWidget(file_group);
  side->addWidget(serial_group);
  side->addLayout(bottom);
  side->addStretch(1);

  auto* body = new QHBoxLayout;
  body->addWidget(m_editLog, 1);
  body->addLayout(side, 0);

  // Status bar across the bottom: the job's state in large letters, a detail, then the progress
  // bar filling the rest.
  m_statusBar = new QStatusBar(this);
  m_statusBar->setObjectName(IdName(kIdStatusBar));
  m_statusBar->setSizeGripEnabled(true);
  m_labelStatus = MakeValue(kIdsReady, m_statusBar);
  m_labelStatus->setFont(StatusFont(font()));
  m_labelStatusDetail = MakeStatic(QString(), m_statusBar);
  m_labelStatusDetail->setObjectName(QStringLiteral("statusDetail"));
  {
    QFont f = font();
    f.setBold(true);
    if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * 1.3);
    m_labelStatusDetail->setFont(f);
  }
  m_labelStatus->setContentsMargins(6, 2, 12, 2);
  m_labelStatusDetail->setContentsMargins(0, 2, 12, 2);
  // A long reason must not widen the window: the detail takes its share and no more (the whole
  // text is its tool tip and in the log).
  m_labelStatusDetail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_labelStatusDetail->setMinimumWidth(  // the serial number written always fits
      QFontMetrics(m_labelStatusDetail->font()).horizontalAdvance(QStringLiteral("Serial number DDDDDDDD written")) +
      16);
  m_statusBar->addWidget(m_labelStatus);
  m_statusBar->addWidget(m_labelStatusDetail, 3);
  m_statusBar->addWidget(m_progress, 2);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* body_frame = new QWidget(this);
  body_frame->setLayout(body);
  root->addWidget(body_frame, 1);
  root->addWidget(m_statusBar, 0);

  // A start that suits the dialog-unit layout at any font, never smaller than what the layout needs.
  const DialogUnits du(font());
  resize(sizeHint().expandedTo(du.Size(368, 250)));

  QWidget* const tab_order[] = {m_btnSelect,   m_btnStart,  m_btnHelp,    m_btnExit, m_radioDatabase,
                                m_radioManual, m_radioNone, m_editSerial, m_editLog, m_comboPort};
  for (std::size_t i = 1; i < std::size(tab_order); ++i) setTabOrder(tab_order[i - 1], tab_order[i]);

  m_actSaveLog = new QAction(Q(kStrSaveLog), this);
  m_actSaveLog->setShortcut(QKeySequence::Save);
  m_actSaveLog->setShortcutContext(Qt::WindowShortcut);
  addAction(m_actSaveLog);
  connect(m_actSaveLog, &QAction::triggered, this, [this] { OnSaveLog(); });
  m_actGang = new QAction(QStringLiteral("&Gang..."), this);
  m_actGang->setObjectName(QStringLiteral("gangAction"));
  m_actGang->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  m_actGang->setShortcutContext(Qt::WindowShortcut);
  addAction(m_actGang);
  connect(m_actGang, &QAction::triggered, this, [this] { OnGang(); });

  connect(m_btnSelect, &QPushButton::clicked, this, [this] { OnSelectFirmware(); });
  connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStartUpload(); });
  connect(m_btnHelp, &QPushButton::clicked, this, [this] { OpenHelpPage(); });
  connect(m_btnExit, &QPushButton::clicked, this, [this] { OnExit(); });
  connect(m_radioDatabase, &QRadioButton::clicked, this, [this] { OnSerialFromDatabase(); });
  connect(m_radioManual, &QRadioButton::clicked, this, [this] { OnSerialManual(); });
  connect(m_radioNone, &QRadioButton::clicked, this, [this] { OnSerialNone(); });
  connect(m_editLog, &QPlainTextEdit::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The log's own entries (copy, select all, ...), then the window's.
    std::unique_ptr<QMenu> menu(m_editLog->createStandardContextMenu());
    menu->addSeparator();
    AddWindowMenuEntries(*menu);
    menu->exec(m_editLog->viewport()->mapToGlobal(pos));
  });
  m_editSerial->installEventFilter(this);
  auto* help_key = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help_key, &QShortcut::activated, this, [this] { OpenHelpPage(); });
  UpdateStatusBar();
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
  const auto& list = IsCx3Image() ? m_env.list_usb_bridges : m_env.list_serial_ports;
  if (list) ports = list();
  const QString current = m_comboPort->currentText();
  m_comboPort->clear();
  m_comboPort->addItem(QString::fromUtf8(kAutoSelection.data(), static_cast<qsizetype>(kAutoSelection.size())));
  std::set<std::string> seen;
  for (const std::string& port : ports) {
    if (seen.size() == kMaxListedPorts) break;
    if (!seen.insert(port).second) continue;
    m_comboPort->addItem(Q(port));
  }
  m_comboPort->setCurrentIndex(std::max(0, m_comboPort->findText(current)));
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
  m_actGang->setEnabled(!path.empty() && !m_runner->Busy());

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
  RefreshSerialLook();

  m_editName->SetFullText(Q(panel.name));
  m_labelSize->setText(Q(panel.size));
  m_labelDate->setText(Q(panel.date));
  m_labelVersion->setText(Q(panel.version));
  m_labelDeviceCode->setText(Q(panel.device_code));
  m_labelDeviceId->setText(Q(panel.device_id));
  m_labelVersionLabel->setText(m_strVersionLabel);
}

void CCorvax_firmDlg::RefreshSerialLook() {
  const SerialMode mode = m_serial.Mode();
  const bool wanted = SerialNumberWanted(mode, m_serial.DbAvailable());
  QString source = QStringLiteral("\u2191 ");  // points at the number above it
  if (!wanted) {
    source += mode == SerialMode::Database ? QStringLiteral("not written: no database") : QStringLiteral("not written");
  } else if (mode == SerialMode::Database) {
    source += QStringLiteral("from the database");
  } else if (m_serial.PresetSerial()) {
    source += QStringLiteral("preset in sn.ini");
  } else {
    source += QStringLiteral("typed in");
  }
  m_labelSerialSource->setText(source);

  // A locked field whose number will be written is drawn in the normal text colour on the
  // window's background: read-only, but as legible as any value. A number that will not be
  // written stays greyed.
  QPalette look = palette();
  if (wanted && !m_editSerial->isEnabled()) {
    look.setColor(QPalette::Disabled, QPalette::Text, look.color(QPalette::Active, QPalette::Text));
    look.setColor(QPalette::Disabled, QPalette::Base, look.color(QPalette::Active, QPalette::Window));
  }
  m_editSerial->setPalette(look);
}

bool CCorvax_firmDlg::IsJobRunning() { return m_runner->IsJobRunning(); }

// ---- selection ----

void CCorvax_firmDlg::OnSelectFirmware() {
  std::optional<std::string> path;
  if (m_env.choose_firmware) path = m_env.choose_firmware(this);
  if (path) LoadFirmware(*path);
  RefreshControls();
}

void CCorvax_firmDlg::LoadFirmware(const std::string& path) {
  SetJobState(JobState::kReady);  // the last job's result belongs to the last selection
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
  // A CX3 image goes over USB: the selector then lists the bridges.
  FillPortSelector();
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
  if (IsCx3Image()) return "auto";
  std::string port;
  // The selector stays enabled during a job; its text is read where it lives.
  m_ui.RunAndWait([this, &port] { port = m_comboPort->currentText().toStdString(); });
  return port;
}

std::string CCorvax_firmDlg::SelectedBridge() const {
  if (!IsCx3Image()) return "auto";
  std::string bridge = "auto";
  m_ui.RunAndWait([this, &bridge] { bridge = m_comboPort->currentText().toStdString(); });
  return bridge;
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
  // The message box of a wrong number takes the focus from the field: that is no second check.
  if (m_checkingSerial) return;
  m_checkingSerial = true;
  // The result does not matter: the refresh shows the number now in force either way.
  (void)m_serial.CheckManualSerial(m_editSerial->text().toStdString());
  m_checkingSerial = false;
  RefreshControls();
}

bool CCorvax_firmDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_editSerial && event->type() == QEvent::FocusOut) {
    const auto* focus = static_cast<QFocusEvent*>(event);
    // The field's own context menu takes the focus for a moment; and a closing window checks nothing.
    if (focus->reason() != Qt::PopupFocusReason && !m_closing && isVisible()) OnKillFocusSerial();
  }
  if (watched == m_editSerial && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter confirms the typed number as leaving the field would; the focus stays in the field.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      OnKillFocusSerial();
      m_editSerial->selectAll();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- upload job ----

void CCorvax_firmDlg::OnStartUpload() {
  // A job (with its follow-up) is still in progress: a second one must not start.
  if (m_runner->Busy()) return;
  if (m_serial.Mode() == SerialMode::Manual && m_serial.CheckManualSerial(m_editSerial->text().toStdString()) != 0) {
    return;
  }
  // The job's request is fixed now; a drawn number is claimed in the database before the job starts.
  JobRequest request = MakeRequest();
  if (!m_runner->Start(request, m_serial)) {
    RefreshControls();
    return;
  }
  m_jobSerial = request.serial;
  ShowJobStarted();
  RefreshControls();
}

JobRequest CCorvax_firmDlg::MakeRequest() const {
  JobRequest request;
  {
    std::lock_guard lock(m_selectionLock);
    request.path = m_strFirmwarePath;
    request.info = m_fileInfo;
    request.is_cx3 = m_isCx3Image;
  }
  request.allow_downgrade = m_allowDowngrade.load();
  request.port = m_comboPort->currentText().toStdString();
  return request;
}

void CCorvax_firmDlg::OnJobFinished(const JobOutcome& outcome) {
  RefreshControls();
  if (outcome.number == NumberFate::kNotRecorded && outcome.serial.wanted) {
    // The logger holds a number the database did not take: no success, whatever the upload did.
    m_lastJobLine = QStringLiteral("Serial number %1 not recorded").arg(Q(FormatSerial(outcome.serial.number)));
  }
  SetJobState(outcome.Succeeded() ? JobState::kSucceeded : JobState::kFailed);
  // Ready for the next logger: Enter or Space starts it.
  QWidget* next = m_btnStart->isEnabled() ? m_btnStart : m_btnSelect;
  next->setFocus(Qt::OtherFocusReason);
}

void CCorvax_firmDlg::ShowJobStarted() {
  m_lastJobLine.clear();
  m_progress->setValue(m_progress->minimum());
  SetJobState(JobState::kUploading);
}

void CCorvax_firmDlg::SetJobState(JobState state) {
  m_jobState = state;
  UpdateStatusBar();
}

void CCorvax_firmDlg::UpdateStatusBar() {
  const JobStatusText text =
      MakeJobStatusText(m_jobState, ProgressPercent(m_progress->minimum(), m_progress->maximum(), m_progress->value()),
                        m_jobSerial.wanted ? std::optional(m_jobSerial.number) : std::nullopt, m_lastJobLine);
  m_labelStatus->setText(text.title);
  m_labelStatusDetail->setText(text.detail);
  m_labelStatusDetail->setToolTip(text.detail);
  if (const std::optional<JobStatusColors> colors = ColorsFor(m_jobState)) {
    m_statusBar->setStyleSheet(QStringLiteral("QStatusBar { background: %1; } QStatusBar QLabel { color: %2; } "
                                              "QStatusBar::item { border: none; }")
                                   .arg(colors->background.name(), colors->text.name()));
  } else {
    m_statusBar->setStyleSheet(QString());
  }
}

int CCorvax_firmDlg::DlgProgressCallback(int type, int position, std::string_view text, void* owner) {
  auto* dlg = static_cast<CCorvax_firmDlg*>(owner);
  if (dlg == nullptr) return 0;
  const JobRequest none;
  JobSession session(none, dlg->m_runner->Report());
  return JobProgressCallback(type, position, text, &session);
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
  if (m_runner->Busy() && !text.trimmed().isEmpty()) m_lastJobLine = text;
}

void CCorvax_firmDlg::ShowProgress(const JobProgress& progress) {
  // The bar counts what is done of the job's range; positions past the end count as the end (the
  // last block of an image that does not fill it reports a whole block).
  m_progress->setRange(0, static_cast<int>(std::clamp<long long>(progress.Total(), 0, INT_MAX)));
  m_progress->setValue(static_cast<int>(progress.Done()));
  if (m_jobState == JobState::kUploading) UpdateStatusBar();
}

// ---- closing, keys, help, About ----

void CCorvax_firmDlg::OnExit() { close(); }

void CCorvax_firmDlg::closeEvent(QCloseEvent* event) {
  // Refused until the job has ended and its follow-up (the database record) is done.
  if (m_runner->Busy()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void CCorvax_firmDlg::reject() {
  if (m_runner->Busy()) return;
  m_closing = true;  // hiding moves the focus out of the serial field: no check then
  QDialog::reject();
  m_closing = false;
}

void CCorvax_firmDlg::accept() {
  if (m_runner->Busy()) return;
  m_closing = true;
  QDialog::accept();
  m_closing = false;
}

void CCorvax_firmDlg::keyPressEvent(QKeyEvent* event) {
  // A focused push button takes Enter itself and the log takes it as a new line. Enter that
  // arrives here pressed neither, and Escape, do nothing: the window closes only by Exit, the
  // close box or the window manager, never by a key that could be pressed by mistake.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: event->accept(); return;
    default: QDialog::keyPressEvent(event);
  }
}

void CCorvax_firmDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // A new desktop palette (a dark theme switched on) gives the serial field its colours again.
  if (event->type() == QEvent::PaletteChange && m_editSerial != nullptr) RefreshSerialLook();
}

void CCorvax_firmDlg::OpenHelpPage() {
  if (m_env.open_url) m_env.open_url(m_helpUrl);
}

void CCorvax_firmDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The desktop offers no window menu to extend, so the window's entries live here.
  QMenu menu(this);
  AddWindowMenuEntries(menu);
  menu.exec(event->globalPos());
}

void CCorvax_firmDlg::AddWindowMenuEntries(QMenu& menu) {
  menu.addAction(m_actSaveLog);
  menu.addAction(m_actGang);
  const std::string_view about = LoadString(kIdsAboutBox);
  if (about.empty()) return;
  menu.addSeparator();
  QAction* action = menu.addAction(Q(about));
  connect(action, &QAction::triggered, this, [this] { OnSysCommand(kIdmAboutBox); });
}

void CCorvax_firmDlg::OnGang() {
  if (m_runner->Busy()) return;
  GangSetup setup;
  {
    std::lock_guard lock(m_selectionLock);
    if (m_strFirmwarePath.empty()) return;
    setup.path = m_strFirmwarePath;
    setup.is_cx3 = m_isCx3Image;
    setup.info = m_fileInfo;
  }
  const auto& list = setup.is_cx3 ? m_env.list_usb_bridges : m_env.list_serial_ports;
  if (list) setup.ports = list();
  if (setup.ports.empty()) {
    ShowMessage(kAppName, setup.is_cx3 ? "No USB bridge found" : "No serial port found", MessageIcon::Error);
    return;
  }
  setup.allow_downgrade = m_allowDowngrade.load();
  setup.devices = m_env.devices;
  setup.config_dir = m_env.config_dir;
  setup.factory_mode = m_flags.factory_mode;
  setup.mode = m_serial.Mode();
  setup.log = [this](const QString& line) { AppendLogLineNow(line); };
  CGangDlg gang(std::move(setup), this);
  gang.exec();
  RefreshControls();
}

void CCorvax_firmDlg::OnSaveLog() {
  std::optional<std::string> path;
  if (m_env.choose_log_file) path = m_env.choose_log_file(this);
  if (path) (void)SaveLog(Q(*path));
}

bool CCorvax_firmDlg::SaveLog(const QString& path) {
  QString text = m_editLog->toPlainText();
  if (text.startsWith(QLatin1Char('\n'))) text.remove(0, 1);  // every logged line begins with a line feed
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
  QSaveFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    ShowMessage(kAppName, ("Cannot save the log to " + path + ": " + file.errorString()).toStdString(),
                MessageIcon::Error);
    return false;
  }
  return true;
}

void CCorvax_firmDlg::OnSysCommand(unsigned id) {
  if ((id & 0xFFF0U) == kIdmAboutBox) {
    CAboutDlg about(this);
    about.m_strVersionLabel = m_strVersionLabel;
    about.exec();
  }
}

}  // namespace corvax
