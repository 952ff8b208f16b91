#pragma once
// The thread that owns the window's serial-number source: every piece of store work (opening the
// store, drawing, claiming, recording) runs here, one after another in the order given, so that
// a slow or locked store never stops the window from repainting and answering.
//
// Threads: Post and the destructor are called on the user-interface thread; RunAndWait on any
// other thread (the job's). Message boxes the work shows are handed to the user-interface thread
// and shown there while the work waits.

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/ui_dispatcher.hpp"

namespace corvax {

class SerialWorker {
 public:
  // context: the window, whose thread shows messages and runs the completions; must outlive this.
  explicit SerialWorker(QObject* context);
  // Lets the queued work finish (messages are no longer shown then) and ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues work; done, when given, then runs on the user-interface thread (unless the window is
  // being destroyed).
  void Post(std::function<void()> work, std::function<void()> done = {});
  // Runs work on this thread and waits for it (not on the user-interface thread). False when it
  // did not run because the worker is ending.
  bool RunAndWait(const std::function<void()>& work);
  // Nothing queued and nothing running.
  [[nodiscard]] bool Idle();
  // From now on messages are not shown (the window is going away); queued work still runs.
  void Detach();

 private:
  void Loop();

  QObject* context_;
  UiDispatcher ui_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvax
