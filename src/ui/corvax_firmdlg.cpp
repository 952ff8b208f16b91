#include "ui/corvax_firmdlg.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "common/config.hpp"
#include "common/message.hpp"
#include "job/firmware_file.hpp"
#include "job/production_guard.hpp"
#include "link/system_links.hpp"
#include "record/label.hpp"
#include "record/upload_record.hpp"
#include "ui/about_dlg.hpp"
#include "ui/app_icon.hpp"
#include "ui/dialog_units.hpp"
#include "ui/file_panel.hpp"
#include "ui/gang_dlg.hpp"
#include "ui/operator_log.hpp"
#include "ui/resource_ids.hpp"
#include "ui/serial_group.hpp"
#include "ui/shift_view.hpp"
#include "ui/status_band.hpp"
#include "ui/strings.hpp"
#include "ui/version.hpp"
#include "ui/widget_text.hpp"

namespace corvax {
namespace {

constexpr std::size_t kHelpHostMaxChars = 499;  // longest help host read from the settings file

QPushButton* MakeButton(QWidget* parent, int id, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(IdName(id));
  // Enter is the window's own (it starts the job), never the focused button's: a key pressed by
  // habit must not open a dialog or a help page.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

CCorvax_firmDlg::CCorvax_firmDlg(DlgEnvironment env, QWidget* parent)
    : QDialog(parent),
      m_env(std::move(env)),
      m_serial(m_env.config_dir),
      m_serialWorker(std::make_unique<SerialWorker>(this)),
      m_runner(std::make_unique<JobRunner>(m_env.devices)) {
  OnInitDialog();
}

CCorvax_firmDlg::~CCorvax_firmDlg() {
  // The parts outlive this object by a moment (Qt deletes them with the dialog): from here on
  // they call nothing of the window.
  m_serialGroup->on_field_left = nullptr;
  m_serialGroup->on_field_enter = nullptr;
  // A job still running reaches the window only through its runner and m_ui; release it, then
  // wait for its end.
  m_ui.Abort();
  m_serialWorker->Detach();
  m_runner.reset();
  m_serialWorker.reset();  // lets its queued store work finish
}

// ---- the parts and their places ----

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
  m_serialGroup = new SerialGroup(m_serial, this);
  m_log = new OperatorLog(this);
  m_status = new StatusBand(font(), this);
  m_filePanel = new FilePanel(this);
  m_btnRetry = m_status->RetryButton();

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
  auto* port_label = MakeStatic(QStringLiteral("Com &port"), this);
  port_label->setBuddy(m_comboPort);
  bottom->addRow(port_label, m_comboPort);
  bottom->addRow(MakeStatic(QStringLiteral("Program version"), this), m_labelVersionLabel);
  m_shift = std::make_unique<ShiftView>(*bottom, this);
  // Shown when a label printer is set: the last numbered logger's label once more.
  m_btnReprint = new QPushButton(QStringLiteral("Print la&bel again"), this);
  m_btnReprint->setObjectName(QStringLiteral("printLabelAgain"));
  m_btnReprint->setAutoDefault(false);
  m_btnReprint->setVisible(false);
  bottom->addRow(QString(), m_btnReprint);

  auto* side = new QVBoxLayout;
  side->addLayout(buttons);
  side->addWidget(m_filePanel);
  side->addWidget(m_serialGroup);
  side->addLayout(bottom);
  side->addStretch(1);

  auto* body = new QHBoxLayout;
  body->addWidget(m_log, 1);
  body->addLayout(side, 0);

  // The log beside the controls; the status band across the bottom.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* body_frame = new QWidget(this);
  body_frame->setLayout(body);
  root->addWidget(body_frame, 1);
  root->addWidget(m_status, 0);

  // A start that suits the dialog-unit layout at any font, never smaller than what the layout needs.
  const DialogUnits du(font());
  resize(sizeHint().expandedTo(du.Size(368, 250)));

  QWidget* const tab_order[] = {m_btnSelect,
                                m_btnStart,
                                m_btnHelp,
                                m_btnExit,
                                m_serialGroup->DatabaseRadio(),
                                m_serialGroup->ManualRadio(),
                                m_serialGroup->NoneRadio(),
                                m_serialGroup->Field(),
                                m_log,
                                m_comboPort};
  for (std::size_t i = 1; i < std::size(tab_order); ++i) setTabOrder(tab_order[i - 1], tab_order[i]);

  m_actSaveLog = new QAction(Q(kStrSaveLog), this);
  m_actSaveLog->setShortcut(QKeySequence::Save);
  m_actSaveLog->setShortcutContext(Qt::WindowShortcut);
  addAction(m_actSaveLog);
  m_actGang = new QAction(QStringLiteral("&Gang..."), this);
  m_actGang->setObjectName(QStringLiteral("gangAction"));
  m_actGang->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  m_actGang->setShortcutContext(Qt::WindowShortcut);
  addAction(m_actGang);
}

// ---- what each part's events do ----

void CCorvax_firmDlg::WireControls() {
  connect(m_btnSelect, &QPushButton::clicked, this, [this] { OnSelectFirmware(); });
  connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStartUpload(); });
  connect(m_btnHelp, &QPushButton::clicked, this, [this] { OpenHelpPage(); });
  connect(m_btnExit, &QPushButton::clicked, this, [this] { OnExit(); });
  auto* help_key = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help_key, &QShortcut::activated, this, [this] { OpenHelpPage(); });
  connect(m_actSaveLog, &QAction::triggered, this, [this] { OnSaveLog(); });
  connect(m_actGang, &QAction::triggered, this, [this] { OnGang(); });
  connect(m_btnRetry, &QPushButton::clicked, this, [this] { OnRetryStore(); });
  connect(m_btnReprint, &QPushButton::clicked, this, [this] { OnPrintLabelAgain(); });
  for (const QKeySequence& keys : {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
    auto* menu_key = new QShortcut(keys, this);
    connect(menu_key, &QShortcut::activated, this, [this] { OpenMenuAtFocus(); });
  }

  // The serial-number group: its radios, and the typed number checked when the field is left (a
  // closing window checks nothing) or Enter is pressed in it.
  connect(m_serialGroup->DatabaseRadio(), &QRadioButton::clicked, this, [this] { OnSerialFromDatabase(); });
  connect(m_serialGroup->ManualRadio(), &QRadioButton::clicked, this, [this] { OnSerialManual(); });
  connect(m_serialGroup->NoneRadio(), &QRadioButton::clicked, this, [this] { OnSerialNone(); });
  m_serialGroup->on_field_left = [this] {
    if (!m_closing && isVisible()) OnKillFocusSerial();
  };
  m_serialGroup->on_field_enter = [this] { OnKillFocusSerial(); };

  // The log's own menu entries (copy, select all, ...), then the window's.
  connect(m_log, &QPlainTextEdit::customContextMenuRequested, this, [this](const QPoint& pos) {
    std::unique_ptr<QMenu> menu(m_log->createStandardContextMenu());
    menu->addSeparator();
    AddWindowMenuEntries(*menu);
    menu->exec(m_log->viewport()->mapToGlobal(pos));
  });

  // The job runner: its lines into the log, its progress onto the band, its end as the outcome.
  connect(m_runner.get(), &JobRunner::claimed, this, [this](const SerialSnapshot& serial) {
    ++m_jobCount;
    QString separator = QStringLiteral("job %1: %2").arg(m_jobCount).arg(Q(FirmwarePath()));
    if (serial.wanted) separator += QStringLiteral(", serial number %1").arg(Q(FormatSerial(serial.number)));
    m_log->AppendSeparator(separator);
    m_status->Begin(serial.wanted ? std::optional(serial.number) : std::nullopt);
  });
  connect(m_runner.get(), &JobRunner::refused, this, [this](const QString& problem) { ShowRefused(problem); });
  connect(m_runner.get(), &JobRunner::started, this, [this] { RefreshControls(); });
  connect(m_runner.get(), &JobRunner::logLine, this, [this](const QString& line) { AppendLogLineNow(line); });
  connect(m_runner.get(), &JobRunner::progress, m_status, [this](const JobProgress& p) { m_status->ShowProgress(p); });
  connect(m_runner.get(), &JobRunner::finished, this, [this](const JobOutcome& outcome) { ShowOutcome(outcome); });
}

void CCorvax_firmDlg::OnInitDialog() {
  CreateControls();
  WireControls();
  setWindowIcon(MakeAppIcon());
  m_strVersionLabel = Q(FormatVersionLabel());
  m_labelVersionLabel->setText(m_strVersionLabel);

  m_flags = CommandLineFlags{};
  m_cmdInfo.m_pFlags = &m_flags;
  m_cmdInfo.ParseCommandLine(m_env.args);
  m_allowDowngrade = m_flags.allow_downgrade;

  m_helpUrl = HelpPageUrl(ReadIniString(m_env.config_dir + "cx_firm.ini", "help", "host", "", kHelpHostMaxChars));

  m_btnReprint->setVisible(!ReadLabelSettings(m_env.config_dir).printer.empty());
  m_sound = ReadIniString(m_env.config_dir + "cx_firm.ini", "window", "sound", "1", 8) != "0";
  // Today's results before this window, from the journal, read off the window's thread.
  auto earlier = std::make_shared<ShiftView::Counts>();
  RunOnSerialThread([earlier, journal = JournalPath(m_env.config_dir)] { *earlier = ShiftView::CountToday(journal); },
                    [this, earlier] { m_shift->AddEarlier(*earlier); });
  // Reads "sn.ini" outside factory mode. In factory mode the store opens on the serial worker:
  // the window is there at once and says that it waits for the database meanwhile.
  if (m_flags.factory_mode) {
    m_serial.PrepareStartUp(true);
    RunOnSerialThread([this] { m_serial.StartUp(true); });
  } else {
    m_serial.StartUp(false);
  }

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
    if (seen.size() == kMaxSerialPorts) break;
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
  // Busy until the outcome is shown: a Start before that would be refused.
  const bool running = m_runner->Busy() || IsJobRunning();
  m_btnSelect->setEnabled(!running);
  m_btnExit->setEnabled(!running);
  m_btnStart->setEnabled(!running && !path.empty());
  m_actGang->setEnabled(!path.empty() && !m_runner->Busy() && !SerialBusy());
  setWindowTitle(Q(MakeWindowTitle(path)));
  m_serialGroup->Show();
  m_serialGroup->SetWaiting(SerialBusy());
  // "Retry" while the store of factory mode is closed by a failure and nothing waits for it.
  const bool store_down = m_flags.factory_mode && !m_serial.DbAvailable() && !SerialBusy() && !m_runner->Busy();
  if (m_btnRetry->isVisible() != store_down) m_btnRetry->setVisible(store_down);
  m_btnReprint->setEnabled(m_labelRecord.has_value() && !m_printingLabel && !m_runner->Busy());
  m_filePanel->Show(MakePanelTexts(path, info));
  m_labelVersionLabel->setText(m_strVersionLabel);
}

bool CCorvax_firmDlg::IsJobRunning() { return m_runner->IsJobRunning(); }

JobState CCorvax_firmDlg::State() const { return m_status->State(); }

// ---- selection ----

void CCorvax_firmDlg::OnSelectFirmware() {
  std::optional<std::string> path;
  if (m_env.choose_firmware) path = m_env.choose_firmware(this);
  if (path) LoadFirmware(*path);
  RefreshControls();
}

void CCorvax_firmDlg::LoadFirmware(const std::string& path) {
  m_status->Show(JobState::kReady);  // the last job's result belongs to the last selection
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
  if (!selected.accepted) {
    ShowMessage(kAppName, selected.message, MessageIcon::Error);
    return;
  }
  if (m_flags.factory_mode) CheckImageApproved(path, selected.info);
}

void CCorvax_firmDlg::CheckImageApproved(const std::string& path, const FirmwareInfo& info) {
  // Factory mode programs only approved images: the operator learns it at selection (Start asks
  // the store again). The store is asked on its own thread.
  auto refusal = std::make_shared<std::optional<std::string>>();
  RunOnSerialThread([this, info, refusal] { *refusal = ProductionImageRefusal(m_serial, info); },
                    [this, path, refusal] {
                      if (!*refusal || FirmwarePath() != path || m_runner->Busy()) return;
                      AppendLogLineNow(Q(**refusal));
                      m_status->Refused(Q(**refusal));
                    });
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
  if (m_flags.factory_mode) {
    RunOnSerialThread([this] { m_serial.OnSerialFromDatabase(); });
    return;
  }
  m_serial.OnSerialFromDatabase();
  RefreshControls();
}

void CCorvax_firmDlg::OnRetryStore() {
  if (!m_flags.factory_mode || m_runner->Busy() || SerialBusy()) return;
  m_status->Waiting();
  RunOnSerialThread([this] { (void)m_serial.RetryStore(); },
                    [this] {
                      const std::string problem = m_serial.StoreProblem();
                      if (!problem.empty()) {
                        m_status->Refused(Q(problem));
                      } else {
                        m_status->Show(JobState::kReady);
                        AppendLogLineNow(QStringLiteral("The serial keys database is open again"));
                      }
                    });
}

void CCorvax_firmDlg::OnPrintLabelAgain() {
  if (!m_labelRecord || m_printingLabel) return;
  m_printingLabel = true;
  // Up to the printer's time limit: never on the window's thread.
  auto said = std::make_shared<std::string>();
  RunOnSerialThread(
      [record = *m_labelRecord, dir = m_env.config_dir, said] { *said = PrintRecordLabel(dir, record); },
      [this, serial = m_labelRecord->serial.value_or(0), said] {
        m_printingLabel = false;
        AppendLogLineNow(*said == kLabelPrinted
                             ? QStringLiteral("Label printed again for serial number %1").arg(Q(FormatSerial(serial)))
                             : QStringLiteral("Label not printed: ") + Q(*said));
      });
}

void CCorvax_firmDlg::RunOnSerialThread(std::function<void()> work, std::function<void()> done) {
  ++m_serialPending;
  m_serialWorker->Post(std::move(work), [this, done = std::move(done)] {
    --m_serialPending;
    if (done) done();
    RefreshControls();
  });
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
  (void)m_serial.CheckManualSerial(m_serialGroup->Field()->text().toStdString());
  m_checkingSerial = false;
  RefreshControls();
}

// ---- upload job ----

void CCorvax_firmDlg::OnStartUpload() {
  // A job (with its follow-up) is still in progress: a second one must not start.
  if (m_runner->Busy()) return;
  if (m_serial.Mode() == SerialMode::Manual &&
      m_serial.CheckManualSerial(m_serialGroup->Field()->text().toStdString()) != 0) {
    return;
  }
  // The job's request is fixed now; its number is fixed on the serial worker (a drawn or typed
  // one claimed in the database) before anything goes to a logger. The window keeps answering.
  const JobRequest request = MakeRequest();
  SerialWorker* const worker = m_serialWorker.get();
  if (!m_runner->Start(request, m_serial,
                       [worker](const std::function<void()>& fn) { return worker->RunAndWait(fn); })) {
    RefreshControls();
    return;
  }
  m_status->Waiting();
  RefreshControls();
  // No button takes Enter during the job: the focus rests on the port selector.
  if (QWidget* focus = QApplication::focusWidget(); focus == nullptr || focus->window() == this) {
    m_comboPort->setFocus(Qt::OtherFocusReason);
  }
}

QString CCorvax_firmDlg::ShiftText() const { return m_shift->WindowText(); }

QString CCorvax_firmDlg::TodayText() const { return m_shift->TodayText(); }

void CCorvax_firmDlg::SignalResult(bool passed) {
  if (!m_sound) return;
  if (m_env.signal_result) {
    m_env.signal_result(passed);
    return;
  }
  // Once after a pass; three times, a moment apart, after a failure.
  QApplication::beep();
  if (passed) return;
  for (const int ms : {180, 360}) QTimer::singleShot(ms, this, [] { QApplication::beep(); });
}

void CCorvax_firmDlg::ShowRefused(const QString& problem) {
  const QString words = problem.isEmpty() ? QStringLiteral("the serial keys database gave no serial number") : problem;
  AppendLogLineNow(QStringLiteral("Not started: ") + words);
  m_status->Refused(words);
  RefreshControls();
  QWidget* next = m_btnRetry->isVisible() ? m_btnRetry : m_btnStart;
  if (next->isEnabled()) next->setFocus(Qt::OtherFocusReason);
}

void CCorvax_firmDlg::OpenMenuAtFocus() {
  QWidget* focus = QApplication::focusWidget();
  if (focus == m_log) {
    const QRect cursor = m_log->cursorRect();
    Q_EMIT m_log->customContextMenuRequested(cursor.bottomLeft());
    return;
  }
  QMenu menu(this);
  AddWindowMenuEntries(menu);
  const QWidget* at = focus != nullptr && focus->window() == this ? focus : this;
  menu.exec(at->mapToGlobal(QPoint(0, at->height() / 2)));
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

void CCorvax_firmDlg::ShowOutcome(const JobOutcome& outcome) {
  // The last numbered logger's label can be printed again.
  if (outcome.number == NumberFate::kRecorded && !outcome.label.empty()) m_labelRecord = outcome.record;
  RefreshControls();
  const bool passed = outcome.Succeeded();
  m_shift->AddResult(passed, outcome.serial.wanted ? std::optional(outcome.serial.number) : std::nullopt);
  SignalResult(passed);
  // The job's own reason beats its last log line.
  QString reason = Q(outcome.reason);
  if (outcome.number == NumberFate::kClaimKept) {
    // The logger may hold part of the image: its number is never handed out again.
    const QString kept =
        QStringLiteral("number %1 set aside for a supervisor").arg(Q(FormatSerial(outcome.serial.number)));
    AppendLogLineNow(kept);
    reason = reason.isEmpty() ? kept : reason + QStringLiteral("; ") + kept;
  }
  if (!outcome.Succeeded() && !reason.isEmpty()) m_status->NoteReason(reason);
  if (outcome.Succeeded()) {
    // A pass says only what is left to do, short enough for the band at any width: a label that
    // did not print (the log has its line "Label not printed: REASON").
    const bool label_failed = !outcome.label.empty() && outcome.label != kLabelPrinted;
    m_status->NoteReason(label_failed ? QStringLiteral("no label") : QString());
  }
  if (outcome.number == NumberFate::kNotRecorded && outcome.serial.wanted) {
    // The logger holds a number the database did not take: no success, whatever the upload did.
    m_status->NoteReason(QStringLiteral("Serial number %1 not recorded").arg(Q(FormatSerial(outcome.serial.number))));
  }
  m_status->Show(outcome.Succeeded() ? JobState::kSucceeded : JobState::kFailed);
  // Ready for the next logger: Enter or Space starts it.
  QWidget* next = m_btnStart->isEnabled() ? m_btnStart : m_btnSelect;
  next->setFocus(Qt::OtherFocusReason);
}

int CCorvax_firmDlg::DlgProgressCallback(int type, int position, std::string_view text, void* owner) {
  auto* dlg = static_cast<CCorvax_firmDlg*>(owner);
  if (dlg == nullptr) return 0;
  const JobRequest none;
  JobSession session(none, dlg->m_runner->Report());
  return JobProgressCallback(type, position, text, &session);
}

// ---- log ----

void CCorvax_firmDlg::AddLogLine(std::string_view text) {
  try {
    QString line = Q(text);
    m_ui.RunAndWait([this, line = std::move(line)] { AppendLogLineNow(line); });
  } catch (...) {
    // The log is best effort; a job must never fail because a line could not be shown.
  }
}

void CCorvax_firmDlg::AppendLogLineNow(const QString& text) {
  m_log->Append(text);
  if (m_runner->Busy() && !text.trimmed().isEmpty()) m_status->NoteReason(text);
}

void CCorvax_firmDlg::OnSaveLog() {
  std::optional<std::string> path;
  if (m_env.choose_log_file) path = m_env.choose_log_file(this);
  if (path) (void)SaveLog(Q(*path));
}

bool CCorvax_firmDlg::SaveLog(const QString& path) { return m_log->SaveTo(path); }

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
  // No push button takes Enter (Space presses the focused one); the log takes it as a new line.
  // Enter that arrives here starts the job or does nothing, and Escape does nothing: the window
  // closes only by Exit, the close box or the window manager, never by a key pressed by mistake.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter starts the job when a file is selected and no job runs; else nothing.
      event->accept();
      if (m_btnStart->isEnabled() && !m_runner->Busy()) OnStartUpload();
      return;
    case Qt::Key_Escape: event->accept(); return;
    default: QDialog::keyPressEvent(event);
  }
}

void CCorvax_firmDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // A new desktop palette (a dark theme switched on) gives the serial field its colours again.
  if (event->type() == QEvent::PaletteChange && m_serialGroup != nullptr) m_serialGroup->RefreshLook();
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

void CCorvax_firmDlg::OnSysCommand(unsigned id) {
  if ((id & 0xFFF0U) == kIdmAboutBox) {
    CAboutDlg about(this);
    about.m_strVersionLabel = m_strVersionLabel;
    about.exec();
  }
}

}  // namespace corvax
