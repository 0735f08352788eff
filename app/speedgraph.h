// SPDX-License-Identifier: GPL-3.0-or-later
// The speed graph: the last job's chunk rates over the bytes written, drawn
// from the window's records and redrawn a few times a second while they grow.
#pragma once

#include "jobs/recordlog.h"
#include "version.h"

#include <QWidget>

class QTimer;
class QChart;
class QChartView;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace zfm {

inline const QString kGraphTitle = QStringLiteral("Write speed - " ZFM_NAME);

class SpeedGraph : public QWidget {
    Q_OBJECT
public:
    SpeedGraph(const RecordLog &log, QWidget *parent = nullptr);

    // Draws what the records hold now, if anything came since the last time.
    void refresh();
    // For tests: the points drawn, and the median line's rate.
    qsizetype pointCount() const;
    double medianRate() const { return m_median; }

private:
    const RecordLog &m_log;
    unsigned long long m_drawn = ~0ull;
    QChart *m_chart;
    QChartView *m_view;
    QScatterSeries *m_points;
    QLineSeries *m_curve, *m_medianLine;
    QValueAxis *m_x, *m_y;
    std::vector<SpeedPoint> m_shown;
    double m_median = 0;
    QTimer *m_timer;
};

}   // namespace zfm
