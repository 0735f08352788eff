// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/widgets.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>
#include <cmath>

namespace zfm {

QColor fromBgr(std::uint32_t bgr)
{
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                  static_cast<int>((bgr >> 16) & 0xFF));
}

ShapeWidget::ShapeWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeWidget::setFillColour(std::uint32_t bgr)
{
    if (bgr == m_bgr)
        return;
    m_bgr = bgr;
    update();
}

void ShapeWidget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int d = std::min(width(), height()) - 1;
    const QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(fromBgr(m_bgr));
    p.drawEllipse(circle);
}

QFont fittingFont(const QFont &base, const QString &text, int width, int height)
{
    auto fits = [&](const QFont &f) {
        const QFontMetrics m(f);
        return m.horizontalAdvance(text) <= width && (height <= 0 || m.height() <= height);
    };
    if (fits(base))
        return base;
    QFont f(base);
    f.setStretch(QFont::Condensed);
    const int condensed = QFontMetrics(f).horizontalAdvance(text);
    if (fits(f))
        return f;
    // The text's width follows the point size closely, and so does its
    // height: start at the size that should fit and step down from there, so
    // that only a few sizes of the font are ever loaded. The floor is far
    // below what any designed value needs; only numbers typed far beyond the
    // scroll bars get there.
    constexpr double kFloorPt = 1.0;
    double guess = condensed > width ? base.pointSizeF() * width / condensed : base.pointSizeF();
    if (height > 0)
        guess = std::min(guess, base.pointSizeF() * height / QFontMetrics(base).height());
    // In quarter points, counted whole.
    const int start = static_cast<int>(std::floor(guess * 4.0));
    for (int quarters = start; quarters > static_cast<int>(kFloorPt * 4); --quarters) {
        f.setPointSizeF(quarters / 4.0);
        if (fits(f))
            return f;
    }
    f.setPointSizeF(kFloorPt);
    return f;
}

int FitLabel::textWidth() const
{
    return contentsRect().width() - 2 * margin();
}

int FitLabel::textHeight() const
{
    return contentsRect().height() - 2 * margin();
}

QFont FitLabel::textFont() const
{
    const int width = textWidth(), height = textHeight();
    if (text() != m_fitText || width != m_fitWidth || height != m_fitHeight || font() != m_fitBase) {
        m_fitFont = fittingFont(font(), text(), width, height);
        m_fitText = text();
        m_fitWidth = width;
        m_fitHeight = height;
        m_fitBase = font();
    }
    return m_fitFont;
}

void FitLabel::paintEvent(QPaintEvent *event)
{
    const QFont f = textFont();
    if (f == font()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    drawFrame(&p);
    p.setFont(f);
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), text(), foregroundRole());
}

bool FitLabel::event(QEvent *event)
{
    // A value drawn smaller than the window's font can be read in full.
    if (event->type() == QEvent::ToolTip && textFont().pointSizeF() < font().pointSizeF() && toolTip().isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

void fitCaption(QAbstractButton *button)
{
    // The caption's room is the control's width less what the style draws
    // besides the text (the indicator and the spacing, or the margins).
    const int besides = button->sizeHint().width() - button->fontMetrics().horizontalAdvance(button->text());
    button->setFont(fittingFont(button->font(), button->text(), button->width() - besides));
}

void ClickLabel::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        emit clicked();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ClickLabel::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter p(this);
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = contentsRect().adjusted(1, 1, -1, -1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

}   // namespace zfm
