/*
 * Keeps two passed/failed counts, one since the window opened and one for today, plus the last
 * serial number written, and rewrites the three form labels after every change. Today's count is
 * filled in by AddEarlier from CountToday's reading of the journal. From then on AddResult adds
 * each job to both counts.
 */
#include "ui/shift_view.hpp"

#include <QFormLayout>
#include <QLabel>
#include <chrono>
#include <ctime>

#include "record/upload_record.hpp"
#include "ui/widget_text.hpp"

namespace corvax {
namespace {

QString CountsText(const ShiftView::Counts& counts) {
  return QStringLiteral("%1 passed, %2 failed").arg(counts.passed).arg(counts.failed);
}

QLabel* AddRow(QFormLayout& form, QWidget* parent, const QString& caption, const QString& name) {
  QLabel* value = MakeStatic(QString(), parent);
  value->setObjectName(name);
  form.addRow(MakeStatic(caption, parent), value);
  return value;
}

}  // namespace

ShiftView::ShiftView(QFormLayout& form, QWidget* parent)
    : window_label_(AddRow(form, parent, QStringLiteral("This window"), QStringLiteral("shiftCounts"))),
      today_label_(AddRow(form, parent, QStringLiteral("Today"), QStringLiteral("todayCounts"))),
      last_written_label_(AddRow(form, parent, QStringLiteral("Last written"), QStringLiteral("lastWritten"))) {
  Show();
}

ShiftView::Counts ShiftView::CountToday(const std::string& journal) {
  Counts today;
  // An empty path counts nothing and never reads a journal.
  if (journal.empty()) return today;
  const std::time_t now = std::time(nullptr);
  std::tm local_now{};
  // localtime_r fills a caller's struct instead of shared static storage, which matters because
  // CountToday runs off the window's thread.
  localtime_r(&now, &local_now);
  std::size_t unreadable = 0;
  std::string error;
  (void)ForEachJournalRecord(
      journal,
      [&](UploadRecord&& record) {
        if (!record.serial_not_recorded.empty()) return true;  // the same job's second line
        const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
        std::tm local{};
        localtime_r(&t, &local);
        // The same local year and day of year means today: a record from 23:59 yesterday has the
        // previous tm_yday and is left out.
        if (local.tm_year == local_now.tm_year && local.tm_yday == local_now.tm_yday) {
          ++(record.Succeeded() ? today.passed : today.failed);
        }
        return true;
      },
      unreadable, error);
  return today;
}

void ShiftView::AddEarlier(Counts earlier) {
  today_.passed += earlier.passed;
  today_.failed += earlier.failed;
  Show();
}

void ShiftView::AddResult(bool passed, std::optional<std::uint32_t> written) {
  ++(passed ? window_.passed : window_.failed);
  ++(passed ? today_.passed : today_.failed);
  // A failed job, or one that wrote no number, leaves the last written number as it was.
  if (passed && written) last_written_ = QString::fromStdString(FormatSerial(*written));
  Show();
}

QString ShiftView::WindowText() const { return CountsText(window_); }

QString ShiftView::TodayText() const { return CountsText(today_); }

void ShiftView::Show() {
  window_label_->setText(WindowText());
  today_label_->setText(TodayText());
  last_written_label_->setText(last_written_.isEmpty() ? QStringLiteral("-") : last_written_);
}

}  // namespace corvax
