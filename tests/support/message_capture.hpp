#pragma once
// Records every message the core shows (ShowMessage) while it lives; the previous sink comes back
// afterwards. For tests of every layer: no Qt here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/message.hpp"

namespace corvax::test {

struct ShownMessage {
  std::string caption;
  std::string text;
  MessageIcon icon;
};

class MessageCapture {
 public:
  MessageCapture() {
    previous_ = SetMessageSink([this](std::string_view caption, std::string_view text, MessageIcon icon) {
      messages.push_back({std::string(caption), std::string(text), icon});
    });
  }
  ~MessageCapture() { SetMessageSink(std::move(previous_)); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<ShownMessage> messages;
  [[nodiscard]] std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    return texts;
  }

 private:
  MessageSink previous_;
};

}  // namespace corvax::test
