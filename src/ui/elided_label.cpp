/*
 * Paints a path label that shortens the folder part before the file name when space runs out. It
 * computes the shortened text at paint time from the present width, while text() and the tool tip
 * keep the whole path.
 */
#include "ui/elided_label.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace corvax {
namespace {

constexpr int kHintChars = 22;     // preferred width, in average characters
constexpr int kMinimumChars = 10;  // narrowest width, in average characters

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // Plain text keeps a path containing '<' or '&' from being read as markup.
  setTextFormat(Qt::PlainText);
  // Ignored lets the layout make the label narrower than its hint; DisplayedText adapts to
  // whatever width results.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text) {
  setText(text);
  setToolTip(text);
}

QString ElidedLabel::DisplayedText() const {
  const QFontMetrics fm = fontMetrics();
  const int width = std::max(0, contentsRect().width());
  const QString full = text();
  if (fm.horizontalAdvance(full) <= width) return full;
  // The folders give way first, in their middle; the file's own name only when nothing else is left.
  const qsizetype cut = full.lastIndexOf(QLatin1Char('/')) + 1;
  const QString name = full.mid(cut);
  const int name_width = fm.horizontalAdvance(name);
  const int head_room = width - name_width;
  // With no folder part, or with less room than "/…/" needs beside the name, only the name is
  // shown, elided in its middle to the full width.
  if (cut == 0 || head_room < fm.horizontalAdvance(QStringLiteral("/\u2026/"))) {
    return fm.elidedText(name, Qt::ElideMiddle, width);
  }
  // The folders are squeezed into the width the name leaves over, and the name is appended whole.
  return fm.elidedText(full.left(cut), Qt::ElideMiddle, head_room) + name;
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  // The hint is the text's width, capped at 22 average characters and never below 10.
  const int width = std::min(fm.horizontalAdvance(text()), fm.averageCharWidth() * kHintChars);
  return {std::max(width, fm.averageCharWidth() * kMinimumChars), fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm = fontMetrics();
  return {fm.averageCharWidth() * kMinimumChars, fm.height()};
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // The label draws DisplayedText(), not text(), in the label's own alignment and enabled state.
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), option.palette, isEnabled(),
                        DisplayedText(), foregroundRole());
}

}  // namespace corvax
