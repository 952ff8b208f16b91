#pragma once
// The job's state as the window's status bar shows it: "Ready" before the first job, "Uploading..."
// with the progress during one, then "Upload succeeded" or "Upload failed" until the next
// selection or Start. The result states have their own colours, white text on a strong green or
// red, so the outcome can be told from across the room in a light or a dark desktop palette.

#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

#include "job/job.hpp"

class QProgressBar;

namespace corvax {

// kWaiting: Start was pressed, the job's number is being fixed (the store may be slow or locked).
// kRefused: the store gave no number, so no job ran.
enum class JobState { kReady, kWaiting, kUploading, kSucceeded, kFailed, kRefused };

inline constexpr std::string_view kStrWaitingForDatabase = "waiting for the database\u2026";
inline constexpr std::string_view kStrNotStarted = "Not started";

struct JobStatusText {
  QString title;   // large: the state
  QString detail;  // beside it: the progress, the serial number written, or why the job failed
};

// percent: the progress bar's position in percent, or -1 when it has none.
// written: the serial number the job wrote; nullopt when it wrote none.
// reason: why the job failed or was not started; after success, what is left to do (e.g. a label
// that did not print), empty when nothing is.
[[nodiscard]] JobStatusText MakeJobStatusText(JobState state, int percent, std::optional<std::uint32_t> written,
                                              const QString& reason);

struct JobStatusColors {
  QColor background;
  QColor text;
};
// The colours of a state; nullopt: the desktop palette's own (kReady).
[[nodiscard]] std::optional<JobStatusColors> ColorsFor(JobState state);

// Percent of a progress bar's range that its value has reached; -1 for an empty range.
[[nodiscard]] int ProgressPercent(int minimum, int maximum, int value);

// A job's progress on a bar: what is done of its range (positions past the end count as the end:
// the last block of an image that does not fill it reports a whole block).
void ShowOnBar(QProgressBar& bar, const JobProgress& progress);

}  // namespace corvax
