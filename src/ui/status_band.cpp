#include "ui/status_band.hpp"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTime>
#include <algorithm>
#include <climits>
#include <string_view>

#include "ui/resource_ids.hpp"
#include "ui/strings.hpp"
#include "ui/widget_text.hpp"

namespace corvax {
namespace {

// Font of the state text: twice the window's, bold, to be read from a few metres.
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

// A label that draws a text longer than its room cut at the end with "…"; text() stays whole.
class EndElidedLabel final : public QLabel {
 public:
  explicit EndElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), option.palette, isEnabled(), shown,
                          foregroundRole());
  }
};

}  // namespace

StatusBand::StatusBand(const QFont& font, QWidget* parent) : QStatusBar(parent) {
  setObjectName(IdName(kIdStatusBar));
  setSizeGripEnabled(true);
  bar_ = new QProgressBar(this);
  bar_->setObjectName(IdName(kIdcProgress));
  bar_->setTextVisible(false);
  bar_->setRange(0, 100);
  bar_->setValue(0);

  title_ = MakeValue(kIdsReady, this);
  title_->setFont(StatusFont(font));
  detail_ = new EndElidedLabel(this);
  detail_->setObjectName(QStringLiteral("statusDetail"));
  {
    QFont f = font;
    f.setBold(true);
    if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * 1.3);
    detail_->setFont(f);
  }
  title_->setContentsMargins(6, 2, 12, 2);
  {
    // As wide as its widest state from the start: the window does not grow with the first result.
    const QFontMetrics fm(title_->font());
    int widest = 0;
    for (const std::string_view text :
         {kStrReady, kStrUploading, kStrUploadSucceeded, kStrUploadFailed, kStrNotStarted})
      widest = std::max(widest, fm.horizontalAdvance(Q(text)));
    title_->setMinimumWidth(widest + 18);
  }
  detail_->setContentsMargins(0, 2, 12, 2);
  // A long reason must not widen the window: the detail takes its share and no more (the whole
  // text is its tool tip and in the log).
  detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  detail_->setMinimumWidth(  // the serial number written always fits
      QFontMetrics(detail_->font()).horizontalAdvance(QStringLiteral("Serial number DDDDDDDD written")) + 16);
  time_ = MakeStatic(QString(), this);
  time_->setObjectName(QStringLiteral("statusTime"));
  time_->setContentsMargins(0, 2, 8, 2);
  // Reserves the room of a time from the start: the band does not grow with the first result.
  time_->setMinimumWidth(QFontMetrics(time_->font()).horizontalAdvance(QStringLiteral("00:00:00")) + 8);
  retry_ = new QPushButton(QStringLiteral("&Retry"), this);
  retry_->setObjectName(QStringLiteral("retryStore"));
  retry_->setAutoDefault(false);
  retry_->setToolTip(QStringLiteral("Open the serial keys database again and draw a number"));
  retry_->hide();
  addWidget(title_);
  addWidget(detail_, 3);
  addWidget(time_);
  addWidget(retry_);
  addWidget(bar_, 2);
  Update();
}

void StatusBand::Waiting() {
  written_.reset();
  reason_.clear();
  bar_->setRange(0, 100);
  bar_->setValue(0);
  Show(JobState::kWaiting);
}

void StatusBand::Begin(std::optional<std::uint32_t> written) {
  written_ = written;
  reason_.clear();
  bar_->setValue(bar_->minimum());
  Show(JobState::kUploading);
}

void StatusBand::Refused(const QString& problem) {
  written_.reset();
  reason_ = problem;
  Show(JobState::kRefused);
}

QString StatusBand::ResultTime() const { return time_->text(); }

void StatusBand::NoteReason(const QString& line) { reason_ = line; }

void StatusBand::ShowProgress(const JobProgress& progress) {
  ShowOnBar(*bar_, progress);
  if (state_ == JobState::kUploading) Update();
}

void StatusBand::Show(JobState state) {
  state_ = state;
  const bool result = state == JobState::kSucceeded || state == JobState::kFailed || state == JobState::kRefused;
  time_->setText(result ? QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) : QString());
  Update();
}

void StatusBand::Update() {
  const JobStatusText text =
      MakeJobStatusText(state_, ProgressPercent(bar_->minimum(), bar_->maximum(), bar_->value()), written_, reason_);
  title_->setText(text.title);
  detail_->setText(text.detail);
  detail_->setToolTip(text.detail);
  if (const std::optional<JobStatusColors> colors = ColorsFor(state_)) {
    setStyleSheet(QStringLiteral("QStatusBar { background: %1; } QStatusBar QLabel { color: %2; } "
                                 "QStatusBar::item { border: none; }")
                      .arg(colors->background.name(), colors->text.name()));
  } else {
    setStyleSheet(QString());
  }
  // The bar keeps where the job stopped; after a failure it is red, after success green.
  if (state_ == JobState::kFailed || state_ == JobState::kRefused || state_ == JobState::kSucceeded) {
    const QColor chunk = state_ == JobState::kSucceeded ? QColor(0x2e, 0x9d, 0x4a) : QColor(0xe5, 0x39, 0x35);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: #ffffff; border: 1px solid #ffffff; } "
                                       "QProgressBar::chunk { background: %1; }")
                            .arg(chunk.name()));
  } else {
    bar_->setStyleSheet(QString());
  }
}

}  // namespace corvax
