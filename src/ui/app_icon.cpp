/*
 * Draws the application icon in code at 16, 32 and 48 pixels and collects the three pixmaps in one
 * QIcon, which picks the closest size for each use. Every coordinate is a fraction of the side, so
 * each size shows the same picture.
 */
#include "ui/app_icon.hpp"

#include <QPainter>
#include <QPixmap>

namespace corvax {

QIcon MakeAppIcon() {
  QIcon icon;
  for (const int side : {16, 32, 48}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    // Housing, display and an arrow pointing into it: firmware going into a logger.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2e, 0x5e, 0x8c));
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.16, s * 0.16);
    p.setBrush(QColor(0xd8, 0xe8, 0xf4));
    p.drawRect(QRectF(s * 0.2, s * 0.52, s * 0.6, s * 0.28));
    p.setBrush(QColor(0xf2, 0xa9, 0x00));
    const QPointF arrow[] = {{s * 0.5, s * 0.5},   {s * 0.3, s * 0.3},  {s * 0.42, s * 0.3}, {s * 0.42, s * 0.14},
                             {s * 0.58, s * 0.14}, {s * 0.58, s * 0.3}, {s * 0.7, s * 0.3}};
    p.drawPolygon(arrow, 7);
    // Painting must end before the pixmap is added to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace corvax
