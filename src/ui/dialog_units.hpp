#pragma once
// Dialog units: the windows are laid out in units of the dialog font, a quarter of its average
// character width across and an eighth of its height down, so the layout follows the font.

#include <QFont>
#include <QRect>
#include <QSize>

namespace corvax {

class DialogUnits {
 public:
  // Base units of font: average width of the Latin letters (rounded) and the line height, pixels.
  explicit DialogUnits(const QFont& font);

  [[nodiscard]] int X(int du) const { return du * base_x_ / 4; }
  [[nodiscard]] int Y(int du) const { return du * base_y_ / 8; }
  [[nodiscard]] QRect Rect(int x, int y, int cx, int cy) const { return {X(x), Y(y), X(cx), Y(cy)}; }
  [[nodiscard]] QSize Size(int cx, int cy) const { return {X(cx), Y(cy)}; }
  [[nodiscard]] int BaseX() const { return base_x_; }
  [[nodiscard]] int BaseY() const { return base_y_; }

 private:
  int base_x_;
  int base_y_;
};

}  // namespace corvax
