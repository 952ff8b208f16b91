/*
 * Runs the queued work on a single thread of its own, in order, and posts each completion back to
 * the context's thread. Post and RunAndWait share one queue under lock_. Loop takes one task at a
 * time and sets busy_ while it runs, so Idle is true only between tasks with nothing queued.
 * Messages the work shows go through ui_.
 */
#include "ui/serial_worker.hpp"

#include <QMetaObject>
#include <cstdio>
#include <string>
#include <utility>

#include "common/message.hpp"

namespace corvax {

SerialWorker::SerialWorker(QObject* context) : context_(context), ui_(context) {
  thread_ = std::thread([this] { Loop(); });
}

SerialWorker::~SerialWorker() {
  // Aborting ui_ first makes a task blocked on a message box return, so the join below can finish.
  Detach();
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::Detach() { ui_.Abort(); }

void SerialWorker::Post(std::function<void()> work, std::function<void()> done) {
  auto task = [this, work = std::move(work), done = std::move(done)] {
    work();
    if (!done) return;
    // Queued on the context: dropped unrun when the window is gone.
    QMetaObject::invokeMethod(
        context_, [done] { done(); }, Qt::QueuedConnection);
  };
  {
    std::lock_guard lock(lock_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool SerialWorker::RunAndWait(const std::function<void()>& work) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  {
    std::lock_guard lock(lock_);
    // Once stopping_ is set, Loop may already have returned, so queuing here could leave the
    // caller waiting forever.
    if (stopping_) return false;
    queue_.push_back([&] {
      work();
      {
        std::lock_guard inner(m);
        done = true;
      }
      cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock wait(m);
  cv.wait(wait, [&] { return done; });
  return true;
}

bool SerialWorker::Idle() {
  std::lock_guard lock(lock_);
  return queue_.empty() && !busy_;
}

void SerialWorker::Loop() {
  // Messages of the store's work are shown by the window's thread; the work waits for them.
  ScopedThreadMessageRoute route([this](std::string_view caption, std::string_view text, MessageIcon icon) {
    const std::string c(caption);
    const std::string t(text);
    // When the message cannot be shown, for instance after Detach, it goes to stderr instead.
    if (!ui_.RunAndWait([&] { ShowMessage(c, t, icon); })) std::fprintf(stderr, "%s: %s\n", c.c_str(), t.c_str());
  });
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(lock_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      task = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    task();
    {
      std::lock_guard lock(lock_);
      busy_ = false;
    }
  }
}

}  // namespace corvax
