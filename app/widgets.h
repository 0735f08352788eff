// Two small controls the window needs that Qt has no exact match for.
#pragma once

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

// A label that reports a click.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

QColor fromBgr(std::uint32_t bgr);

} // namespace zfm
