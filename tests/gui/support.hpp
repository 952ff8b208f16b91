#pragma once
// Shared helpers of the window tests: finding controls, and a window environment that touches
// nothing of the machine. Message boxes are recorded with support/message_capture.hpp.

#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "support/message_capture.hpp"
#include "ui/corvax_firmdlg.hpp"

namespace corvax::test {

// The whole numbers of the first column of an SQLite query's rows, in row order (read-only).
std::vector<long long> Column(const std::string& path, const char* sql);

// A control of the window by its object name; the test stops when there is none.
template <typename T>
T* Child(const QWidget& parent, const char* name) {
  auto* child = parent.findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) qFatal("no control %s", name);
  return child;
}

// A control by its id (resource_ids.hpp), which is its object name.
template <typename T>
T* Child(const QWidget& parent, int id) {
  return Child<T>(parent, QString::number(id).toLatin1().constData());
}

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

// The log's text without the time before each line and without the separator lines of the jobs.
[[nodiscard]] QString WithoutStamps(const QString& log);

// Waits (with the event loop running) until the window's serial-number source has done the store
// work queued so far, such as opening the database at start-up. False after 15 s.
[[nodiscard]] bool SerialSettled(const CCorvax_firmDlg& dlg);

}  // namespace corvax::test
