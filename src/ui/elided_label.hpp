#pragma once
// A one-line label for a path: text() is the whole path, the label shows as much as fits with the
// middle of its folders left out ("/work/bu…mples/demo.cx3"), so the file's own name stays visible
// however long its folders are. It asks the layout for little width; the whole path is its tool tip.

#include <QLabel>
#include <QString>

namespace corvax {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // Sets the whole text and the tool tip (empty text: no tool tip).
  void SetFullText(const QString& text);
  // What is drawn at the label's present width.
  [[nodiscard]] QString DisplayedText() const;

  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvax
