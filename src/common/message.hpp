#pragma once
// Modal messages to the operator (the platform's message boxes). The core never shows anything
// itself: it calls ShowMessage, and each front end installs the sink that fits it (Qt's message
// box in the window, standard error on the command line, a recorder in tests).

#include <functional>
#include <string_view>

namespace corvax {

enum class MessageIcon { Information, Warning, Error };

using MessageSink = std::function<void(std::string_view caption, std::string_view text, MessageIcon icon)>;

// Replaces the process's sink and returns the previous one. Not thread-safe against a concurrent
// ShowMessage; install sinks at start-up or in tests.
MessageSink SetMessageSink(MessageSink sink);

// Shows one message through the current sink; returns when the operator has closed it.
// The default sink writes "caption: text" as a line to standard error.
void ShowMessage(std::string_view caption, std::string_view text, MessageIcon icon = MessageIcon::Error);

// Sends the ShowMessage calls of the thread that creates it to route while it lives (a worker
// thread hands its messages to the thread that may show them). Nests; create and destroy it on
// the same thread.
class ScopedThreadMessageRoute {
 public:
  explicit ScopedThreadMessageRoute(MessageSink route);
  ~ScopedThreadMessageRoute();
  ScopedThreadMessageRoute(const ScopedThreadMessageRoute&) = delete;
  ScopedThreadMessageRoute& operator=(const ScopedThreadMessageRoute&) = delete;

 private:
  MessageSink route_;
  const MessageSink* previous_;
};

// The application's name, used as the caption of its message boxes.
inline constexpr std::string_view kAppName = "corvax_firm";

}  // namespace corvax
