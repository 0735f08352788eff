// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/speedgraph.h"

#include "app/accessibility.h"
#include "jobs/history.h"
#include "storage/formats.h"

#include <QChart>
#include <QChartView>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QHBoxLayout>
#include <QImage>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QScatterSeries>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <atomic>
#include <cmath>

namespace zfm {

namespace {

// Colours that stay apart for the colour-blind, in the order runs come.
const QColor kColours[] = {QColor(0x00, 0x72, 0xb2), QColor(0xd5, 0x5e, 0x00), QColor(0x00, 0x9e, 0x73),
                           QColor(0xcc, 0x79, 0xa7), QColor(0xe6, 0x9f, 0x00), QColor(0x56, 0xb4, 0xe9)};

// A round step for about five ticks over [0, top]: 1, 2 or 5 times a power of ten.
double niceStep(double top)
{
    // The logarithm below needs a value above zero.
    if (top <= 0)
        return 1;
    const double raw = top / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // The first of these that reaches the raw step wins. A top of 37 gives a raw step of 7.4 and a
    // power of 1; 1, 2 and 5 are too small, so the step is 10.
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * power)
            return m * power;
    // Reached only when rounding in the logarithm leaves the raw step a hair above ten times the
    // power.
    return 10 * power;
}

// Decimals enough that two ticks a step apart never print alike.
int decimalsFor(double step)
{
    // Steps from 1 up are whole numbers. 0.2 needs one decimal and 0.05 needs two. The small
    // subtraction keeps 0.01 at two decimals if its logarithm comes out a hair over 2.
    return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

// Ticks start at zero, and the range is rounded up to a whole step, so the axis ends on a tick: a
// top of 37 gives a step of 10 and a range up to 40. A top of 0 still gives a range of one step,
// since a range without width could not be drawn.
void fitAxis(QValueAxis *axis, double top)
{
    const double step = niceStep(top);
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
    axis->setRange(0, std::max(step, std::ceil(top / step - 1e-9) * step));
    axis->setLabelFormat(QStringLiteral("%.%1f").arg(decimalsFor(step)));
}

QString rate(double v)
{
    // Slow rates keep a second decimal: 3.14159 gives 3.14, while 123.46 gives 123.5.
    return QString::number(v, 'f', v < 10 ? 2 : 1);
}

}   // namespace

// Builds the window around one run that is there for good, the last job's. It sits at the front of
// m_runs and in row 0 of the list; runs added later follow in the same order in both, so a list
// row is also an index into m_runs.
SpeedGraph::SpeedGraph(const RecordLog &log, Dialogs dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), m_log(log), m_dialogs(std::move(dialogs)), m_chart(new QChart), m_x(new QValueAxis),
      m_y(new QValueAxis), m_heat(new QValueAxis), m_list(new QListWidget), m_picture(new QWidget),
      m_timer(new QTimer(this)),
      m_reader({m_noSettings, [](const std::vector<JobEvent> &) {}, [this] { emit jobEventsWaiting(); },
                [](const JobCommand &) {}, [this] { readEnded(); }})
{
    setWindowTitle(kGraphTitle);
    // The reader may emit this from its own thread. Queued, drain() runs on the window's thread,
    // where widgets may be touched.
    connect(
        this, &SpeedGraph::jobEventsWaiting, this, [this] { m_reader.drain(); }, Qt::QueuedConnection);
    setObjectName(QStringLiteral("SpeedGraph"));
    readAs(this, QAccessible::Window);   // a window of its own, not a filler
    resize(900, 420);
    m_y->setTitleText(QStringLiteral("write speed (MiB/s)"));
    m_chart->addAxis(m_x, Qt::AlignBottom);
    m_chart->addAxis(m_y, Qt::AlignLeft);
    m_heat->setTitleText(QStringLiteral("drive temperature (\u00b0C, dotted)"));
    m_chart->addAxis(m_heat, Qt::AlignRight);
    // Shown by redraw() once a run brings temperatures above zero.
    m_heat->setVisible(false);
    // The list of runs beside the plot is its legend: a swatch of each run's
    // colour, its name and its summary, however long the names are.
    m_chart->legend()->hide();
    m_view = new QChartView(m_chart);
    m_view->setRenderHint(QPainter::Antialiasing);
    // A new job's curve replaces the last one whole: the view repaints all of
    // itself, so no mark of the old curve's points stays behind.
    m_view->setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    m_view->setAccessibleName(QStringLiteral("Write speed over the bytes written"));
    // Without tracking, Qt reports mouse moves only while a button is held, and no tip would
    // follow the pointer.
    m_view->viewport()->setMouseTracking(true);
    // The viewport, not the view, receives the mouse events that eventFilter() looks for.
    m_view->viewport()->installEventFilter(this);

    // Beside the plot: a summary for each run, and what can be done with them.
    m_list->setObjectName(QStringLiteral("runs"));
    m_list->setAccessibleName(QStringLiteral("Runs compared"));
    m_list->setWordWrap(true);
    m_list->setMinimumWidth(250);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    auto *add = new QPushButton(QStringLiteral("&Add run\u2026"));
    m_remove = new QPushButton(QStringLiteral("&Remove run"));
    auto *png = new QPushButton(QStringLiteral("Save as &PNG\u2026"));
    auto *png2 = new QPushButton(QStringLiteral("Save as PNG, &2\u00d7\u2026"));
    add->setObjectName(QStringLiteral("addRun"));
    m_remove->setObjectName(QStringLiteral("removeRun"));
    png->setObjectName(QStringLiteral("savePng"));
    png2->setObjectName(QStringLiteral("savePng2"));
    add->setToolTip(QStringLiteral("A CSV saved by Save as CSV, or records written by zfm --chunks (csv or json)"));
    auto *earlier = new QPushButton(QStringLiteral("&Earlier runs\u2026"));
    earlier->setObjectName(QStringLiteral("earlierRuns"));
    earlier->setToolTip(QStringLiteral("A run of the same drive that the history keeps"));
    connect(earlier, &QPushButton::clicked, this, &SpeedGraph::addEarlierRun);
    m_remove->setEnabled(false);
    connect(add, &QPushButton::clicked, this, [this] {
        if (const std::optional<QString> path = m_dialogs.openFile(
                this, {QStringLiteral("Add run"), QString(), QStringLiteral("Records (*.csv *.json);;All files (*)")}))
            addRun(*path);
    });
    connect(m_remove, &QPushButton::clicked, this, &SpeedGraph::removeSelectedRun);
    connect(png, &QPushButton::clicked, this, [this] { savePictureAsked(1); });
    connect(png2, &QPushButton::clicked, this, [this] { savePictureAsked(2); });
    // Row 0 is the last job, which cannot be removed, and row -1 means that nothing is selected.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) { m_remove->setEnabled(row > 0); });

    // Plot and list share a widget without the buttons, because savePicture() renders exactly this
    // widget.
    auto *pictureLayout = new QHBoxLayout(m_picture);
    pictureLayout->setContentsMargins(0, 0, 0, 0);
    pictureLayout->addWidget(m_view, 3);
    pictureLayout->addWidget(m_list, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(earlier);
    buttons->addWidget(m_remove);
    buttons->addStretch();
    buttons->addWidget(png);
    buttons->addWidget(png2);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_picture, 1);
    layout->addLayout(buttons);

    Run live;
    live.live = true;
    live.colour = kColours[0];
    m_runs.push_back(live);
    // Called on the run inside m_runs, not on the local copy, since addSeries() stores the series
    // pointers in the run it is given.
    addSeries(m_runs.back());
    // Redrawn at most four times a second, so that a running job keeps its pace.
    connect(m_timer, &QTimer::timeout, this, &SpeedGraph::refresh);
    m_timer->start(250);
    refresh();
}

// Gives a run its four series: the speed curve, a dashed line at the median, a square mark where
// the speed drops, and a dotted temperature line. They start empty; redraw() fills them. The chart
// owns them from addSeries() on, until removeSelectedRun() takes them out again.
void SpeedGraph::addSeries(Run &run)
{
    run.curve = new QLineSeries;
    run.curve->setPointsVisible(true);
    run.curve->setMarkerSize(5);
    run.curve->setColor(run.colour);
    run.medianLine = new QLineSeries;
    QPen dashed(run.colour);
    dashed.setStyle(Qt::DashLine);
    run.medianLine->setPen(dashed);
    run.cliff = new QScatterSeries;
    run.cliff->setColor(run.colour);
    run.cliff->setMarkerSize(13);
    run.cliff->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    run.cliff->setPointLabelsVisible(true);
    run.cliff->setPointLabelsColor(run.colour);
    // A series must be in the chart before an axis can be attached to it. These three share both
    // speed axes.
    for (QAbstractSeries *s : std::initializer_list<QAbstractSeries *>{run.curve, run.medianLine, run.cliff}) {
        m_chart->addSeries(s);
        s->attachAxis(m_x);
        s->attachAxis(m_y);
    }
    // Apart from the others because it shares only the horizontal axis: its heights are read on
    // the temperature axis at the right.
    run.heat = new QLineSeries;
    QPen dotted(run.colour);
    dotted.setStyle(Qt::DotLine);
    run.heat->setPen(dotted);
    m_chart->addSeries(run.heat);
    run.heat->attachAxis(m_x);
    run.heat->attachAxis(m_heat);
}

bool SpeedGraph::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::MouseMove)
        hoverAt(static_cast<QMouseEvent *>(event)->position().toPoint());
    else if (watched == m_view->viewport() && event->type() == QEvent::Leave)
        QToolTip::hideText();
    // The event is passed on, so that the view still handles it as usual.
    return QWidget::eventFilter(watched, event);
}

// Over the plot, the point nearest the pointer across, and of the runs
// there the one nearest up or down: the pointer need not sit on a dot.
void SpeedGraph::hoverAt(const QPoint &at)
{
    const QPointF scene = m_view->mapToScene(at);
    const Run *best = nullptr;
    std::size_t bestIndex = 0;
    double bestDistance = 0;
    // The margin of 8 units lets points on the very edge of the plot be reached from just outside
    // it.
    if (m_chart->plotArea().adjusted(-8, -8, 8, 8).contains(scene)) {
        for (const Run &r : m_runs)
            for (std::size_t i = 0; i < r.points.size(); ++i) {
                // The curve tells the chart which axes to use. The value goes through toUnit()
                // just as in redraw(), or the position would not match the dot drawn.
                const QPointF p =
                    m_chart->mapToPosition(QPointF(toUnit(r.points[i].gib), r.points[i].mibPerS), r.curve);
                // Height counts an eighth: a point 10 units away across is as far as one 80 units
                // above. So the place along the axis decides first, and height picks between runs
                // at about the same place.
                const double d = std::hypot(p.x() - scene.x(), (p.y() - scene.y()) / 8);
                if (!best || d < bestDistance) {
                    bestDistance = d;
                    best = &r;
                    bestIndex = i;
                }
            }
    }
    // The pointer is off the plot, or no run has a point yet.
    if (!best) {
        QToolTip::hideText();
        return;
    }
    showTip(*best, best->points[bestIndex]);
}

void SpeedGraph::showTip(const Run &run, const SpeedPoint &point)
{
    const SpeedPoint *it = &point;
    QString tip = QStringLiteral("%1\nfile %2").arg(run.name).arg(it->file);
    // A point with chunk number 0 shows its file alone, without chunk and byte.
    if (it->chunk > 0)
        tip += QStringLiteral(", chunk %1 at byte %2").arg(it->chunk).arg(it->offset);
    tip += QStringLiteral("\n%1 MiB/s, %2 %3 written")
               .arg(rate(it->mibPerS), QString::number(toUnit(it->gib), 'f', 2),
                    m_inMiB ? QStringLiteral("MiB") : QStringLiteral("GiB"));
    if (it->celsius)
        tip += QStringLiteral("\nthe drive at %1 \u00b0C").arg(*it->celsius, 0, 'f', 0);
    // Kept besides being shown, so that the text can still be read after the tooltip is gone.
    m_lastTip = tip;
    QToolTip::showText(QCursor::pos(), tip, m_view);
}

void SpeedGraph::refresh()
{
    // The timer comes here four times a second; while the log's generation is the one last drawn,
    // there is nothing to do.
    if (m_log.generation() == m_drawn)
        return;
    m_drawn = m_log.generation();
    // Only the last job's run follows the log. Added runs keep the points they were loaded with,
    // though redraw() draws all of them again, as the axes are shared.
    Run &live = m_runs.front();
    live.points = speedPoints(m_log.records());
    live.summary = summarize(live.points);
    live.name = runName(m_log.run(), QStringLiteral("the last job")) + QStringLiteral(" (last job)");
    redraw();
}

// A CSV read on the runner: which, how far it has got, and what it gave.
struct SpeedGraph::Loading {
    QString path;
    // Atomic, because the reading thread writes it while the dialog's timer reads it on the
    // window's thread.
    std::atomic<double> progress = 0;
    // Run, reason and left out rows are written by the reading thread without a lock; readEnded()
    // looks at them only after the join.
    std::optional<LoadedRun> run;
    QString why;
    QStringList leftOut;
    QProgressDialog *dialog = nullptr;
    QTimer *bar = nullptr;   // the dialog's, until the reading ends
};

SpeedGraph::~SpeedGraph()
{
    m_reader.end();   // a file being read is given up at its next row
    // The reading function holds a reference to the Loading that m_read owns, so the thread must
    // be finished before the members are destroyed.
    m_reader.join();
}

void SpeedGraph::addRun(const QString &path)
{
    // Files queue up: several can be added while one is still being read, and they are loaded in
    // the order they came.
    m_toRead.push_back(path);
    readNext();
}

void SpeedGraph::readNext()
{
    // m_read is set for as long as a file is being read, so at most one is read at a time.
    // readEnded() comes back here for the next.
    if (m_read || m_toRead.empty())
        return;
    m_read = std::make_unique<Loading>();
    Loading &job = *m_read;
    job.path = m_toRead.front();
    m_toRead.pop_front();
    // A big file takes seconds: the window answers meanwhile, and a progress
    // with its Cancel shows once it has taken a moment.
    job.dialog = new QProgressDialog(QStringLiteral("Reading %1\u2026").arg(QFileInfo(job.path).fileName()),
                                     QStringLiteral("Cancel"), 0, 1000, this);
    job.dialog->setWindowTitle(kGraphTitle);
    job.dialog->setWindowModality(Qt::WindowModal);
    job.dialog->setMinimumDuration(300);
    // Otherwise the dialog would reset and hide itself when the bar reaches 1000, before
    // readEnded() has dealt with the result.
    job.dialog->setAutoReset(false);
    job.dialog->setAutoClose(false);
    job.bar = new QTimer(job.dialog);
    // The timer polls on the window's thread, so the reading thread never touches the dialog. It
    // turns the fraction read into thousandths: 0.25 sets the bar to 250.
    connect(job.bar, &QTimer::timeout, job.dialog, [this, &job] {
        if (job.dialog->wasCanceled())
            m_reader.stop();   // given up at its next row
        else
            job.dialog->setValue(static_cast<int>(job.progress * 1000));
    });
    job.bar->start(50);
    // Runs away from the window's thread and therefore writes only into the Loading. The reference
    // stays good because the Loading is freed in readEnded(), after the join.
    m_reader.start([&job](const StopToken &stop) {
        QFile f(job.path);
        if (!f.open(QIODevice::ReadOnly))
            job.why = f.errorString();
        else
            job.run = readRunCsv(QString::fromUtf8(f.readAll()), &job.why, &job.leftOut, [&](double p) {
                // Called as the rows are read: it hands on the progress, and a false answer makes
                // the reading give up.
                job.progress = p;
                return !stop.requested();
            });
    });
}

void SpeedGraph::readEnded()
{
    m_reader.join();
    // Moving it out leaves m_read empty, which is what allows readNext() to start the next file;
    // the Loading itself lives until the end of this method.
    const std::unique_ptr<Loading> job = std::move(m_read);
    // The dialog goes later, its timer now: it reads what is about to go.
    delete job->bar;
    job->dialog->deleteLater();
    // Both are asked, because the timer looks only every 50 ms: a Cancel pressed just before the
    // reading ended may not have reached the reader, yet its run must not be added.
    if (!m_reader.stopRequested() && !job->dialog->wasCanceled())
        loaded(job->path, *job);
    // Also after a cancelled or failed file: Cancel gives up one file, not those waiting behind
    // it.
    readNext();
}

// The common end of both ways to add a run, from a file and from the history. `fallback` is handed
// to runName() beside the run's own record.
void SpeedGraph::addLoaded(const LoadedRun &loaded, const QString &fallback)
{
    Run run;
    run.name = runName(loaded.run, fallback);
    run.points = speedPoints(loaded.records);
    run.summary = summarize(run.points);
    // Taken before the run is added: the first added run finds one run present and gets the second
    // colour. With six present the colours begin again.
    run.colour = kColours[m_runs.size() % std::size(kColours)];
    m_runs.push_back(run);
    addSeries(m_runs.back());
    redraw();
    // After redraw(), which rebuilds the list; before it the new row does not exist.
    m_list->setCurrentRow(static_cast<int>(m_runs.size()) - 1);
}

void SpeedGraph::addEarlierRun()
{
    const std::optional<RunRecord> &last = m_log.run();
    // Without a last job the key stays empty, the history is not opened, and the user is told that
    // there is no earlier run. It also means that `last` is set wherever it is used below.
    const QString drive = last ? driveKey(last->drive) : QString();
    std::vector<StoredRun> runs;
    if (!drive.isEmpty() && QFileInfo::exists(defaultHistoryPath())) {
        History history(defaultHistoryPath(), 1000);
        QString why;
        const auto kept = history.runs(drive, &why);
        if (!kept) {
            m_dialogs.message(this, QStringLiteral("The history cannot be read: %1").arg(why));
            return;
        }
        // Newest first, the last job itself left out.
        for (auto it = kept->rbegin(); it != kept->rend(); ++it)
            if (it->started != last->started)
                runs.push_back(*it);
    }
    if (runs.empty()) {
        m_dialogs.message(this, QStringLiteral("The history holds no earlier run of this drive."));
        return;
    }
    QStringList items;
    // The first 16 characters of an ISO time reach to the minutes; the T between date and time
    // becomes a space. Items keep the order of `runs`, so the choice is an index into it.
    for (const StoredRun &r : runs)
        items << QStringLiteral("%1  %2  %3").arg(r.started.left(16).replace(u'T', u' '), r.job, shownText(r.folder));
    const std::optional<int> chosen = m_dialogs.choose(this, QStringLiteral("Earlier runs of this drive"), items);
    if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(runs.size()))
        return;
    QString why;
    // The history keeps a run's records as text that the same reader takes as a file's. It is read
    // here at once, without a thread or a progress dialog.
    const std::optional<LoadedRun> loaded = readRunCsv(runs[static_cast<std::size_t>(*chosen)].records, &why);
    if (!loaded) {
        m_dialogs.message(this, QStringLiteral("Cannot add that run: %1").arg(why));
        return;
    }
    addLoaded(*loaded, QStringLiteral("an earlier run"));
}

void SpeedGraph::loaded(const QString &path, Loading &job)
{
    // An empty run means that the file could not be opened or read; `why` then holds the reason.
    // The message callback may be unset, in which case this passes silently.
    if (!job.run) {
        if (m_dialogs.message)
            m_dialogs.message(this, QStringLiteral("Cannot add %1 as a run: %2").arg(path, job.why));
        return;
    }
    // The run is added first, so that it is already in view when the message about left out rows
    // comes up.
    addLoaded(*job.run, QFileInfo(path).fileName());
    if (!job.leftOut.isEmpty() && m_dialogs.message) {
        // At most three reasons are quoted: of five left out rows the message counts 5, names
        // three and ends with an ellipsis.
        const qsizetype shown = std::min<qsizetype>(job.leftOut.size(), 3);
        m_dialogs.message(this,
                          QStringLiteral("%1 rows of %2 were left out, as no drive gives them: %3%4")
                              .arg(job.leftOut.size())
                              .arg(path, job.leftOut.mid(0, shown).join(QStringLiteral("; ")),
                                   job.leftOut.size() > shown ? QStringLiteral("; \u2026") : QString()));
    }
}

void SpeedGraph::removeSelectedRun()
{
    const int row = m_list->currentRow();
    // Checked here as well as by the button's state: row 0 and no selection both end here.
    if (row <= 0 || row >= runCount())
        return;   // the last job's run stays
    Run &run = m_runs[static_cast<std::size_t>(row)];
    // removeSeries() gives ownership back to the caller, so each series must be deleted here, and
    // before the erase below, which drops the only pointers to them in the run.
    for (QAbstractSeries *s :
         std::initializer_list<QAbstractSeries *>{run.curve, run.medianLine, run.cliff, run.heat}) {
        m_chart->removeSeries(s);
        delete s;
    }
    m_runs.erase(m_runs.begin() + row);
    redraw();
}

QString SpeedGraph::summaryText(const Run &run)
{
    // The summary of a run without points has no figures worth showing.
    if (run.points.empty())
        return run.name + QStringLiteral("\nnothing written yet");
    const CurveSummary &s = run.summary;
    // One arg() call fills all the places at once, so a percent sign followed by a digit in a
    // run's name is not taken for a place to fill.
    QString text = QStringLiteral("%1\nmin %2 \u00b7 median %3 \u00b7 mean %4 \u00b7 max %5 MiB/s")
                       .arg(run.name, rate(s.min), rate(s.median), rate(s.mean), rate(s.max));
    const QString heat = slowdownHeat(s);
    // A slowdown found is told even for a short run. Without one, a run that ends below 2 GiB is
    // called too short, and only a longer one is said not to slow down.
    if (s.slowsAfterGiB)
        text += QStringLiteral("\nslows after %1 GiB, then %2 MiB/s%3")
                    .arg(QString::number(*s.slowsAfterGiB, 'f', 1), rate(s.sustained.value_or(0)),
                         heat.isEmpty() ? QString() : QStringLiteral("; ") + heat);
    else if (run.points.back().gib < 2.0)
        text += QStringLiteral("\nunder 2 GiB: too short to tell where it slows");
    else
        text += QStringLiteral("\nno slowdown");
    return text;
}

// Draws everything anew from m_runs. The unit and the axis ranges come first, from all runs
// together, because toUnit() and the median lines below depend on them; then each run fills its
// series and its list entry.
void SpeedGraph::redraw()
{
    double right = 0, top = 0;
    for (const Run &r : m_runs)
        for (const SpeedPoint &p : r.points) {
            right = std::max(right, p.gib);
            top = std::max(top, p.mibPerS);
        }
    // MiB for jobs under a GiB, GiB from there on.
    m_inMiB = right < 1.0;
    m_x->setTitleText(m_inMiB ? QStringLiteral("written (MiB)") : QStringLiteral("written (GiB)"));
    // Without points the axes still get a range: up to 1 across and up to 100 in height.
    fitAxis(m_x, right > 0 ? toUnit(right) : 1);
    // Five per cent of headroom keeps a peak off the upper edge: a top of exactly 200 would end
    // the axis at 200, while 210 gives steps of 50 and an axis up to 250.
    fitAxis(m_y, top > 0 ? top * 1.05 : 100);
    // The drive's temperature where a run tells it; no axis for none.
    double hottest = 0;
    for (Run &r : m_runs) {
        QList<QPointF> heat;
        for (const SpeedPoint &p : r.points)
            if (p.celsius) {
                heat << QPointF(toUnit(p.gib), *p.celsius);
                hottest = std::max(hottest, *p.celsius);
            }
        // Replaced even when empty, so that a former job's temperatures disappear.
        r.heat->replace(heat);
    }
    // `hottest` starts at zero, so the axis stays hidden when no point has a temperature or none
    // is above zero.
    m_heat->setVisible(hottest > 0);
    if (hottest > 0)
        fitAxis(m_heat, hottest * 1.1);

    // Clearing the list loses the selection, so the row is remembered and set again at the end.
    // Without this, each refresh of a running job would deselect the run the user picked.
    const int keep = m_list->currentRow();
    m_list->clear();
    for (const Run &r : m_runs) {
        QList<QPointF> pts;
        pts.reserve(static_cast<qsizetype>(r.points.size()));
        for (const SpeedPoint &p : r.points)
            pts << QPointF(toUnit(p.gib), p.mibPerS);
        // Point for point in the order of r.points: hoverAt() and pointInView() count on curve and
        // points belonging together. One replace() call also spares a redraw for every point.
        r.curve->replace(pts);
        r.curve->setName(r.name);
        // Spans the whole width, from 0 to the axis end that fitAxis() has just set; a run without
        // points gets no line.
        r.medianLine->replace(pts.isEmpty() ? QList<QPointF>{}
                                            : QList<QPointF>{{0, r.summary.median}, {m_x->max(), r.summary.median}});
        QList<QPointF> cliff;
        if (r.summary.slowsAfterGiB) {
            // The mark stands where the slowdown begins, at the height of the first point beyond
            // it. If the run has no point beyond, `cliff` stays empty and an old mark is removed.
            const auto at = std::find_if(r.points.begin(), r.points.end(),
                                         [&](const SpeedPoint &p) { return p.gib > *r.summary.slowsAfterGiB; });
            if (at != r.points.end())
                cliff << QPointF(toUnit(*r.summary.slowsAfterGiB), at->mibPerS);
            r.cliff->setPointLabelsFormat(
                QStringLiteral("slows after %1 GiB").arg(QString::number(*r.summary.slowsAfterGiB, 'f', 1)));
        }
        r.cliff->replace(cliff);
        auto *item = new QListWidgetItem(summaryText(r));
        QPixmap swatch(12, 12);
        swatch.fill(r.colour);
        item->setIcon(QIcon(swatch));
        m_list->addItem(item);
    }
    // When the last row was removed, the one now last is selected: row 2 of three becomes row 1 of
    // two. With no selection before, -1 stays -1.
    m_list->setCurrentRow(std::min(keep, m_list->count() - 1));
    // Set here too, because clearing and refilling the list changes the row along the way.
    m_remove->setEnabled(m_list->currentRow() > 0);
    m_view->viewport()->update();
}

bool SpeedGraph::savePicture(const QString &path, int scale)
{
    // With scale 2 a widget 900 wide gives 1800 pixels. The device pixel ratio lets render() go on
    // in the widget's own units, so text and lines come out finer and not just enlarged.
    QImage image(m_picture->size() * scale, QImage::Format_ARGB32);
    image.setDevicePixelRatio(scale);
    // The new image has undefined pixels, and anything the widget does not paint would show them.
    image.fill(Qt::white);
    {
        // The runs as they are, without the selection's highlight.
        const int selected = m_list->currentRow();
        m_list->setCurrentRow(-1);
        QPainter painter(&image);
        m_picture->render(&painter);
        m_list->setCurrentRow(selected);
    }
    // Written beside and put in place whole: a picture is never seen half
    // written, and a failed save leaves what was there before.
    QSaveFile file(path);
    // The order matters: only commit() puts the file in place, and it is reached only when the
    // whole image was written. Otherwise the unfinished file is discarded with the QSaveFile.
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit())
        return true;
    if (m_dialogs.message)
        m_dialogs.message(this, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    return false;
}

void SpeedGraph::savePictureAsked(int scale)
{
    const QString name = QStringLiteral(ZFM_NAME "-speed.png");
    // Both callbacks may be unset. Without a start folder the dialog is offered the bare file
    // name.
    const QString folder = m_saveStart ? m_saveStart() : QString();
    // An empty answer means that no file was chosen. m_saved is told only after the picture has
    // really been written.
    if (const std::optional<QString> path =
            m_dialogs.saveFile(this,
                               {QStringLiteral("Save as PNG"), folder.isEmpty() ? name : folder + u'/' + name,
                                QStringLiteral("PNG images (*.png)")}))
        if (savePicture(*path, scale) && m_saved)
            m_saved(*path);
}

qsizetype SpeedGraph::pointCount() const
{
    // Counts what the last job's curve shows, which is what the latest redraw() gave it, not what
    // the log may hold by now.
    return m_runs.front().curve->count();
}

double SpeedGraph::medianRate() const
{
    return m_runs.front().summary.median;
}

QStringList SpeedGraph::legendNames() const
{
    QStringList names;
    // The name is the first line of a list entry, as summaryText() puts it there.
    for (int i = 0; i < m_list->count(); ++i)
        names << m_list->item(i)->text().section(u'\n', 0, 0);
    return names;
}

QStringList SpeedGraph::summaries() const
{
    QStringList out;
    for (const Run &r : m_runs)
        out << summaryText(r);
    return out;
}

QStringList SpeedGraph::axisLabels(Qt::Orientation o) const
{
    // What the scene holds as text beside the plot, from left to right or top to bottom.
    const QRectF plot = m_chart->plotArea();
    // Each text is kept with its place along the axis, so that sorting the pairs puts the labels
    // in order.
    std::vector<std::pair<double, QString>> found;
    for (QGraphicsItem *item : m_view->scene()->items()) {
        if (!item)
            continue;
        QString text;
        if (const auto *t = dynamic_cast<QGraphicsTextItem *>(item))
            text = t->toPlainText();
        else if (const auto *s = dynamic_cast<QGraphicsSimpleTextItem *>(item))
            text = s->text();
        if (text.isEmpty() || !item->isVisible())
            continue;
        const QRectF r = item->sceneBoundingRect();
        // Vertical labels end at the plot's left edge, which leaves out the temperature axis at
        // the right; the size limits leave out taller or wider text. The height is stored negated,
        // so sorting starts with the lowest label on the screen, the axis's smallest value.
        if (o == Qt::Vertical && r.right() <= plot.left() + 1 && r.height() < 40 && r.width() < 80)
            found.emplace_back(-r.center().y(), text);
        else if (o == Qt::Horizontal && r.top() >= plot.bottom() - 1 && r.top() < plot.bottom() + 30)
            found.emplace_back(r.center().x(), text);
    }
    std::sort(found.begin(), found.end());
    QStringList out;
    for (const auto &f : found)
        out << f.second;
    return out;
}

QString SpeedGraph::xTitle() const
{
    return m_x->titleText();
}

QString SpeedGraph::heatTitle() const
{
    // The title text is set from the start, so visibility decides whether there is an axis to
    // name.
    return m_heat->isVisible() ? m_heat->titleText() : QString();
}

QPoint SpeedGraph::pointInView(int run, int index) const
{
    const Run &r = m_runs.at(static_cast<std::size_t>(run));
    // The curve's values are already in the unit shown, so they need no toUnit() before they are
    // mapped to the chart and on to the view.
    const QPointF value = r.curve->at(index);
    return m_view->mapFromScene(m_chart->mapToPosition(value, r.curve));
}

}   // namespace zfm
