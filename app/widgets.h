// SPDX-License-Identifier: GPL-3.0-or-later
// Two small controls the window needs that Qt has no exact match for.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QWidget>
#include <cstdint>

namespace zfm {

// A filled circle, the busy indicator. Its colour is blue-green-red.
class ShapeWidget : public QWidget {
    Q_OBJECT
public:
    explicit ShapeWidget(QWidget *parent = nullptr);
    std::uint32_t fillColour() const { return m_bgr; }
    void setFillColour(std::uint32_t bgr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    std::uint32_t m_bgr = 0;
};

// How `text` in `base` is drawn to fit `width` pixels, and its line in
// `height` (0: any height): as it is when it fits, else narrowed, down to
// 80 % of its width as a condensed face would be, else made smaller as well,
// down to a floor that is still legible. Nothing is ever cut off or elided.
// The text is measured once, in the font as it is, and drawn with the
// painter scaled: no other face or size of the font is loaded for it.
struct TextFit {
    double x = 1, y = 1;   // the scale across and up
    bool whole() const { return x >= 1 && y >= 1; }
};
TextFit fittingScale(const QFont &base, const QString &text, double width, double height = 0);
// Draws `text` in the painter's font, scaled by `fit`, in `r`.
void drawFitted(QPainter &p, const QRectF &r, int alignment, const QString &text, const TextFit &fit);

// A label whose text always shows whole in its box: a value too long for
// the designed font is drawn in the fitting font instead.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // How the label's text is drawn in its font.
    TextFit textFit() const;
    // The room the text may take: a pixel free at either side.
    QRect textRect() const;
    int textWidth() const;
    int textHeight() const;

protected:
    void paintEvent(QPaintEvent *) override;
    bool event(QEvent *event) override;

private:
    // The last fit, kept: a label is painted far more often than it changes.
    mutable QString m_fitText;
    mutable int m_fitWidth = -1, m_fitHeight = -1;
    mutable QFont m_fitBase;
    mutable TextFit m_fit;
};

// How a check box's or option's caption is drawn to fit the control's
// designed width, beside what the style draws besides the text.
TextFit captionFit(const QAbstractButton *button);
// The room its caption has: the width less the indicator and spacing.
double captionRoom(const QAbstractButton *button);

// A check box and an option whose captions always show whole.
// A click anywhere in the designed box toggles it, and a screen reader
// reports the box as designed (the style's own click area is the indicator
// and the caption's width).
class FitCheckBox : public QCheckBox {
public:
    FitCheckBox(const QString &text, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class FitRadioButton : public QRadioButton {
public:
    FitRadioButton(const QString &text, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A label that reports a click.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    // From the keyboard too: Enter or Space, with a focus frame while it has focus.
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

QColor fromBgr(std::uint32_t bgr);

}   // namespace zfm
