#pragma once
// The window's status band across its bottom: the job's state in large letters (104), a detail
// beside it (the progress, the number written, or why the job failed) and the progress bar (1001).
// Shows what it is told; user-interface thread only.

#include <QStatusBar>
#include <QString>
#include <cstdint>
#include <optional>

#include "job/job.hpp"
#include "ui/job_status.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvax {

class StatusBand final : public QStatusBar {
 public:
  // font: the window's; the state is drawn twice as large.
  StatusBand(const QFont& font, QWidget* parent);

  [[nodiscard]] JobState State() const { return state_; }
  // Start was pressed: the last result goes, the job's number is being fixed.
  void Waiting();
  // A job starts: the bar back to its start, "Uploading...". written: the number it will write.
  void Begin(std::optional<std::uint32_t> written);
  // No job ran: the store gave no number; problem: its words.
  void Refused(const QString& problem);
  // The job's latest line: the reason shown if it fails.
  void NoteReason(const QString& line);
  // The job's progress, on the bar and (while uploading) in the detail.
  void ShowProgress(const JobProgress& progress);
  void Show(JobState state);
  // "Retry" beside the state: shown while the store needs another try (the window wires it).
  [[nodiscard]] QPushButton* RetryButton() const { return retry_; }
  // The time the shown result came (empty while no result is shown).
  [[nodiscard]] QString ResultTime() const;

 private:
  void Update();

  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* time_ = nullptr;
  QPushButton* retry_ = nullptr;
  JobState state_ = JobState::kReady;
  std::optional<std::uint32_t> written_;
  QString reason_;
};

}  // namespace corvax
