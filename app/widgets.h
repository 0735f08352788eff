// SPDX-License-Identifier: GPL-3.0-or-later
// Two small controls the window needs that Qt has no exact match for.
#pragma once

#include <QAbstractButton>
#include <QLabel>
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

// The font at which `text` fits in `width` pixels, and its lines in `height`
// (0: any height): `base` itself when it does, else its condensed form, else
// that a little smaller each step, down to a floor that is still legible.
// Nothing is ever cut off or elided.
QFont fittingFont(const QFont &base, const QString &text, int width, int height = 0);

// A label whose text always shows whole in its box: a value too long for
// the designed font is drawn in the fitting font instead.
class FitLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // The font the label's text is drawn in.
    QFont textFont() const;
    // The room the text may take.
    int textWidth() const;
    int textHeight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    // The last fit, kept: a label is painted far more often than it changes.
    mutable QString m_fitText;
    mutable int m_fitWidth = -1, m_fitHeight = -1;
    mutable QFont m_fitBase, m_fitFont;
};

// Shrinks a check box's, option's or button's font until its caption fits
// the control's designed width.
void fitCaption(QAbstractButton *button);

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
