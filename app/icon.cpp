// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <algorithm>

namespace zfm {

namespace {

// The drawing on a 32 x 32 grid: three pages, back to front, each with a
// folded corner, and three lines of meaningless content on the front page.
struct Page {
    // Top left corner in grid units; from there a page runs 15 units right and 20 down.
    qreal x, y;
    QRgb fill;
};
// The order is the stacking: each page is painted over the ones before it. The front page reaches
// x 13 + 15 = 28 and y 10 + 20 = 30, so the whole stack, strokes included, stays inside the 32
// unit grid.
constexpr Page kPages[] = {{3, 2, 0xff9ec5fe}, {8, 6, 0xff6ea8fe}, {13, 10, 0xffffffff}};
constexpr QRgb kOutline = 0xff1a3d7c, kContent = 0xffe04030;
constexpr qreal kOutlineWidth = 1.2, kContentWidth = 1.4;

QPainterPath pageOutline(const Page &p)
{
    QPainterPath page;
    page.moveTo(p.x, p.y);
    page.lineTo(p.x + 10, p.y);
    // The slanted edge leaves the top right corner out; paintAppIcon draws the fold in that place.
    page.lineTo(p.x + 15, p.y + 5);
    page.lineTo(p.x + 15, p.y + 20);
    page.lineTo(p.x, p.y + 20);
    page.closeSubpath();
    return page;
}

QString hex(QRgb c)
{
    // The mask drops the alpha byte, and the padding keeps six digits: 0xff1a3d7c becomes #1a3d7c,
    // and a blue of 0xff000080 becomes #000080.
    return QStringLiteral("#%1").arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
}

}   // namespace

QImage paintAppIcon(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything is drawn on it.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates and pen widths are grid units: at size 16 the outline of 1.2 units
    // is 0.6 pixels wide.
    p.scale(size / 32.0, size / 32.0);
    for (const Page &page : kPages) {
        p.setPen(QPen(QColor::fromRgb(kOutline), kOutlineWidth));
        p.setBrush(QColor::fromRgb(page.fill));
        p.drawPath(pageOutline(page));
        // The fold is stroked right after its own page, so that the next page can cover it.
        p.drawPolyline(QPolygonF{QPointF(page.x + 10, page.y), QPointF(page.x + 10, page.y + 5),
                                 QPointF(page.x + 15, page.y + 5)});
    }
    p.setPen(QPen(QColor::fromRgb(kContent), kContentWidth));
    // The lines lie at y 19.5, 23.5 and 27.5, all within the front page.
    for (int row = 0; row < 3; ++row)
        p.drawLine(QPointF(15.5, 19.5 + 4 * row), QPointF(23.5, 19.5 + 4 * row));
    return img;
}

QString appIconSvg()
{
    QString svg =
        QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">\n");
    for (const Page &pg : kPages) {
        // The same outline as pageOutline in relative steps; a change to one needs the same change
        // in the other. The page at 3, 2 goes through 13, 2, then 18, 7, then 18, 22 and 3, 22.
        svg += QStringLiteral("  <path d=\"M%1 %2 h10 l5 5 v15 h-15 z\" fill=\"%3\" stroke=\"%4\" stroke-width=\"%5\" "
                              "stroke-linejoin=\"round\"/>\n")
                   .arg(pg.x)
                   .arg(pg.y)
                   .arg(hex(pg.fill), hex(kOutline))
                   .arg(kOutlineWidth);
        svg += QStringLiteral("  <path d=\"M%1 %2 v5 h5\" fill=\"none\" stroke=\"%3\" stroke-width=\"%4\"/>\n")
                   .arg(pg.x + 10)
                   .arg(pg.y)
                   .arg(hex(kOutline))
                   .arg(kOutlineWidth);
    }
    // Eight units from 15.5 end at 23.5, as in paintAppIcon.
    for (int row = 0; row < 3; ++row)
        svg += QStringLiteral("  <path d=\"M15.5 %1 h8\" stroke=\"%2\" stroke-width=\"%3\"/>\n")
                   .arg(19.5 + 4 * row)
                   .arg(hex(kContent))
                   .arg(kContentWidth);
    svg += QStringLiteral("</svg>\n");
    return svg;
}

namespace {

// Drawn at the size asked for, when it is first asked for: a window does
// not wait for sizes nobody shows.
class DrawnIconEngine : public QIconEngine {
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        painter->drawImage(rect, paintAppIcon(std::min(rect.width(), rect.height())));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // At least one pixel, so that an empty size still gives a pixmap that can be painted on.
        const int side = std::max(1, std::min(size.width(), size.height()));
        // Only the side is in the key: 20 x 30 and 20 x 20 share one entry, and mode and state
        // change nothing.
        const QString key = QStringLiteral("zfm-icon-%1").arg(side);
        QPixmap pm;
        if (!QPixmapCache::find(key, &pm)) {
            pm = QPixmap::fromImage(paintAppIcon(side));
            QPixmapCache::insert(key, pm);
        }
        return pm;
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    }
    QIconEngine *clone() const override { return new DrawnIconEngine; }
};

}   // namespace

QIcon appIcon()
{
    // The QIcon takes ownership of the engine.
    return QIcon(new DrawnIconEngine);
}

}   // namespace zfm
