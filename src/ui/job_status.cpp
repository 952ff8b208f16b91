/*
 * Turns a job state into the title, detail and optional colors the window shows, and maps a job's
 * progress onto a progress bar or a percentage. MakeJobStatusText builds the title and detail for
 * each state from the written number and the reason. ColorsFor gives no colors for Ready, and for
 * every other state a background with white text.
 */
#include "ui/job_status.hpp"

#include <QProgressBar>
#include <algorithm>
#include <climits>

#include "ui/strings.hpp"
#include "ui/widget_text.hpp"

namespace corvax {

JobStatusText MakeJobStatusText(JobState state, int percent, std::optional<std::uint32_t> written,
                                const QString& reason) {
  switch (state) {
    case JobState::kReady: return {Q(LoadString(kIdsReady)), {}};
    case JobState::kUploading:
      return {Q(kStrUploading), percent >= 0 ? QStringLiteral("%1 %").arg(percent) : QString()};
    case JobState::kSucceeded: {
      // The written number shows as eight uppercase hex digits, zero padded; for example, 42 gives
      // "0000002A".
      const QString number =
          written ? QStringLiteral("%1").arg(*written, 8, 16, QLatin1Char('0')).toUpper() : QString();
      // What the operator must still do after a pass (a label that did not print), said beside the
      // number in few enough words for the band at its narrowest.
      if (!reason.trimmed().isEmpty()) {
        return {Q(kStrUploadSucceeded),
                (written ? number + QStringLiteral(" written, ") : QStringLiteral("No serial number written, ")) +
                    reason.trimmed()};
      }
      return {Q(kStrUploadSucceeded), written ? QStringLiteral("Serial number %1 written").arg(number)
                                              : QStringLiteral("No serial number written")};
    }
    case JobState::kFailed: return {Q(kStrUploadFailed), reason.trimmed()};
    case JobState::kWaiting: return {Q(kStrUploading), Q(kStrWaitingForDatabase)};
    case JobState::kRefused: return {Q(kStrNotStarted), reason.trimmed()};
  }
  // This is reached only by a value outside the listed states, which gets empty texts.
  return {};
}

std::optional<JobStatusColors> ColorsFor(JobState state) {
  // White text on each of these has a contrast of at least 5:1.
  switch (state) {
    case JobState::kReady: return std::nullopt;
    case JobState::kWaiting:
    case JobState::kUploading: return JobStatusColors{QColor(0x15, 0x65, 0xc0), Qt::white};
    case JobState::kSucceeded: return JobStatusColors{QColor(0x1b, 0x7a, 0x33), Qt::white};
    case JobState::kFailed:
    case JobState::kRefused: return JobStatusColors{QColor(0xb7, 0x1c, 0x1c), Qt::white};
  }
  return std::nullopt;
}

void ShowOnBar(QProgressBar& bar, const JobProgress& progress) {
  // The total is clamped into 0..INT_MAX so that a long long total never wraps when it is narrowed
  // to int.
  bar.setRange(0, static_cast<int>(std::clamp<long long>(progress.Total(), 0, INT_MAX)));
  bar.setValue(static_cast<int>(progress.Done()));
}

int ProgressPercent(int minimum, int maximum, int value) {
  // An empty or inverted range gives -1. Otherwise the value is clamped into the range; for
  // example, 0..200 with 50 gives 25, and with 250 gives 100.
  if (maximum <= minimum) return -1;
  const long long span = static_cast<long long>(maximum) - minimum;
  const long long done = std::clamp(static_cast<long long>(value) - minimum, 0LL, span);
  return static_cast<int>(done * 100 / span);
}

}  // namespace corvax
