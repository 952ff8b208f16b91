/*
 * Shows a gang upload as a table with one row per port or bridge, holding its state, a progress
 * bar, the serial number and the result, and drives every lane from a single runner thread.
 * StartRows resets the chosen rows, records in m_laneRows which row each lane number maps to, and
 * starts the runner. The runner checks the image in factory mode, prepares and claims each lane's
 * number, then runs the lanes with m_hooks. GangLaneReport and the hooks hand each lane's log,
 * progress, start and finish to its row through m_ui.RunAndWait. When the runner body ends it
 * queues OnGangFinished, which joins the thread; until then IsRunning stays true and blocks
 * closing and restarting.
 */
#include "ui/gang_dlg.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/message.hpp"
#include "job/production_guard.hpp"
#include "link/usb_port.hpp"
#include "record/upload_record.hpp"
#include "ui/job_status.hpp"
#include "ui/widget_text.hpp"

namespace corvax {

// One lane's report: its log, progress and start go into the lane's row.
class GangLaneReport final : public JobReport {
 public:
  // row is the lane's table row, found through RowOfLane when make_report builds this report.
  GangLaneReport(CGangDlg& dlg, int row) : dlg_(dlg), row_(row) {}

  // The text is converted first; the lane then blocks in RunAndWait until OnLaneLog has put the
  // line into its row on the view's thread. Any exception from either step is swallowed here.
  void Log(std::string_view text) override {
    try {
      QString line = Q(text);
      dlg_.m_ui.RunAndWait([this, line = std::move(line)] { dlg_.OnLaneLog(row_, line); });
    } catch (...) {
      // The log is best effort; a lane must never fail because a line could not be shown.
    }
  }
  // The lane's bar is found by row in m_bars; ShowOnBar resets its range to the job's total and
  // its value to the amount done.
  void Progress(const JobProgress& progress) override {
    dlg_.m_ui.RunAndWait([this, progress] { ShowOnBar(*dlg_.m_bars[static_cast<std::size_t>(row_)], progress); });
  }
  void Phase(JobPhase phase) override {
    // Only kStarted changes the row, to "uploading"; every other phase is ignored here.
    if (phase == JobPhase::kStarted) dlg_.m_ui.RunAndWait([this] { dlg_.OnLaneStarted(row_); });
  }

 private:
  CGangDlg& dlg_;
  int row_;
};

// One table row is made per entry of m_setup.ports. The per-row vectors m_bars, m_passed and
// m_written are indexed by the same row number.
CGangDlg::CGangDlg(GangSetup setup, QWidget* parent) : QDialog(parent), m_setup(std::move(setup)) {
  setObjectName(QStringLiteral("gang"));
  setWindowTitle(QStringLiteral("Gang upload - %1").arg(Q(m_setup.path)));
  setSizeGripEnabled(true);

  // kColumns is the last enumerator, so it equals the number of real columns (five).
  m_table = new QTableWidget(static_cast<int>(m_setup.ports.size()), kColumns, this);
  m_table->setObjectName(QStringLiteral("gangTable"));
  m_table->setHorizontalHeaderLabels({m_setup.is_cx3 ? QStringLiteral("Bridge") : QStringLiteral("Port"),
                                      QStringLiteral("State"), QStringLiteral("Progress"), QStringLiteral("Serial"),
                                      QStringLiteral("Result")});
  m_table->verticalHeader()->setVisible(true);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->setSelectionMode(QAbstractItemView::NoSelection);
  m_table->setWordWrap(false);
  m_table->setFocusPolicy(Qt::NoFocus);  // nothing to select: the buttons keep the keyboard
  QHeaderView* header = m_table->horizontalHeader();
  header->setSectionResizeMode(kColPort, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kColState, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kColProgress, QHeaderView::Interactive);
  header->setSectionResizeMode(kColSerial, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kColResult, QHeaderView::Stretch);
  const QFontMetrics fm(font());
  // The progress column starts as wide as thirteen '0' characters in the dialog's font;
  // Interactive lets the user resize it afterwards.
  m_table->setColumnWidth(kColProgress, fm.horizontalAdvance(QStringLiteral("0000000000000")));
  // No row has passed or written a number yet; RefreshButtons counts m_passed to choose the start
  // button's text.
  m_passed.assign(m_setup.ports.size(), false);
  m_written.assign(m_setup.ports.size(), QString());
  for (int row = 0; row < m_table->rowCount(); ++row) {
    // A bridge by its device path and, where known, its USB serial number (it stays with the
    // bridge when the device path changes).
    const std::string& port = m_setup.ports[static_cast<std::size_t>(row)];
    QString name = Q(port);
    if (m_setup.is_cx3) {
      // The bridge_serial hook, when set, replaces the system lookup. An empty serial leaves the
      // name as the bare path; for example, path "p" with serial "A1" gives "p (USB A1)".
      const std::string serial = m_setup.bridge_serial ? m_setup.bridge_serial(port) : UsbBridgeSerial(port);
      if (!serial.empty()) name += QStringLiteral(" (USB %1)").arg(Q(serial));
    }
    SetCell(row, kColPort, name);
    SetCell(row, kColState, QStringLiteral("waiting"));
    SetCell(row, kColSerial, QString());
    SetCell(row, kColResult, QString());
    // The table owns each bar as its cell widget; m_bars keeps a pointer by row for ShowOnBar and
    // CellText.
    auto* bar = new QProgressBar(m_table);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(true);
    m_table->setCellWidget(row, kColProgress, bar);
    m_bars.push_back(bar);
  }

  m_summary = new QLabel(this);
  m_summary->setObjectName(QStringLiteral("gangSummary"));
  m_summary->setText(QStringLiteral("%1 lanes").arg(m_table->rowCount()));
  m_btnStart = new QPushButton(QStringLiteral("Start &All"), this);
  m_btnStart->setObjectName(QStringLiteral("gangStart"));
  m_btnClose = new QPushButton(QStringLiteral("&Close"), this);
  m_btnClose->setObjectName(QStringLiteral("gangClose"));
  // Enter starts nothing here: a lane is started by a deliberate press of the button.
  m_btnStart->setAutoDefault(false);
  m_btnClose->setAutoDefault(false);
  m_table->setContextMenuPolicy(Qt::CustomContextMenu);
  // rowAt gives -1 below the last row. The menu appears only on a passed row while no run is in
  // progress, so failed rows go through the start button instead.
  connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    const int row = m_table->rowAt(pos.y());
    if (row < 0 || !Passed(row) || IsRunning()) return;
    QMenu menu(this);
    QAction* again = menu.addAction(QStringLiteral("&Program lane %1 again...").arg(row + 1));
    // The result of OnProgramAgain is dropped: it asks for confirmation itself and repeats the
    // same checks.
    connect(again, &QAction::triggered, this, [this, row] { (void)OnProgramAgain(row); });
    menu.exec(m_table->viewport()->mapToGlobal(pos));
  });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_summary, 1);
  buttons->addWidget(m_btnStart);
  buttons->addWidget(m_btnClose);
  auto* root = new QVBoxLayout(this);
  root->addWidget(m_table, 1);
  root->addLayout(buttons);

  connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStartAll(); });
  connect(m_btnClose, &QPushButton::clicked, this, [this] { close(); });

  // Wide enough for a device path, the state, the bar, a number and a reason.
  const int rows_height = m_table->horizontalHeader()->sizeHint().height() +
                          std::max(1, m_table->rowCount()) * m_table->verticalHeader()->defaultSectionSize();
  // Width is the larger of 110 average characters and the layout's hint. Height is the header,
  // plus at least one row height, plus six line spacings for the summary and buttons; for example,
  // a 25-pixel header and 4 rows of 30 pixels give 145 pixels plus six lines.
  resize(std::max(fm.averageCharWidth() * 110, sizeHint().width()), rows_height + fm.lineSpacing() * 6);

  // Each lane gets a report bound to its row. RowOfLane reads m_laneRows at lane.number - 1, so
  // StartRows must fill m_laneRows before any lane runs.
  m_hooks.make_report = [this](GangLane& lane) -> std::unique_ptr<JobReport> {
    return std::make_unique<GangLaneReport>(*this, RowOfLane(lane));
  };
  // The devices are copied into the lambda, so every call returns the same set; with no devices
  // set the hook stays empty.
  if (m_setup.devices) m_hooks.devices = [devices = *m_setup.devices] { return devices; };
  m_hooks.finished = [this](GangLane& lane) {
    const int row = RowOfLane(lane);
    // This hook runs on the lane's thread and holds it in RunAndWait while OnLaneFinished reads
    // the lane, which is captured by reference.
    m_ui.RunAndWait([this, row, &lane] { OnLaneFinished(row, lane); });
  };
  // With nothing passed and nothing running, this shows "Start &All" enabled (for at least one
  // row) and Close enabled.
  RefreshButtons();
}

CGangDlg::~CGangDlg() {
  // Lanes still running reach the view only through m_ui; release them, then wait for their end.
  m_ui.Abort();
  // Joining here waits for RunGang to return. It does not depend on OnGangFinished, which is
  // queued to this object.
  if (m_runner.joinable()) m_runner.join();
}

int CGangDlg::Rows() const { return m_table->rowCount(); }

// The progress column reports the bar as a percentage; for example, range 0..200 with value 50
// gives "25", and an empty range gives "-1".
QString CGangDlg::CellText(int row, Column column) const {
  if (column == kColProgress) {
    const QProgressBar* bar = m_bars.at(static_cast<std::size_t>(row));
    return QString::number(ProgressPercent(bar->minimum(), bar->maximum(), bar->value()));
  }
  const QTableWidgetItem* item = m_table->item(row, column);
  return item != nullptr ? item->text() : QString();
}

// Items are created on first use. The tooltip repeats the text, so a cell cut short by its column
// can still be read in full.
void CGangDlg::SetCell(int row, Column column, const QString& text) {
  QTableWidgetItem* item = m_table->item(row, column);
  if (item == nullptr) {
    item = new QTableWidgetItem;
    m_table->setItem(row, column, item);
  }
  item->setText(text);
  item->setToolTip(text);
}

// Only rows that have not passed are started. When every row has passed, rows is empty and
// StartRows does nothing.
void CGangDlg::OnStartAll() {
  std::vector<int> rows;
  for (int row = 0; row < Rows(); ++row) {
    if (!Passed(row)) rows.push_back(row);
  }
  StartRows(rows);
}

// The same guards as the context menu apply, because callers such as tests may call this directly.
// The question names the lane as row + 1, its port cell, and the written number or "none".
bool CGangDlg::OnProgramAgain(int row) {
  if (IsRunning() || row < 0 || row >= Rows() || !Passed(row)) return false;
  const QString question = QStringLiteral("Lane %1 (%2) passed: its logger holds serial number %3.\nProgram it again?")
                               .arg(row + 1)
                               .arg(CellText(row, kColPort), m_written[static_cast<std::size_t>(row)].isEmpty()
                                                                 ? QStringLiteral("none")
                                                                 : m_written[static_cast<std::size_t>(row)]);
  // The confirm hook replaces the message box when set; only Yes counts as consent.
  const bool yes = m_setup.confirm ? m_setup.confirm(question)
                                   : QMessageBox::question(this, Q(kAppName), question) == QMessageBox::Yes;
  if (!yes) return false;
  StartRows({row});
  // False also covers a start that StartRows refused (serial mode) or that got no thread.
  return IsRunning();
}

void CGangDlg::StartRows(const std::vector<int>& rows) {
  if (IsRunning() || rows.empty()) return;
  // A gang run only goes ahead in the serial modes GangAllowsSerialMode accepts. Otherwise the
  // operator gets an error built from kTextGangOneNumber with its first letter capitalised, and
  // nothing is reset.
  if (!GangAllowsSerialMode(m_setup.mode)) {
    std::string text(kTextGangOneNumber);
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    ShowMessage(kAppName, text + ": choose \"From database\" or \"Don't use\"", MessageIcon::Error);
    return;
  }
  // Lane k of this run maps to rows[k - 1]; for example, rows {1, 3} make lane 1 row 1 and lane 2
  // row 3.
  m_laneRows = rows;
  for (const int row : rows) {
    const auto r = static_cast<std::size_t>(row);
    m_passed[r] = false;
    m_written[r].clear();
    m_bars[r]->setRange(0, 100);
    m_bars[r]->setValue(0);
    SetCell(row, kColState, QStringLiteral("waiting"));
    SetCell(row, kColSerial, QStringLiteral("-"));
    SetCell(row, kColResult, QString());
    // Clears the colors the previous run's OnLaneFinished set on the state cell.
    m_table->item(row, kColState)->setData(Qt::BackgroundRole, QVariant());
    m_table->item(row, kColState)->setData(Qt::ForegroundRole, QVariant());
  }
  // In factory mode the waiting-for-database text stays until RunGang, after claiming, replaces it
  // with the lane count.
  m_summary->setText(m_setup.factory_mode ? Q(kStrWaitingForDatabase)
                                          : QStringLiteral("Uploading to %1 loggers...").arg(rows.size()));
  std::vector<std::string> ports;
  for (const int row : rows) ports.push_back(m_setup.ports[static_cast<std::size_t>(row)]);
  try {
    // The lanes' store work (each lane opens its own store and draws) runs there too: a slow or
    // locked store never stops this view.
    m_runner = std::thread([this, ports = std::move(ports)] {
      RunGang(ports);
      QMetaObject::invokeMethod(
          this, [this] { OnGangFinished(); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    m_summary->setText(QStringLiteral("Not started: no thread for the lanes"));
  }
  // While running, this disables both buttons, so Close, Escape and a second start are all
  // refused.
  RefreshButtons();
}

void CGangDlg::RunGang(const std::vector<std::string>& ports) {
  // Messages of the store's work are shown by the view's thread; the work waits for them.
  ScopedThreadMessageRoute route([this](std::string_view caption, std::string_view text, MessageIcon icon) {
    const std::string c(caption);
    const std::string t(text);
    (void)m_ui.RunAndWait([&] { ShowMessage(c, t, icon); });
  });
  // This records why no lane ran and marks every row of this start. OnGangFinished shows the
  // recorded reason in place of the success count.
  const auto not_started = [this](const QString& why) {
    (void)m_ui.RunAndWait([this, why] {
      m_notStarted = why;
      for (const int row : m_laneRows) SetCell(row, kColState, QStringLiteral("not started"));
    });
  };
  // Factory mode programs only approved images; asked at every start, before any lane's port.
  if (m_setup.factory_mode) {
    // The refusal is asked before any lane is prepared, so m_lanes stays empty and no number is
    // drawn. ShowMessage here goes through the route set up above.
    if (const std::optional<std::string> refusal = ProductionImageRefusal(m_setup.config_dir, m_setup.info)) {
      not_started(QStringLiteral("Not started: image not approved for production"));
      ShowMessage(kAppName, *refusal, MessageIcon::Error);
      return;
    }
  }
  // Each lane its own source: in factory mode its own connection and draw, one after the other.
  const bool from_database = m_setup.factory_mode && m_setup.mode == SerialMode::Database;
  // The callback returns 1 for a lane whose source ended in Manual mode, meaning the database gave
  // it no number. A nonzero result drops every lane and runs none.
  const int refused = PrepareGang(
      ports, m_setup.config_dir,
      [from_database](SerialSource& serial) {
        serial.StartUp(from_database);
        if (!from_database) serial.OnSerialNone();
        // A database that failed leaves Manual with no number: no lane.
        return serial.Mode() == SerialMode::Manual ? 1 : 0;
      },
      m_lanes);
  if (refused != 0) {
    m_lanes.clear();
    not_started(QStringLiteral("Not started: no serial number from the database"));
    return;
  }
  JobRequest request;
  request.path = m_setup.path;
  request.info = m_setup.info;
  request.is_cx3 = m_setup.is_cx3;
  request.allow_downgrade = m_setup.allow_downgrade;
  // After claiming, a lane without a request got no number; the rows below show it as not started
  // and failed.
  ClaimGang(m_lanes, request);
  (void)m_ui.RunAndWait([this] {
    for (const auto& lane : m_lanes) {
      const int row = RowOfLane(*lane);
      if (!lane->request) SetCell(row, kColState, QStringLiteral("not started"));
      // The serial cell shows a number only for lanes that want one; the others keep "-".
      if (lane->request && lane->request->serial.wanted) {
        SetCell(row, kColSerial, Q(FormatSerial(lane->request->serial.number)));
      }
      if (!lane->request) SetCell(row, kColResult, QStringLiteral("failed: its number could not be claimed"));
    }
    m_summary->setText(QStringLiteral("Uploading to %1 loggers...").arg(m_lanes.size()));
  });
  // m_failed is atomic because it is written on this thread and read in OnGangFinished after the
  // join.
  m_failed = RunGangLanes(m_lanes, m_hooks);
}

void CGangDlg::OnLaneStarted(int row) { SetCell(row, kColState, QStringLiteral("uploading")); }

void CGangDlg::OnLaneLog(int row, const QString& text) {
  // Blank lines are skipped, so the result cell keeps the last non-blank line. The window log
  // names the lane, for example "lane 2 (p): text".
  if (text.trimmed().isEmpty()) return;
  SetCell(row, kColResult, text);
  if (m_setup.log)
    m_setup.log(
        QStringLiteral("lane %1 (%2): %3").arg(row + 1).arg(Q(m_setup.ports[static_cast<std::size_t>(row)]), text));
}

void CGangDlg::OnLaneFinished(int row, const GangLane& lane) {
  // A lane with no outcome counts as a failed upload (result 1) with an empty record and no number
  // fate.
  const bool ok = !lane.Failed();
  const UploadRecord record = lane.outcome ? lane.outcome->record : UploadRecord{};
  const int upload = lane.outcome ? lane.outcome->result : 1;
  const NumberFate fate = lane.outcome ? lane.outcome->number : NumberFate::kNone;
  SetCell(row, kColState, ok ? QStringLiteral("succeeded") : QStringLiteral("failed"));
  m_passed[static_cast<std::size_t>(row)] = ok;
  if (record.serial) {
    const QString number = Q(FormatSerial(*record.serial));
    // A released number went into no logger: it is not shown as a written one.
    SetCell(row, kColSerial, fate == NumberFate::kReleased ? QStringLiteral("- (%1 released)").arg(number) : number);
    // Only a passed lane records its number, and OnProgramAgain quotes that number.
    if (ok) m_written[static_cast<std::size_t>(row)] = number;
  }
  QString result = upload == 0 ? QStringLiteral("success") : QStringLiteral("failed");
  if (upload != 0) {
    // The outcome's reason is preferred; otherwise the record's last line explains the failure.
    const std::string& why = lane.outcome && !lane.outcome->reason.empty() ? lane.outcome->reason : record.last_line;
    if (!why.empty()) result += QStringLiteral(": ") + Q(why);
  }
  // The upload itself succeeded but the lane still failed, so the number was not recorded; this
  // text replaces "success".
  if (upload == 0 && !ok) result = QStringLiteral("failed: its number could not be recorded");
  if (fate == NumberFate::kClaimKept && record.serial) {
    result += QStringLiteral("; number %1 set aside for a supervisor").arg(Q(FormatSerial(*record.serial)));
  }
  SetCell(row, kColResult, result);
  // The state cell takes the success or failure colors from ColorsFor, the same ones the main
  // window uses for those states.
  if (const std::optional<JobStatusColors> colors = ColorsFor(ok ? JobState::kSucceeded : JobState::kFailed)) {
    m_table->item(row, kColState)->setBackground(colors->background);
    m_table->item(row, kColState)->setForeground(colors->text);
  }
}

void CGangDlg::OnGangFinished() {
  // This runs after the runner body has returned, so the join only reaps the thread. After the
  // join, IsRunning turns false.
  if (m_runner.joinable()) m_runner.join();
  const int lanes = static_cast<int>(m_lanes.size());
  const int failed = m_failed.load();
  // A not-started reason wins and is cleared here so the next run's summary shows counts. For
  // example, 3 lanes with 1 failure read "2 of 3 succeeded, 1 failed".
  if (!m_notStarted.isEmpty()) {
    m_summary->setText(m_notStarted);
    m_notStarted.clear();
  } else {
    m_summary->setText(QStringLiteral("%1 of %2 succeeded, %3 failed").arg(lanes - failed).arg(lanes).arg(failed));
  }
  // The results stay in the rows; the lanes' links and sources are done.
  m_lanes.clear();
  RefreshButtons();
}

void CGangDlg::RefreshButtons() {
  const bool running = IsRunning();
  // Start stays enabled while some row has not passed; for example, with 4 rows all passed it is
  // disabled until a lane is started again through the context menu.
  const auto passed = static_cast<int>(std::count(m_passed.begin(), m_passed.end(), true));
  // After a run with passed lanes the button starts only the others, and says so.
  m_btnStart->setText(passed > 0 ? QStringLiteral("Retry &failed") : QStringLiteral("Start &All"));
  m_btnStart->setEnabled(!running && passed < Rows());
  m_btnClose->setEnabled(!running);
}

void CGangDlg::closeEvent(QCloseEvent* event) {
  // Closing is ignored while lanes run, because the lanes still write into this view.
  if (IsRunning()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void CGangDlg::reject() {
  if (IsRunning()) return;  // Escape and the close box wait for every lane
  QDialog::reject();
}

}  // namespace corvax
