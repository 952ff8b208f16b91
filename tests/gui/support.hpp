#pragma once
// Shared helpers of the window tests: a recorder for message boxes and a window environment that
// touches nothing of the machine.

#include <QTemporaryDir>
#include <optional>
#include <string>
#include <vector>

#include "common/message.hpp"
#include "ui/corvax_firmdlg.hpp"

namespace corvax::test {

struct ShownMessage {
  std::string caption;
  std::string text;
  MessageIcon icon;
};

// Records every ShowMessage while it lives; the previous sink comes back afterwards.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<ShownMessage> messages;
  [[nodiscard]] std::vector<std::string> Texts() const;

 private:
  MessageSink previous_;
};

// Records what the window asks of the desktop.
struct DesktopRecord {
  std::vector<std::string> opened_urls;
  std::optional<std::string> next_choice;  // what the file dialog "returns"; nullopt: cancel
  int choose_calls = 0;
  std::optional<std::string> next_log_file;  // what the save dialog of the log "returns"
};

// A window environment on a private settings folder: the given serial ports (no USB bridges), a scripted file dialog,
// recorded URLs, and a job that fails at once unless the test replaces devices.upload.
DlgEnvironment MakeTestEnv(const QTemporaryDir& config, DesktopRecord& desktop, std::vector<std::string> args = {},
                           std::vector<std::string> ports = {});

}  // namespace corvax::test
