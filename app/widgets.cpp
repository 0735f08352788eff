// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/widgets.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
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

TextFit fittingScale(const QFont &base, const QString &text, double width, double height)
{
    const QFontMetricsF m(base);
    const double advance = m.horizontalAdvance(text), tall = m.height();
    TextFit fit;
    if (advance > width && advance > 0)
        fit.x = width / advance;
    if (height > 0 && tall > height)
        fit.y = height / tall;
    // Narrowed down to what a condensed face takes; beyond that smaller too.
    constexpr double kCondensed = 0.8, kFloor = 0.15;
    if (fit.x < kCondensed)
        fit.y = std::min(fit.y, fit.x / kCondensed);
    fit.x = std::max(fit.x, kFloor);
    fit.y = std::max(fit.y, kFloor);
    return fit;
}

void drawFitted(QPainter &p, const QRectF &r, int alignment, const QString &text, const TextFit &fit)
{
    p.save();
    p.translate(r.topLeft());
    p.scale(fit.x, fit.y);
    p.drawText(QRectF(0, 0, r.width() / fit.x, r.height() / fit.y), alignment, text);
    p.restore();
}

// The text's room: the box within its margins, less a pixel at either side,
// so that a value that fills its box never touches the box's edge.
QRect FitLabel::textRect() const
{
    return contentsRect().adjusted(margin() + 1, margin(), -margin() - 1, -margin());
}

int FitLabel::textWidth() const
{
    return textRect().width();
}

int FitLabel::textHeight() const
{
    return contentsRect().height() - 2 * margin();
}

TextFit FitLabel::textFit() const
{
    const int width = textWidth(), height = textHeight();
    if (text() != m_fitText || width != m_fitWidth || height != m_fitHeight || font() != m_fitBase) {
        m_fit = fittingScale(font(), text(), width, height);
        m_fitText = text();
        m_fitWidth = width;
        m_fitHeight = height;
        m_fitBase = font();
    }
    return m_fit;
}

void FitLabel::paintEvent(QPaintEvent *)
{
    // Drawn here whole or fitted alike, within the text's room.
    QPainter p(this);
    drawFrame(&p);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    drawFitted(p, textRect(), static_cast<int>(alignment()), text(), textFit());
}

bool FitLabel::event(QEvent *event)
{
    // A value drawn smaller than the window's font can be read in full.
    if (event->type() == QEvent::ToolTip && !textFit().whole() && toolTip().isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

double captionRoom(const QAbstractButton *button)
{
    // The control's width less what the style draws besides the text (the
    // indicator and the spacing, or the margins).
    const double besides = button->sizeHint().width() - QFontMetricsF(button->font()).horizontalAdvance(button->text());
    return button->width() - besides;
}

TextFit captionFit(const QAbstractButton *button)
{
    return fittingScale(button->font(), button->text(), captionRoom(button));
}

namespace {

// The style draws the indicator; the caption is drawn fitted beside it,
// with the focus frame around it.
bool paintFitted(QAbstractButton *b, QStyle::ControlElement control, QStyle::SubElement contents)
{
    const TextFit fit = captionFit(b);
    if (fit.whole())
        return false;   // the style draws it all
    QStylePainter p(b);
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    opt.state |= b->isChecked() ? QStyle::State_On : QStyle::State_Off;
    if (b->isDown())
        opt.state |= QStyle::State_Sunken;
    const QRect textRect = b->style()->subElementRect(contents, &opt, b);
    const bool focus = opt.state & QStyle::State_HasFocus;
    opt.state &= ~QStyle::State_HasFocus;
    opt.text.clear();
    p.drawControl(control, opt);
    p.setPen(b->palette().color(b->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    drawFitted(p, textRect, Qt::AlignLeft | Qt::AlignVCenter, b->text(), fit);
    if (focus) {
        QStyleOptionFocusRect f;
        f.initFrom(b);
        f.rect = textRect;
        p.drawPrimitive(QStyle::PE_FrameFocusRect, f);
    }
    return true;
}

}   // namespace

namespace {

// The application's style, but a check box's or an option's click area is
// its whole box.
class WholeBoxStyle : public QProxyStyle {
public:
    QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const override
    {
        if ((element == SE_CheckBoxClickRect || element == SE_RadioButtonClickRect) && option)
            return option->rect;
        return QProxyStyle::subElementRect(element, option, widget);
    }
};

QStyle *wholeBoxStyle(QWidget *owner)
{
    auto *style = new WholeBoxStyle;
    style->setParent(owner);   // goes with its control
    return style;
}

}   // namespace

FitCheckBox::FitCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent)
{
    setStyle(wholeBoxStyle(this));
}

FitRadioButton::FitRadioButton(const QString &text, QWidget *parent) : QRadioButton(text, parent)
{
    setStyle(wholeBoxStyle(this));
}

void FitCheckBox::paintEvent(QPaintEvent *event)
{
    if (!paintFitted(this, QStyle::CE_CheckBox, QStyle::SE_CheckBoxContents))
        QCheckBox::paintEvent(event);
}

void FitRadioButton::paintEvent(QPaintEvent *event)
{
    if (!paintFitted(this, QStyle::CE_RadioButton, QStyle::SE_RadioButtonContents))
        QRadioButton::paintEvent(event);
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
