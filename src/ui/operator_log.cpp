/*
 * Appends timestamped lines at the end of the document through a cursor of its own, so the
 * operator's cursor position and typing never decide where a line lands. SaveTo writes the same
 * text back out as lines in a file. Every Append writes a line feed before its text, so the
 * document's first line stays empty and SaveTo drops exactly one leading line feed.
 */
#include "ui/operator_log.hpp"

#include <QFontMetrics>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

#include "common/message.hpp"
#include "ui/resource_ids.hpp"
#include "ui/widget_text.hpp"

namespace corvax {

OperatorLog::OperatorLog(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(IdName(kIdcLog));
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setTabChangesFocus(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
  const QFontMetrics fm(font());
  setMinimumSize(fm.averageCharWidth() * 36, fm.lineSpacing() * 12);
}

void OperatorLog::Append(const QString& text) {
  QTextDocument* doc = document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // Switching undo off and on again also drops the operator's history.
  doc->setUndoRedoEnabled(false);
  const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
  // An empty text gives the time alone with no trailing space, for example "14:03:27".
  cursor.insertText(QStringLiteral("\n") + time + (text.isEmpty() ? QString() : QStringLiteral(" ") + text));
  doc->setUndoRedoEnabled(true);
  setTextCursor(cursor);
  ensureCursorVisible();
}

void OperatorLog::AppendSeparator(const QString& text) {
  Append(QStringLiteral("==== ") + text + QStringLiteral(" ===="));
}

bool OperatorLog::SaveTo(const QString& path) {
  QString text = toPlainText();
  if (text.startsWith(QLatin1Char('\n'))) text.remove(0, 1);  // every logged line begins with a line feed
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
  QSaveFile file(path);
  const QByteArray bytes = text.toUtf8();
  // QSaveFile writes to a temporary file and replaces path only on commit, so a failed or short
  // write leaves any earlier file untouched.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    ShowMessage(kAppName, ("Cannot save the log to " + path + ": " + file.errorString()).toStdString(),
                MessageIcon::Error);
    return false;
  }
  return true;
}

}  // namespace corvax
