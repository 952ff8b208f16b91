#include "ui/job_runner.hpp"

#include <QMetaObject>
#include <chrono>
#include <system_error>
#include <utility>

namespace corvax {

JobRunner::JobRunner(JobDevices devices, QObject* parent) : QObject(parent), devices_(std::move(devices)) {}

JobRunner::~JobRunner() {
  ui_.Abort();
  if (worker_.joinable()) worker_.join();
}

bool JobRunner::Start(JobRequest& request, SerialSource& source) {
  // A job (with its follow-up) is still in progress: a second one must not start.
  if (worker_.joinable()) return false;
  if (!ClaimJobNumber(request, source)) return false;
  {
    std::lock_guard lock(lock_);
    ended_ = false;
  }
  try {
    worker_ = std::thread([this, request, &source] { Work(request, source); });
  } catch (const std::system_error&) {
    // No thread, no job.
    {
      std::lock_guard lock(lock_);
      ended_ = true;
    }
    AbandonJob(request, source);
    return false;
  }
  return true;
}

void JobRunner::Work(const JobRequest& request, SerialSource& source) {
  QMetaObject::invokeMethod(
      this, [this] { Q_EMIT started(); }, Qt::QueuedConnection);
  const JobNumbers numbers{&source, [this](const std::function<void()>& fn) { return ui_.RunAndWait(fn); }};
  JobOutcome outcome = RunStartedJob(request, report_, devices_, numbers);
  QMetaObject::invokeMethod(
      this, [this, outcome = std::move(outcome)] { Finish(outcome); }, Qt::QueuedConnection);
  {
    std::lock_guard lock(lock_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void JobRunner::Finish(const JobOutcome& outcome) {
  if (!worker_.joinable()) return;
  while (IsJobRunning()) {
  }
  worker_.join();
  Q_EMIT finished(outcome);
}

bool JobRunner::IsJobRunning() {
  if (!worker_.joinable()) return false;
  std::unique_lock lock(lock_);
  return !ended_cv_.wait_for(lock, std::chrono::milliseconds(kJobRunningWaitMs), [this] { return ended_; });
}

void JobRunner::Reporter::Log(std::string_view text) {
  try {
    QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    runner_.ui_.RunAndWait([this, line = std::move(line)] { Q_EMIT runner_.logLine(line); });
  } catch (...) {
    // The log is best effort; a job must never fail because a line could not be shown.
  }
}

void JobRunner::Reporter::Progress(const JobProgress& progress) {
  runner_.ui_.RunAndWait([this, progress] { Q_EMIT runner_.progress(progress); });
}

}  // namespace corvax
