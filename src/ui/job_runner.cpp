#include "ui/job_runner.hpp"

#include <QMetaObject>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "job/production_guard.hpp"
#include "serial/serial_source.hpp"

namespace corvax {

JobRunner::JobRunner(JobDevices devices, QObject* parent) : QObject(parent), devices_(std::move(devices)) {}

JobRunner::~JobRunner() {
  ui_.Abort();
  if (worker_.joinable()) worker_.join();
}

bool JobRunner::Start(const JobRequest& request, SerialSource& source, SourceThread on_source_thread) {
  // A job (with its follow-up) is still in progress: a second one must not start.
  if (worker_.joinable()) return false;
  if (!on_source_thread) {
    on_source_thread = [this](const std::function<void()>& fn) { return ui_.RunAndWait(fn); };
  }
  {
    std::lock_guard lock(lock_);
    ended_ = false;
  }
  try {
    worker_ = std::thread([this, request, &source, on_source_thread = std::move(on_source_thread)] {
      Work(request, source, on_source_thread);
    });
  } catch (const std::system_error&) {
    // No thread, no job; nothing has been claimed yet.
    std::lock_guard lock(lock_);
    ended_ = true;
    return false;
  }
  return true;
}

void JobRunner::Work(JobRequest request, SerialSource& source, const SourceThread& on_source_thread) {
  const auto end = [this] {
    {
      std::lock_guard lock(lock_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  };
  bool claimed_number = false;
  std::string problem;
  const bool ran = on_source_thread([&] {
    claimed_number = ClaimJobNumber(request, source);
    if (!claimed_number) {
      problem = source.StoreProblem();
      return;
    }
    // Factory mode programs only approved images: asked again at Start (the list may have changed
    // since the selection) on the store the claim has just used, before any port is opened.
    if (std::optional<std::string> refusal = ProductionImageRefusal(source, request.info)) {
      AbandonJob(request, source);
      claimed_number = false;
      problem = std::move(*refusal);
    }
  });
  if (!ran || !claimed_number) {
    QMetaObject::invokeMethod(
        this, [this, text = QString::fromStdString(problem)] { Refuse(text); }, Qt::QueuedConnection);
    end();
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, serial = request.serial] { Q_EMIT claimed(serial); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      this, [this] { Q_EMIT started(); }, Qt::QueuedConnection);
  const JobNumbers numbers{&source, on_source_thread};
  JobOutcome outcome = RunStartedJob(request, report_, devices_, numbers);
  QMetaObject::invokeMethod(
      this, [this, outcome = std::move(outcome)] { Finish(outcome); }, Qt::QueuedConnection);
  end();
}

void JobRunner::Join() {
  while (IsJobRunning()) {
  }
  worker_.join();
}

void JobRunner::Finish(const JobOutcome& outcome) {
  if (!worker_.joinable()) return;
  Join();
  Q_EMIT finished(outcome);
}

void JobRunner::Refuse(const QString& problem) {
  if (!worker_.joinable()) return;
  Join();
  Q_EMIT refused(problem);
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
