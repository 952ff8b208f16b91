#pragma once
// The operator log (1000): every job's lines below everything, whatever the operator typed or
// where the cursor is, each with its time, a separator line at each job's start, and "Save
// Log..." into a text file. User-interface thread only.

#include <QPlainTextEdit>
#include <QString>

namespace corvax {

class OperatorLog final : public QPlainTextEdit {
 public:
  explicit OperatorLog(QWidget* parent);

  // Appends one line below everything (each text starts a new line, the first line stays empty),
  // after the time of day ("14:03:27 "). Log lines cannot be undone.
  void Append(const QString& text);
  // A separator line before a job: its time, then "==== " text " ====".
  void AppendSeparator(const QString& text);
  // Writes the log's lines to path as UTF-8 text, one line feed after each; the log's empty first
  // line is left out. False (after a message box) when the file cannot be written.
  bool SaveTo(const QString& path);
};

}  // namespace corvax
