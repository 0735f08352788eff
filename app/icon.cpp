#include "icon.h"

#include <QPainter>
#include <QPainterPath>

namespace zfm {

QImage paintAppIcon(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    // Three pages, back to front, each with a folded corner.
    const QColor fills[] = {QColor(0x9e, 0xc5, 0xfe), QColor(0x6e, 0xa8, 0xfe), QColor(0xff, 0xff, 0xff)};
    for (int i = 0; i < 3; ++i) {
        const qreal x = 3 + 5 * i, y = 2 + 4 * i;
        QPainterPath page;
        page.moveTo(x, y);
        page.lineTo(x + 10, y);
        page.lineTo(x + 15, y + 5);
        page.lineTo(x + 15, y + 20);
        page.lineTo(x, y + 20);
        page.closeSubpath();
        p.setPen(QPen(QColor(0x1a, 0x3d, 0x7c), 1.2));
        p.setBrush(fills[i]);
        p.drawPath(page);
        p.drawLine(QPointF(x + 10, y), QPointF(x + 10, y + 5));
        p.drawLine(QPointF(x + 10, y + 5), QPointF(x + 15, y + 5));
    }
    // Meaningless content on the front page.
    p.setPen(QPen(QColor(0xe0, 0x40, 0x30), 1.4));
    for (int row = 0; row < 3; ++row)
        p.drawLine(QPointF(15.5, 19.5 + 4 * row), QPointF(23.5, 19.5 + 4 * row));
    return img;
}

QIcon appIcon()
{
    QIcon icon;
    for (int s : {16, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(paintAppIcon(s)));
    return icon;
}

} // namespace zfm
