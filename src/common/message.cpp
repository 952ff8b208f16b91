/*
 * Picks, per call, the calling thread's innermost route, else the process-wide sink, else a line
 * on standard error; only the process sink needs the mutex.
 */
#include "common/message.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace corvax {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

MessageSink& CurrentSink() {
  static MessageSink sink;
  return sink;
}

thread_local const MessageSink* t_route = nullptr;

}  // namespace

ScopedThreadMessageRoute::ScopedThreadMessageRoute(MessageSink route)
    : route_(std::move(route)), previous_(std::exchange(t_route, &route_)) {}

ScopedThreadMessageRoute::~ScopedThreadMessageRoute() { t_route = previous_; }

MessageSink SetMessageSink(MessageSink sink) {
  std::lock_guard lock(SinkMutex());
  return std::exchange(CurrentSink(), std::move(sink));
}

void ShowMessage(std::string_view caption, std::string_view text, MessageIcon icon) {
  if (t_route != nullptr && *t_route) {
    (*t_route)(caption, text, icon);
    return;
  }
  MessageSink sink;
  {
    std::lock_guard lock(SinkMutex());
    // Copied under the lock and called outside it, so a sink that blocks until the operator
    // answers does not hold the mutex.
    sink = CurrentSink();
  }
  if (sink) {
    sink(caption, text, icon);
    return;
  }
  std::string line(caption);
  line += ": ";
  line += text;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace corvax
