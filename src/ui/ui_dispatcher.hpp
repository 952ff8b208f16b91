#pragma once
// Runs work on the user-interface thread on behalf of a worker thread and waits until it has run,
// like a cross-thread send. Unlike a blocking queued call it cannot deadlock a window that is being
// destroyed: Abort() releases every waiting worker, and later calls return at once.

#include <QObject>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvax {

class UiDispatcher {
 public:
  // context: the object whose thread runs the work (the window); not owned, must outlive this.
  explicit UiDispatcher(QObject* context) : context_(context) {}
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  // Runs fn on the context's thread and returns once it has run: directly when called on that
  // thread, otherwise through its event loop. False when fn did not run because of Abort().
  bool RunAndWait(std::function<void()> fn);

  // Context's thread only: wakes every worker blocked in RunAndWait and refuses later calls.
  void Abort();

 private:
  QObject* context_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool aborted_ = false;
};

}  // namespace corvax
