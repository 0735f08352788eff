// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/speedgraph.h"

#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

namespace zfm {

SpeedGraph::SpeedGraph(const RecordLog &log, QWidget *parent)
    : QWidget(parent, Qt::Window), m_log(log), m_chart(new QChart), m_points(new QScatterSeries),
      m_curve(new QLineSeries), m_medianLine(new QLineSeries), m_x(new QValueAxis), m_y(new QValueAxis),
      m_timer(new QTimer(this))
{
    setWindowTitle(kGraphTitle);
    setObjectName(QStringLiteral("SpeedGraph"));
    resize(640, 400);
    m_curve->setName(QStringLiteral("MiB/s per chunk"));
    m_points->setName(QStringLiteral("chunks"));
    m_points->setMarkerSize(6);
    m_medianLine->setName(QStringLiteral("median"));
    QPen dashed(Qt::darkGray);
    dashed.setStyle(Qt::DashLine);
    m_medianLine->setPen(dashed);
    for (QAbstractSeries *s : std::initializer_list<QAbstractSeries *>{m_curve, m_points, m_medianLine})
        m_chart->addSeries(s);
    m_x->setTitleText(QStringLiteral("written (GiB)"));
    m_y->setTitleText(QStringLiteral("write speed (MiB/s)"));
    m_x->setLabelFormat(QStringLiteral("%g"));
    m_y->setLabelFormat(QStringLiteral("%.0f"));
    m_chart->addAxis(m_x, Qt::AlignBottom);
    m_chart->addAxis(m_y, Qt::AlignLeft);
    for (QAbstractSeries *s : std::initializer_list<QAbstractSeries *>{m_curve, m_points, m_medianLine}) {
        s->attachAxis(m_x);
        s->attachAxis(m_y);
    }
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_view = new QChartView(m_chart, this);
    m_view->setRenderHint(QPainter::Antialiasing);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    // A point's file and rate under the mouse.
    connect(m_points, &QScatterSeries::hovered, this, [this](const QPointF &p, bool on) {
        if (!on) {
            QToolTip::hideText();
            return;
        }
        const auto it = std::min_element(m_shown.begin(), m_shown.end(), [&](const SpeedPoint &a, const SpeedPoint &b) {
            return std::abs(a.gib - p.x()) < std::abs(b.gib - p.x());
        });
        if (it != m_shown.end())
            QToolTip::showText(QCursor::pos(),
                               QStringLiteral("file %1: %2 MiB/s at %3 GiB")
                                   .arg(it->file)
                                   .arg(it->mibPerS, 0, 'f', 1)
                                   .arg(it->gib, 0, 'f', 2));
    });
    // Redrawn at most four times a second, so that a running job keeps its pace.
    connect(m_timer, &QTimer::timeout, this, &SpeedGraph::refresh);
    m_timer->start(250);
    refresh();
}

void SpeedGraph::refresh()
{
    if (m_log.generation() == m_drawn)
        return;
    m_drawn = m_log.generation();
    m_shown = speedPoints(m_log.records());
    QList<QPointF> pts;
    std::vector<double> rates;
    pts.reserve(static_cast<qsizetype>(m_shown.size()));
    for (const SpeedPoint &p : m_shown) {
        pts << QPointF(p.gib, p.mibPerS);
        rates.push_back(p.mibPerS);
    }
    m_points->replace(pts);
    m_curve->replace(pts);
    m_median = median(rates);
    const double right = m_shown.empty() ? 1.0 : std::max(m_shown.back().gib, 1e-3);
    m_x->setRange(0, right);
    const double top = rates.empty() ? 100.0 : *std::max_element(rates.begin(), rates.end());
    m_y->setRange(0, top > 0 ? top * 1.05 : 100.0);
    // Ticks at round numbers of GiB and MiB/s.
    m_x->applyNiceNumbers();
    m_y->applyNiceNumbers();
    m_medianLine->replace(QList<QPointF>{{0, m_median}, {m_x->max(), m_median}});
}

qsizetype SpeedGraph::pointCount() const
{
    return m_points->count();
}

}   // namespace zfm
