#pragma once
// Small helpers the window's parts share: the core's UTF-8 text as a QString, a control's id as
// its object name (tests find controls by it), plain-text labels and the group frames' look.

#include <QLabel>
#include <QString>
#include <string_view>

namespace corvax {

[[nodiscard]] inline QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The object name of control `id` ("1003").
[[nodiscard]] inline QString IdName(int id) { return QString::number(id); }

// A label that shows its text as it is (no rich text from a file name).
inline QLabel* MakeStatic(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// An empty value label named by its control id.
inline QLabel* MakeValue(int id, QWidget* parent) {
  auto* label = MakeStatic(QString(), parent);
  label->setObjectName(IdName(id));
  return label;
}

// Group frames with their title on the frame line, in the palette's own colours (light or dark).
// The frame line and the radio buttons' rings are drawn in the text colour, so they stand out from
// the window in a dark palette as well as in a light one.
inline const QString kGroupStyle = QStringLiteral(
    "QGroupBox { border: 1px solid palette(window-text); border-radius: 4px; margin-top: 0.7em; padding: 0.5em 0.3em "
    "0.2em 0.3em; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0.6em; padding: 0 0.25em; }"
    "QRadioButton::indicator { width: 0.8em; height: 0.8em; border: 2px solid palette(window-text); "
    "border-radius: 0.5em; background: palette(base); }"
    "QRadioButton::indicator:checked { background: palette(window-text); border: 2px solid palette(window-text); }"
    "QRadioButton::indicator:disabled { border: 2px solid palette(mid); }"
    "QRadioButton::indicator:checked:disabled { background: palette(mid); border: 2px solid palette(mid); }");

}  // namespace corvax
