#include "ui/gang_dlg.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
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
#include "record/upload_record.hpp"
#include "ui/job_status.hpp"
#include "ui/widget_text.hpp"

namespace corvax {

// One lane's report: its log, progress and start go into the lane's row.
class GangLaneReport final : public JobReport {
 public:
  GangLaneReport(CGangDlg& dlg, int row) : dlg_(dlg), row_(row) {}

  void Log(std::string_view text) override {
    try {
      QString line = Q(text);
      dlg_.m_ui.RunAndWait([this, line = std::move(line)] { dlg_.OnLaneLog(row_, line); });
    } catch (...) {
      // The log is best effort; a lane must never fail because a line could not be shown.
    }
  }
  void Progress(const JobProgress& progress) override {
    dlg_.m_ui.RunAndWait([this, progress] { ShowOnBar(*dlg_.m_bars[static_cast<std::size_t>(row_)], progress); });
  }
  void Phase(JobPhase phase) override {
    if (phase == JobPhase::kStarted) dlg_.m_ui.RunAndWait([this] { dlg_.OnLaneStarted(row_); });
  }

 private:
  CGangDlg& dlg_;
  int row_;
};

CGangDlg::CGangDlg(GangSetup setup, QWidget* parent) : QDialog(parent), m_setup(std::move(setup)) {
  setObjectName(QStringLiteral("gang"));
  setWindowTitle(QStringLiteral("Gang upload - %1").arg(Q(m_setup.path)));
  setSizeGripEnabled(true);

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
  m_table->setColumnWidth(kColProgress, fm.horizontalAdvance(QStringLiteral("0000000000000")));
  for (int row = 0; row < m_table->rowCount(); ++row) {
    SetCell(row, kColPort, Q(m_setup.ports[static_cast<std::size_t>(row)]));
    SetCell(row, kColState, QStringLiteral("waiting"));
    SetCell(row, kColSerial, QString());
    SetCell(row, kColResult, QString());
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
  m_btnStart->setDefault(true);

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
  resize(std::max(fm.averageCharWidth() * 110, sizeHint().width()), rows_height + fm.lineSpacing() * 6);

  m_hooks.make_report = [this](GangLane& lane) -> std::unique_ptr<JobReport> {
    return std::make_unique<GangLaneReport>(*this, lane.number - 1);
  };
  if (m_setup.devices) m_hooks.devices = [devices = *m_setup.devices] { return devices; };
  m_hooks.finished = [this](GangLane& lane) {
    const int row = lane.number - 1;
    m_ui.RunAndWait([this, row, &lane] { OnLaneFinished(row, lane); });
  };
  RefreshButtons();
}

CGangDlg::~CGangDlg() {
  // Lanes still running reach the view only through m_ui; release them, then wait for their end.
  m_ui.Abort();
  if (m_runner.joinable()) m_runner.join();
}

int CGangDlg::Rows() const { return m_table->rowCount(); }

QString CGangDlg::CellText(int row, Column column) const {
  if (column == kColProgress) {
    const QProgressBar* bar = m_bars.at(static_cast<std::size_t>(row));
    return QString::number(ProgressPercent(bar->minimum(), bar->maximum(), bar->value()));
  }
  const QTableWidgetItem* item = m_table->item(row, column);
  return item != nullptr ? item->text() : QString();
}

void CGangDlg::SetCell(int row, Column column, const QString& text) {
  QTableWidgetItem* item = m_table->item(row, column);
  if (item == nullptr) {
    item = new QTableWidgetItem;
    m_table->setItem(row, column, item);
  }
  item->setText(text);
  item->setToolTip(text);
}

void CGangDlg::OnStartAll() {
  if (IsRunning() || m_setup.ports.empty()) return;
  if (!GangAllowsSerialMode(m_setup.mode)) {
    std::string text(kTextGangOneNumber);
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    ShowMessage(kAppName, text + ": choose \"From database\" or \"Don't use\"", MessageIcon::Error);
    return;
  }
  // Each lane its own source: in factory mode its own connection and draw, one after the other.
  const bool from_database = m_setup.factory_mode && m_setup.mode == SerialMode::Database;
  const int refused = PrepareGang(
      m_setup.ports, m_setup.config_dir,
      [from_database](SerialSource& serial) {
        serial.StartUp(from_database);
        if (!from_database) serial.OnSerialNone();
        // A database that failed leaves Manual with no number: no lane.
        return serial.Mode() == SerialMode::Manual ? 1 : 0;
      },
      m_lanes);
  if (refused != 0) {
    m_lanes.clear();
    m_summary->setText(QStringLiteral("Not started: no serial number from the database"));
    return;
  }
  JobRequest request;
  request.path = m_setup.path;
  request.info = m_setup.info;
  request.is_cx3 = m_setup.is_cx3;
  request.allow_downgrade = m_setup.allow_downgrade;
  ClaimGang(m_lanes, request);

  for (std::size_t i = 0; i < m_lanes.size(); ++i) {
    const int row = static_cast<int>(i);
    const GangLane& lane = *m_lanes[i];
    m_bars[i]->setRange(0, 100);
    m_bars[i]->setValue(0);
    SetCell(row, kColState, lane.request ? QStringLiteral("waiting") : QStringLiteral("not started"));
    SetCell(row, kColSerial,
            lane.request && lane.request->serial.wanted ? Q(FormatSerial(lane.request->serial.number))
                                                        : QStringLiteral("-"));
    SetCell(row, kColResult, lane.request ? QString() : QStringLiteral("failed: its number could not be claimed"));
    m_table->item(row, kColState)->setData(Qt::BackgroundRole, QVariant());
    m_table->item(row, kColState)->setData(Qt::ForegroundRole, QVariant());
  }
  m_summary->setText(QStringLiteral("Uploading to %1 loggers...").arg(m_lanes.size()));
  try {
    m_runner = std::thread([this] {
      m_failed = RunGangLanes(m_lanes, m_hooks);
      QMetaObject::invokeMethod(
          this, [this] { OnGangFinished(); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    for (const auto& lane : m_lanes) {
      if (lane->request) AbandonJob(*lane->request, *lane->serial);
    }
    m_summary->setText(QStringLiteral("Not started: no thread for the lanes"));
  }
  RefreshButtons();
}

void CGangDlg::OnLaneStarted(int row) { SetCell(row, kColState, QStringLiteral("uploading")); }

void CGangDlg::OnLaneLog(int row, const QString& text) {
  if (text.trimmed().isEmpty()) return;
  SetCell(row, kColResult, text);
  if (m_setup.log)
    m_setup.log(
        QStringLiteral("lane %1 (%2): %3").arg(row + 1).arg(Q(m_setup.ports[static_cast<std::size_t>(row)]), text));
}

void CGangDlg::OnLaneFinished(int row, const GangLane& lane) {
  const bool ok = !lane.Failed();
  const UploadRecord record = lane.outcome ? lane.outcome->record : UploadRecord{};
  const int upload = lane.outcome ? lane.outcome->result : 1;
  SetCell(row, kColState, ok ? QStringLiteral("succeeded") : QStringLiteral("failed"));
  if (record.serial) SetCell(row, kColSerial, Q(FormatSerial(*record.serial)));
  QString result = upload == 0 ? QStringLiteral("success") : QStringLiteral("failed");
  if (upload != 0 && !record.last_line.empty()) result += QStringLiteral(": ") + Q(record.last_line);
  if (upload == 0 && !ok) result = QStringLiteral("failed: its number could not be recorded");
  SetCell(row, kColResult, result);
  if (const std::optional<JobStatusColors> colors = ColorsFor(ok ? JobState::kSucceeded : JobState::kFailed)) {
    m_table->item(row, kColState)->setBackground(colors->background);
    m_table->item(row, kColState)->setForeground(colors->text);
  }
}

void CGangDlg::OnGangFinished() {
  if (m_runner.joinable()) m_runner.join();
  const int lanes = static_cast<int>(m_lanes.size());
  const int failed = m_failed.load();
  m_summary->setText(QStringLiteral("%1 of %2 succeeded, %3 failed").arg(lanes - failed).arg(lanes).arg(failed));
  // The results stay in the rows; the lanes' links and sources are done.
  m_lanes.clear();
  RefreshButtons();
}

void CGangDlg::RefreshButtons() {
  const bool running = IsRunning();
  m_btnStart->setEnabled(!running && !m_setup.ports.empty());
  m_btnClose->setEnabled(!running);
}

void CGangDlg::closeEvent(QCloseEvent* event) {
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
