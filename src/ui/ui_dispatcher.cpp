/*
 * Runs a function on the context's thread and blocks the caller until it has run. After Abort,
 * pending calls are skipped and waiters return.
 */
#include "ui/ui_dispatcher.hpp"

#include <QMetaObject>
#include <QThread>
#include <memory>

namespace corvax {

bool UiDispatcher::RunAndWait(std::function<void()> fn) {
  // On the context's own thread the function runs at once, because queuing it there would wait on
  // itself forever.
  if (QThread::currentThread() == context_->thread()) {
    fn();
    return true;
  }
  // The flag outlives both sides: the queued call may be dropped unrun when the context dies.
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mutex_);
    if (aborted_) return false;
  }
  QMetaObject::invokeMethod(
      context_,
      [this, done, fn = std::move(fn)] {
        {
          std::lock_guard lock(mutex_);
          if (aborted_) return;
        }
        fn();
        {
          std::lock_guard lock(mutex_);
          *done = true;
        }
        cv_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return *done || aborted_; });
  return *done;
}

void UiDispatcher::Abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  cv_.notify_all();
}

}  // namespace corvax
