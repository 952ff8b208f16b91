#include "ui/dialog_units.hpp"

#include <QFontMetrics>
#include <algorithm>

namespace corvax {

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Half of the width of 26 letters, rounded: the average over the 52 letters.
  base_x_ = std::max(1, (letters / 26 + 1) / 2);
  base_y_ = std::max(1, fm.height());
}

}  // namespace corvax
