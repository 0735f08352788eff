// SPDX-License-Identifier: GPL-3.0-or-later
// The speed graph: the last job's chunk rates over the bytes written, live
// while it runs, beside runs loaded from CSV files (the window's own or
// zfm's) to compare drives: a curve and a summary for each run, where a
// drive slows marked on it, and the picture saved as PNG.
#pragma once

#include "app/dialogs.h"
#include "jobs/jobthread.h"
#include "jobs/recordlog.h"
#include "version.h"

#include <QColor>
#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QChart;
class QChartView;
class QLineSeries;
class QListWidget;
class QPushButton;
class QScatterSeries;
class QValueAxis;

namespace zfm {

inline const QString kGraphTitle = QStringLiteral("Write speed - " ZFM_NAME);

// The graph's dialogs, which tests replace.

class SpeedGraph : public QWidget {
    Q_OBJECT
public:
    SpeedGraph(const RecordLog &log, Dialogs dialogs = Dialogs::system(), QWidget *parent = nullptr);
    ~SpeedGraph() override;

    // Draws what the records hold now, if anything came since the last time.
    void refresh();
    // Adds the run a CSV file holds, read on a thread of its own (a progress
    // with a Cancel shows when it takes a while); a file that cannot be
    // read, and rows left out, are said so. Returns at once.
    void addRun(const QString &path);
    // Whether a CSV is still being read.
    bool loading() const { return m_read || !m_toRead.empty(); }
    // Where Save as PNG starts (the folder the last save went to), and what
    // it tells of where it saved.
    void setSaveFolder(std::function<QString()> start, std::function<void(const QString &saved)> remember)
    {
        m_saveStart = std::move(start);
        m_saved = std::move(remember);
    }
    // Removes the run shown selected, unless it is the last job's.
    void removeSelectedRun();
    // The runs and their summaries as the picture shows them, at `scale`
    // times the window's size.
    bool savePicture(const QString &path, int scale);

    // For tests.
    qsizetype pointCount() const;   // the last job's points
    double medianRate() const;   // the last job's median
    int runCount() const { return static_cast<int>(m_runs.size()); }
    QStringList legendNames() const;   // the runs the list beside the plot names
    QStringList summaries() const;
    QStringList axisLabels(Qt::Orientation o) const;   // as the axis prints them
    QString xTitle() const;
    // The temperature axis's title, empty while it is not shown.
    QString heatTitle() const;
    QChartView *chartView() const { return m_view; }
    QListWidget *runList() const { return m_list; }
    // The point of run `run` at `index`, in the chart view's coordinates.
    QPoint pointInView(int run, int index) const;
    QString lastTip() const { return m_lastTip; }

signals:
    // From the reader's thread: a file has been read.
    void jobEventsWaiting();

private:
    struct Run {
        QString name;
        std::vector<SpeedPoint> points;
        CurveSummary summary;
        QColor colour;
        bool live = false;
        QLineSeries *curve = nullptr, *medianLine = nullptr;
        QLineSeries *heat = nullptr;   // the drive's temperature, on the right-hand axis
        QScatterSeries *cliff = nullptr;
    };
    struct Loading;
    void readNext();
    void readEnded();
    void loaded(const QString &path, Loading &job);
    // A run read whole: its curve added, named by its run record or `fallback`.
    void addLoaded(const LoadedRun &loaded, const QString &fallback);
    // The drive of the last job's earlier runs, from the history: one chosen is added.
    void addEarlierRun();
    void addSeries(Run &run);
    void redraw();
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hoverAt(const QPoint &at);
    void showTip(const Run &run, const SpeedPoint &point);
    void savePictureAsked(int scale);
    static QString summaryText(const Run &run);
    double toUnit(double gib) const { return m_inMiB ? gib * 1024 : gib; }

    const RecordLog &m_log;
    Dialogs m_dialogs;
    unsigned long long m_drawn = ~0ULL;
    QChart *m_chart;
    QChartView *m_view;
    QValueAxis *m_x, *m_y;
    QValueAxis *m_heat;   // shown only while a run has the drive's temperature
    QListWidget *m_list;
    QWidget *m_picture;
    QPushButton *m_remove;
    std::vector<Run> m_runs;   // the last job's first
    bool m_inMiB = false;
    QString m_lastTip;
    QTimer *m_timer;
    std::function<QString()> m_saveStart;
    std::function<void(const QString &)> m_saved;
    std::deque<QString> m_toRead;   // Add run's files, read one at a time
    std::unique_ptr<Loading> m_read;   // the one being read
    NoSettings m_noSettings;
    // Last: it ends and waits for a file being read before the rest goes.
    JobThread m_reader;
};

}   // namespace zfm
