#pragma once
// The window's job runner: claims a job's number, runs the job (job/job.hpp) on a worker thread and
// hands what it reports to the user-interface thread as signals. The window only shows them.
//
// Threads: Start, IsJobRunning and the destructor run on the user-interface thread, and every signal
// is emitted there. The worker reaches this thread only through the runner's UiDispatcher: its log
// lines and progress wait until they are shown. The job's number is claimed, and its follow-up
// done, on the thread that owns the SerialSource (the front end's on_source_thread), never on the
// user-interface thread unless the front end says so. The user-interface thread waits for the
// worker only after its finished (or refused) message, and on destruction, after releasing it.

#include <QObject>
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "job/job.hpp"
#include "ui/ui_dispatcher.hpp"

namespace corvax {

class SerialSource;

// How long one IsJobRunning() test waits for the job thread to end.
inline constexpr int kJobRunningWaitMs = 10;

class JobRunner final : public QObject {
  Q_OBJECT

 public:
  // devices: what every job of the window talks to (their upload may be a test's).
  explicit JobRunner(JobDevices devices, QObject* parent = nullptr);
  // Releases a running job from the window and waits for it to end (its follow-up then does not
  // run: a claimed number stays claimed).
  ~JobRunner() override;
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts the job: its worker fixes the request's number from source on the source's thread (a
  // drawn one is claimed), then signals claimed and runs the job, or signals refused with the
  // store's words and runs nothing. False: there was no thread; nothing happened. source must
  // outlive the job. on_source_thread: runs work on the source's thread and waits for it (null:
  // on the user-interface thread).
  using SourceThread = std::function<bool(const std::function<void()>&)>;
  bool Start(const JobRequest& request, SerialSource& source, SourceThread on_source_thread = {});
  // From Start until the finished signal has been emitted.
  [[nodiscard]] bool Busy() const { return worker_.joinable(); }
  // True while the job thread has not ended (waits at most kJobRunningWaitMs for it).
  [[nodiscard]] bool IsJobRunning();

  // Where the running job reports, for callers on any thread: each call returns once its line
  // or progress has been shown on the user-interface thread.
  [[nodiscard]] JobReport& Report() { return report_; }

 Q_SIGNALS:
  // The job's number is fixed (request.serial): the upload begins.
  void claimed(const corvax::SerialSnapshot& serial);
  // The source gave no number: no job ran. problem: the store's words (may be empty).
  void refused(const QString& problem);
  void started();
  void logLine(const QString& text);
  void progress(const JobProgress& progress);
  // After the job's follow-up, with the worker joined.
  void finished(const JobOutcome& outcome);

 private:
  class Reporter final : public JobReport {
   public:
    explicit Reporter(JobRunner& runner) : runner_(runner) {}
    void Log(std::string_view text) override;
    void Progress(const JobProgress& progress) override;

   private:
    JobRunner& runner_;
  };

  void Work(JobRequest request, SerialSource& source, const SourceThread& on_source_thread);
  void Finish(const JobOutcome& outcome);
  void Refuse(const QString& problem);
  void Join();

  JobDevices devices_;
  Reporter report_{*this};
  std::thread worker_;
  std::mutex lock_;
  std::condition_variable ended_cv_;
  bool ended_ = true;
  UiDispatcher ui_{this};
};

}  // namespace corvax
