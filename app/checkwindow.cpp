// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/checkwindow.h"

#include "app/accessibility.h"
#include "jobs/history.h"
#include "jobs/recordtext.h"
#include "jobs/results.h"
#include "storage/clock.h"
#include "storage/formats.h"
#include "version.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>

namespace zfm {

namespace {

// Fills the drive behind a folder with checkable data, reads it back and shows rates and a
// verdict. start() refreshes the plan and asks about a doubtful folder, then run() hands a
// DriveCheck to m_jobs. Its events reach showEvents(), which draws the curves, while a timer lets
// showProgress() poll the byte counters for the bars. ended() joins the job, shows the verdict,
// stores the run in the history and may begin another pass. The job fills m_outcome and m_deleted,
// so during a check the window leaves them alone until that join.
const QString kTitle = QStringLiteral("Check drive");
const QColor kWriteColour(0x00, 0x72, 0xb2), kReadColour(0xd5, 0x5e, 0x00);

QString rateText(double mibPerS)
{
    // One decimal below 100, none from there on: 42.37 gives "42.4 MiB/s" and 123.4 gives "123
    // MiB/s".
    return QStringLiteral("%1 MiB/s").arg(mibPerS, 0, 'f', mibPerS < 100 ? 1 : 0);
}

QString timeText(double seconds)
{
    // Rounded before the units are chosen, so 59.6 becomes "1 min 0 s" and not "60 s". 3725 gives
    // "1 h 2 min": from an hour on the seconds are dropped.
    const auto s = static_cast<long long>(std::llround(seconds));
    if (s >= 3600)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    if (s >= 60)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 s").arg(s);
}

// What is unknown is left out, with no gap in its place. File system vfat, source /dev/sdb1, disk
// sdb and serial 42 give three parts split by middle dots, the last one "sdb serial 42".
QString driveText(const RunRecord &r)
{
    const DriveInfo &d = r.drive;
    QStringList parts;
    if (!d.fsType.isEmpty())
        parts << shownText(d.fsType);
    if (!d.source.isEmpty())
        parts << shownText(d.source);
    QStringList disk;
    if (!d.disk.isEmpty())
        disk << shownText(d.disk);
    if (!d.model.isEmpty())
        disk << shownText(d.model);
    if (d.diskBytes)
        disk << sizeText(*d.diskBytes);
    if (!d.serial.isEmpty())
        disk << QStringLiteral("serial ") + shownText(d.serial);
    if (!disk.isEmpty())
        parts << disk.join(u' ');
    return parts.isEmpty() ? QStringLiteral("the drive does not say what it is")
                           : parts.join(QStringLiteral(" \u00b7 "));
}

// Asked once before a check of the system's own drive, or of an empty
// mount point whose drive is not there.
QString systemDriveQuestion(const QString &folder, const SystemDriveFinding &found)
{
    // An empty answer means that nothing needs asking, and start() then goes ahead without a
    // dialog.
    switch (found.kind) {
    case SystemDriveFinding::SystemDrive:
        // The three texts go in with one arg() call: a folder name that contains "%2" is not
        // filled in again, as it would be by a chain of calls.
        return QStringLiteral("%1 is on the drive the system runs from (%2 holds %3). The check fills it to the last "
                              "byte: programs that write to it may fail until the check ends and its files are "
                              "deleted.\n\nCheck it anyway?")
            .arg(shownText(folder), found.drive, found.place);
    case SystemDriveFinding::NotMounted:
        return QStringLiteral("%1 is not mounted: /etc/fstab mounts a drive there, and the folder is the empty one "
                              "under it. The check would fill the drive beneath it.\n\nCheck it anyway?")
            .arg(shownText(folder));
    case SystemDriveFinding::None:
        break;
    }
    return {};
}

// FAT, exFAT and NTFS keep no unwritten extents, so their free space cannot
// be probed quickly; the device itself can, as root and unmounted.
QString quickProbeHint(const DriveInfo &drive)
{
    static const QStringList whole{QStringLiteral("vfat"),       QStringLiteral("msdos"),
                                   QStringLiteral("exfat"),      QStringLiteral("ntfs"),
                                   QStringLiteral("ntfs3"),      QStringLiteral("fuseblk"),
                                   QStringLiteral("fuse.exfat"), QStringLiteral("fuse.ntfs-3g")};
    if (!whole.contains(drive.fsType))
        return {};
    // The whole disk comes before the partition: disk sdb gives /dev/sdb even when the source is
    // /dev/sdb1. A source outside /dev, such as a network share, gets no hint.
    const QString device = !drive.disk.isEmpty() ? QStringLiteral("/dev/") + drive.disk : drive.source;
    if (!device.startsWith(QStringLiteral("/dev/")))
        return {};
    return QStringLiteral("Quicker, in seconds: as root, with the drive unmounted, \"zfm probe --device %1\" probes "
                          "the device itself and puts back every block it changes.")
        .arg(shownText(device));
}

}   // namespace

// The functions given to m_jobs capture `this` while the widgets do not exist yet. That holds
// because no job is started before run(). The commands a job sends are ignored, since this window
// has nothing for them to act on.
CheckWindow::CheckWindow(const QString &folder, Dialogs dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), m_dialogs(std::move(dialogs)), m_folder(folder),
      m_jobs({m_noSettings, [this](const std::vector<JobEvent> &events) { showEvents(events); },
              [this] { emit jobEventsWaiting(); }, [](const JobCommand &) {}, [this] { ended(); }})
{
    setObjectName(QStringLiteral("CheckWindow"));
    // Queued, so that drain() runs from this window's event loop whichever thread emits the
    // signal. It leads to showEvents(), which touches widgets and a chart, and those belong to the
    // window's thread.
    connect(
        this, &CheckWindow::jobEventsWaiting, this, [this] { m_jobs.drain(); }, Qt::QueuedConnection);
    setWindowTitle(kTitle + QStringLiteral(" \u2013 " ZFM_NAME));
    // Closing deletes the window, so it must be created with new. During a check the destructor
    // then ends the job.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);

    auto *where = new QGridLayout;
    auto *folderCaption = new QLabel(QStringLiteral("Folder:"), this);
    m_folderLabel = new QLabel(this);
    m_folderLabel->setObjectName(QStringLiteral("CheckFolder"));
    m_folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A folder name may hold anything, also what looks like markup; as plain text it is shown
    // letter by letter.
    m_folderLabel->setTextFormat(Qt::PlainText);
    folderCaption->setBuddy(m_folderLabel);
    m_folderLabel->setAccessibleDescription(QStringLiteral("The folder checked"));
    m_change = new QPushButton(QStringLiteral("Change\u2026"), this);
    m_change->setObjectName(QStringLiteral("CheckChange"));
    named(m_change, QStringLiteral("Change folder"), QStringLiteral("Choose the folder on the drive to check"));
    auto *driveCaption = new QLabel(QStringLiteral("Drive:"), this);
    m_drive = new QLabel(this);
    m_drive->setObjectName(QStringLiteral("CheckDrive"));
    m_drive->setTextFormat(Qt::PlainText);
    m_drive->setAccessibleDescription(QStringLiteral("The drive behind the folder"));
    m_planLabel = new QLabel(this);
    m_planLabel->setObjectName(QStringLiteral("CheckPlan"));
    m_planLabel->setTextFormat(Qt::PlainText);
    m_planLabel->setWordWrap(true);
    m_planLabel->setAccessibleDescription(QStringLiteral("What the check does"));
    where->addWidget(folderCaption, 0, 0);
    where->addWidget(m_folderLabel, 0, 1);
    where->addWidget(m_change, 0, 2);
    where->addWidget(driveCaption, 1, 0);
    where->addWidget(m_drive, 1, 1, 1, 2);
    where->addWidget(m_planLabel, 2, 0, 1, 3);
    where->setColumnStretch(1, 1);
    layout->addLayout(where);

    auto *buttons = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_start->setObjectName(QStringLiteral("CheckStart"));
    named(m_start, QStringLiteral("Start"), QStringLiteral("Fill the drive with checkable data and read it back"));
    m_stopButton = new QPushButton(QStringLiteral("Stop"), this);
    m_stopButton->setObjectName(QStringLiteral("CheckStop"));
    named(m_stopButton, QStringLiteral("Stop"), QStringLiteral("End the check with what was checked so far"));
    m_stopButton->setEnabled(false);
    buttons->addWidget(m_start);
    buttons->addWidget(m_stopButton);
    buttons->addStretch();
    layout->addLayout(buttons);

    auto *bars = new QGridLayout;
    auto *writeCaption = new QLabel(QStringLiteral("Writing:"), this);
    m_writeBar = new QProgressBar(this);
    m_writeBar->setObjectName(QStringLiteral("CheckWriteProgress"));
    named(m_writeBar, QStringLiteral("Writing progress"));
    writeCaption->setBuddy(m_writeBar);
    auto *readCaption = new QLabel(QStringLiteral("Reading back:"), this);
    m_readBar = new QProgressBar(this);
    m_readBar->setObjectName(QStringLiteral("CheckReadProgress"));
    named(m_readBar, QStringLiteral("Reading progress"));
    readCaption->setBuddy(m_readBar);
    for (QProgressBar *b : {m_writeBar, m_readBar}) {
        // The bars count in thousandths, which moves them more smoothly than percent would. The
        // text still shows percent: a value of 421 reads "42%".
        b->setRange(0, 1000);
        b->setValue(0);
        b->setFormat(QStringLiteral("%p%"));
    }
    bars->addWidget(writeCaption, 0, 0);
    bars->addWidget(m_writeBar, 0, 1);
    bars->addWidget(readCaption, 1, 0);
    bars->addWidget(m_readBar, 1, 1);
    layout->addLayout(bars);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("CheckStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAccessibleDescription(QStringLiteral("Progress"));
    layout->addWidget(m_status);

    // The chunk rates as they come: writing solid, reading dashed, so that
    // colour is not the only sign.
    auto *chart = new QChart;
    chart->setTitle(QStringLiteral("Rate of each chunk"));
    m_writeCurve = new QLineSeries(chart);
    m_writeCurve->setName(QStringLiteral("writing"));
    QPen writePen(kWriteColour, 2);
    m_writeCurve->setPen(writePen);
    m_readCurve = new QLineSeries(chart);
    m_readCurve->setName(QStringLiteral("reading back (dashed)"));
    QPen readPen(kReadColour, 2);
    readPen.setStyle(Qt::DashLine);
    m_readCurve->setPen(readPen);
    chart->addSeries(m_writeCurve);
    chart->addSeries(m_readCurve);
    m_xAxis = new QValueAxis(chart);
    m_xAxis->setTitleText(QStringLiteral("GiB"));
    m_xAxis->setLabelFormat(QStringLiteral("%.2f"));
    m_xAxis->setRange(0, 1);
    m_yAxis = new QValueAxis(chart);
    m_yAxis->setTitleText(QStringLiteral("MiB/s"));
    m_yAxis->setLabelFormat(QStringLiteral("%.0f"));
    m_yAxis->setRange(0, 1);
    // The axes must belong to the chart before a series can be attached to them, and the same goes
    // for the series added above.
    chart->addAxis(m_xAxis, Qt::AlignBottom);
    chart->addAxis(m_yAxis, Qt::AlignLeft);
    for (QLineSeries *s : {m_writeCurve, m_readCurve}) {
        s->attachAxis(m_xAxis);
        s->attachAxis(m_yAxis);
    }
    // The view takes ownership of the chart, and with it of the curves and axes made as its
    // children.
    auto *view = new QChartView(chart, this);
    view->setObjectName(QStringLiteral("CheckCurve"));
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(200);
    named(view, QStringLiteral("Rate curve"), QStringLiteral("The rate of each chunk written and read back"));
    layout->addWidget(view, 1);

    m_verdict = new QLabel(this);
    m_verdict->setObjectName(QStringLiteral("CheckVerdict"));
    m_verdict->setTextFormat(Qt::PlainText);
    m_verdict->setWordWrap(true);
    m_verdict->setFocusPolicy(Qt::StrongFocus);   // it takes the focus when it appears: a screen reader reads it
    m_verdict->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont big = m_verdict->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    m_verdict->setFont(big);
    m_verdict->setAccessibleDescription(QStringLiteral("Verdict"));
    layout->addWidget(m_verdict);
    m_table = new QTableWidget(0, 2, this);
    m_table->setObjectName(QStringLiteral("CheckFindings"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Finding"), QStringLiteral("Value")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setMinimumHeight(120);
    named(m_table, QStringLiteral("Findings"));
    layout->addWidget(m_table);

    auto *after = new QHBoxLayout;
    m_deleteBox = new QCheckBox(QStringLiteral("Delete the check's files"), this);
    m_deleteBox->setObjectName(QStringLiteral("CheckDeleteFiles"));
    m_deleteBox->setChecked(true);
    named(m_deleteBox, QStringLiteral("Delete the check's files"),
          QStringLiteral("When the check ends, delete the files it wrote"));
    m_repeatBox = new QCheckBox(QStringLiteral("Repeat until it fails"), this);
    m_repeatBox->setObjectName(QStringLiteral("CheckRepeat"));
    named(m_repeatBox, QStringLiteral("Repeat until it fails"),
          QStringLiteral("Check the drive again and again, as endurance tests wear a card out, until a check finds "
                         "data lost or fails, or Stop"));
    m_save = new QPushButton(QStringLiteral("Save report\u2026"), this);
    m_save->setObjectName(QStringLiteral("CheckSave"));
    named(m_save, QStringLiteral("Save report"), QStringLiteral("Save every record of the check as CSV"));
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setObjectName(QStringLiteral("CheckCopy"));
    named(m_copy, QStringLiteral("Copy"), QStringLiteral("Copy the verdict as text"));
    // There is nothing to save or copy until ended() turns these two on.
    m_save->setEnabled(false);
    m_copy->setEnabled(false);
    after->addWidget(m_deleteBox);
    after->addWidget(m_repeatBox);
    after->addStretch();
    after->addWidget(m_save);
    after->addWidget(m_copy);
    layout->addLayout(after);

    connect(m_change, &QPushButton::clicked, this, &CheckWindow::changeFolder);
    connect(m_start, &QPushButton::clicked, this, &CheckWindow::start);
    connect(m_stopButton, &QPushButton::clicked, this, &CheckWindow::stop);
    connect(m_save, &QPushButton::clicked, this, &CheckWindow::saveReport);
    connect(m_copy, &QPushButton::clicked, this, &CheckWindow::copyVerdict);
    // The job looks at m_deleteAfter when its check is over, so a change of the box while it runs
    // still counts.
    connect(m_deleteBox, &QCheckBox::toggled, this, [this](bool on) { m_deleteAfter = on; });
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, &CheckWindow::showProgress);
    resize(640, 720);
    // Last, because it writes into the labels and the Start button made above.
    showPlan();
}

CheckWindow::~CheckWindow()
{
    m_jobs.end();   // ends within the write or read in flight
    // The job uses m_check, m_outcome and m_deleted. It must be gone before the members are
    // destroyed.
    m_jobs.join();
}

void CheckWindow::setFolder(const QString &folder)
{
    // The running check writes to the old folder, and its verdict must not appear under a new one.
    if (running())
        return;
    if (folder != m_folder) {
        // A verdict is of the drive it was reached on: a new folder clears it.
        m_verdict->clear();
        m_table->setRowCount(0);
        m_status->clear();
        m_writeBar->setValue(0);
        m_readBar->setValue(0);
        m_writeCurve->clear();
        m_readCurve->clear();
        m_save->setEnabled(false);
        m_copy->setEnabled(false);
        m_outcome = {};
        m_deleted.reset();
    }
    // The same folder given again keeps its verdict and just has its plan read anew.
    m_folder = folder;
    showPlan();
}

void CheckWindow::changeFolder()
{
    if (running())
        return;
    const QString chosen = browseFolder(this, m_folder, m_dialogs.folder);
    // An empty choice is a cancelled dialog and leaves the folder as it was.
    if (!chosen.isEmpty())
        setFolder(chosen);
}

// Reads the drive anew at each call and replaces m_plan. It is called whenever the numbers may
// have moved: for a new folder, before each pass and after a check has ended.
void CheckWindow::showPlan()
{
    m_folderLabel->setText(shownText(m_folder));
    m_plan = checkPlan(QStringLiteral("zindrelfilemaker"), m_folder);
    m_drive->setText(driveText(m_plan->run));
    // Without a known free space there is no amount to write, so the text says so and Start is
    // turned off below.
    if (m_plan->free) {
        QString text = QStringLiteral("%1 free. The check writes %2 of checkable data into ZindrelFile*.junk files "
                                      "here, then reads it back.")
                           .arg(sizeText(*m_plan->free), sizeText(m_plan->writes()));
        // Older junk files count as room to write, because the check deletes them before it fills
        // the drive.
        if (m_plan->clears.files > 0)
            text += QStringLiteral(" That counts the %1 older ZindrelFile*.junk %2 (%3) in this folder, which it "
                                   "deletes first.")
                        .arg(m_plan->clears.files)
                        .arg(m_plan->clears.files == 1 ? u"file" : u"files")
                        .arg(sizeText(m_plan->clears.bytes));
        if (m_plan->reservedForRoot > 0)
            text += QStringLiteral(" The %1 held for root stay unwritten and unchecked: check as root to include them.")
                        .arg(sizeText(m_plan->reservedForRoot));
        if (const QString quick = quickProbeHint(m_plan->run.drive); !quick.isEmpty())
            text += u' ' + quick;
        m_planLabel->setText(text);
    } else {
        m_planLabel->setText(QStringLiteral("The free space of this folder cannot be read."));
    }
    m_start->setEnabled(m_plan->free.has_value());
}

void CheckWindow::start()
{
    if (running())
        return;
    // The drive may have filled up or been changed since the plan was last shown, and both the
    // question and the amount to write depend on it.
    showPlan();
    if (!m_plan->free)
        return;
    // Asked here and not in run(), so that further passes of a repeated check do not stop for an
    // answer.
    if (const QString question = systemDriveQuestion(m_folder, m_plan->systemDrive);
        !question.isEmpty() && !m_dialogs.ask(this, question))
        return;
    m_pass = 1;
    run();
}

// Begins one pass, from start() or from ended() when repeating. Needs a fresh m_plan whose free
// space is known and no job under way, for it replaces m_check, which a running job would still be
// using.
void CheckWindow::run()
{
    m_writeCurve->clear();
    m_readCurve->clear();
    m_writtenGiB = m_readGiB = m_maxRate = 0;
    m_planned = m_plan->writes();
    m_writeBar->setValue(0);
    m_readBar->setValue(0);
    m_verdict->clear();
    m_table->setRowCount(0);
    m_save->setEnabled(false);
    m_copy->setEnabled(false);
    m_deleted.reset();
    m_outcome = {};
    // Set from the box again at each pass, so that the flag and what the window shows agree from
    // the outset.
    m_deleteAfter = m_deleteBox->isChecked();
    m_check = std::make_unique<DriveCheck>(QStringLiteral("zindrelfilemaker"), m_folder, m_jobs);
    m_start->setEnabled(false);
    m_change->setEnabled(false);
    m_stopButton->setEnabled(true);
    m_status->setText(QStringLiteral("Writing\u2026"));
    m_progressReads = false;
    // The counter holds a bare pointer to the check. It is set right after m_check was replaced,
    // so the progress model is not left asking the one just destroyed.
    m_progress.setCounter([check = m_check.get()] { return check->bytesWritten(); });
    // The planned bytes serve as the total for now, with 0 for the number of files. showEvents()
    // begins the count again with exact numbers when the plan event arrives.
    m_progress.begin({Job::Fill, 0, m_planned}, preciseMs());
    // The files are deleted within the job, after the check and whatever its outcome, so a stopped
    // check clears up as well. As this comes before ended(), showVerdict() can already tell how
    // the deletion went.
    m_running = m_jobs.start([this](const StopToken &stop) {
        m_outcome = m_check->run(stop);
        if (m_deleteAfter)
            m_deleted = m_check->deleteFiles();
    });
    m_timer->start();
}

void CheckWindow::stop()
{
    if (!running())
        return;
    // This is a request and does not wait. The job winds up in its own time, and ended() then puts
    // the buttons back.
    m_jobs.stop();
    m_stopButton->setEnabled(false);
    m_status->setText(QStringLiteral("Stopping\u2026"));
}

void CheckWindow::showProgress()
{
    if (!m_jobs.busy())
        return;   // its end is on its way
    const double now = preciseMs();
    const bool reading = m_check->reading();
    if (reading && !m_progressReads) {
        // The reading begins: the same model, counting what is read back of
        // what was written.
        m_progressReads = true;
        m_progress.setCounter([check = m_check.get()] { return check->bytesRead(); });
        m_progress.begin({Job::Verify, 0, m_check->bytesWritten()}, now);
    }
    const Lane::Reading r = m_progress.read(now);
    // A total of 0 gives 0 instead of a division by it, and more than the total is held at 1. With
    // 3 of 4 GiB done the part is 0.75 and the bar stands at 750.
    const double part = r.total ? std::min(1.0, double(r.done) / double(r.total)) : 0;
    (reading ? m_readBar : m_writeBar)->setValue(static_cast<int>(part * 1000));
    // The last bytes may have been written between two ticks of the timer, which would leave this
    // bar a little short of its end.
    if (reading)
        m_writeBar->setValue(1000);
    QString s = QStringLiteral("%1: %2 of %3, %4")
                    .arg(reading ? QStringLiteral("Reading back") : QStringLiteral("Writing"), sizeText(r.done),
                         sizeText(r.total), rateText(r.rate));
    // The time left is added just when the progress model can give one.
    if (r.secondsLeft)
        s += QStringLiteral(", %1 left").arg(timeText(*r.secondsLeft));
    // Once a stop is asked for, the text "Stopping…" stays until the end.
    if (!m_jobs.stopRequested())
        m_status->setText(s);
}

void CheckWindow::showEvents(const std::vector<JobEvent> &events)
{
    // The records and the plan; the main window's captions are not this window's.
    for (const JobEvent &e : events) {
        if (const auto *plan = std::get_if<ev::FillPlanned>(&e); plan && plan->plan) {
            // Full files plus a shorter last one. Three full files and a rest of 100 bytes make
            // three times kFillFileBytes plus 100 in bytes, and four files.
            m_planned = plan->plan->count * kFillFileBytes + plan->plan->rest;
            // Once the reading is being counted, a plan that arrives late must not set the model
            // back to the writing.
            if (!m_progressReads)
                m_progress.begin({Job::Fill, plan->plan->count + (plan->plan->rest > 0), m_planned}, preciseMs());
        }
        const auto *c = std::get_if<ev::ChunkDone>(&e);
        // A chunk that took no measurable time has no rate to draw. It does not move the curve
        // along either.
        if (!c || c->record.ms <= 0)
            continue;
        // Each chunk's rate over the bytes it holds: a step a chunk.
        const bool reading = c->record.job == Job::Verify;
        // A reference, so that the addition below moves the position of the right curve. Both
        // curves start at 0, which lays the reading over the writing of the same amount.
        double &at = reading ? m_readGiB : m_writtenGiB;
        const double rate = mibPerSecond(c->record.bytes, c->record.ms);
        QLineSeries *curve = reading ? m_readCurve : m_writeCurve;
        // Two points at one rate make a flat step. A chunk of 0.5 GiB at 80 MiB/s that starts at 1
        // GiB runs from (1, 80) to (1.5, 80), and the next chunk begins at 1.5 with a rate of its
        // own.
        curve->append(at, rate);
        at += double(c->record.bytes) / kGiB;
        curve->append(at, rate);
        m_maxRate = std::max(m_maxRate, rate);
        m_xAxis->setRange(0, std::max({m_writtenGiB, m_readGiB}));
        // A tenth of headroom over the fastest chunk of both curves: 80 MiB/s gives 88. The range
        // is set from the plain numbers each time, because applyNiceNumbers() then widens it to
        // round ones.
        m_yAxis->setRange(0, m_maxRate * 1.1);
        m_xAxis->applyNiceNumbers();
        m_yAxis->applyNiceNumbers();
    }
}

void CheckWindow::ended()
{
    m_timer->stop();
    // Nothing below may read m_outcome, m_deleted or the records before this join: until then the
    // job may still be writing them.
    m_jobs.join();
    m_running = false;
    m_stopButton->setEnabled(false);
    m_start->setEnabled(true);
    m_change->setEnabled(true);
    // A check that was refused or failed early may have no records, and then there is no report to
    // save.
    m_save->setEnabled(!m_check->records().empty());
    m_copy->setEnabled(true);
    if (m_outcome.read) {   // the writing ended; the reading too, unless it was stopped
        m_writeBar->setValue(1000);
        if (m_outcome.status != CheckOutcome::Status::Stopped)
            m_readBar->setValue(1000);
    }
    m_status->setText(QString());
    // Comes before the prefix and the history row below, since it sets the verdict's text and
    // empties the table.
    showVerdict(m_outcome);
    // Again and again while the drive holds, each pass a check of its own.
    const bool again = m_repeatBox->isChecked() && m_outcome.status == CheckOutcome::Status::Holds;
    // Just a verdict of Holds leads to another pass; an unproven check ends the repeating as a
    // failed one does. The third pass reads "Pass 3: " when another follows and "In pass 3: " when
    // it was the last.
    if (m_repeatBox->isChecked())
        m_verdict->setText((again ? QStringLiteral("Pass %1: ") : QStringLiteral("In pass %1: ")).arg(m_pass)
                           + m_verdict->text());
    // Kept as zfm's runs are; one that cannot be says so in the table.
    if (QString why; !keepRun(m_check->records(), defaultHistoryPath(), 1000, &why))
        addRow(QStringLiteral("History"), QStringLiteral("this check is not kept: ") + shownText(why));
    // The check has changed the free space, by files kept or by older ones deleted.
    showPlan();
    if (again) {
        ++m_pass;
        // Goes by way of the event loop, so that the next job is not started from within the
        // callback of the one just ended. With `this` as its context the call is dropped if the
        // window is closed first.
        QTimer::singleShot(0, this, [this] {
            showPlan();
            if (m_plan->free && !running())
                run();
            else
                emit finished();
        });
        // finished() is held back between passes: it tells the end of the whole series.
        return;
    }
    // The verdict takes the focus, so that a screen reader reads it out.
    activateWindow();
    m_verdict->setFocus(Qt::OtherFocusReason);
    emit finished();
}

void CheckWindow::addRow(const QString &what, const QString &value)
{
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    m_table->setItem(row, 0, new QTableWidgetItem(what));
    m_table->setItem(row, 1, new QTableWidgetItem(value));
}

// Fills the verdict and the table from the outcome alone, apart from the run's start, the drive's
// history and the deletion. Expects the job to have ended, and m_check and m_plan to be those of
// the check shown.
void CheckWindow::showVerdict(const CheckOutcome &o)
{
    using S = CheckOutcome::Status;
    const std::uint64_t held = o.read ? o.read->okBytes : 0;
    // After a reading, what was judged counts, good and bad together: 30 GiB held and 2 GiB bad
    // give "only 30 of the 32 written". Without one there is just the count kept while writing.
    const std::uint64_t written = o.read ? o.read->okBytes + o.read->badBytes : o.written.bytes;
    QString sentence;
    switch (o.status) {
    case S::Holds:
        sentence = QStringLiteral("This drive holds %1 as written. Writing ran at %2 (median), reading at %3.")
                       .arg(sizeText(held), rateText(o.writeCurve.median), rateText(o.readCurve.median));
        break;
    case S::HoldsOnly:
        sentence = QStringLiteral("This drive holds only %1 of the %2 written: the rest is lost. It is not the "
                                  "size it claims.")
                       .arg(sizeText(held), sizeText(written));
        break;
    case S::Unproven:
        // Two things can leave a check unproven. The space held for root is named when the reading
        // surely came from the drive; if it may have come from a cache, that matters more and is
        // told instead.
        if (o.read && o.read->reservedForRoot > 0 && o.read->readFrom != ReadFrom::MayBeCached)
            sentence = QStringLiteral("The %1 written read back as written, but %2.")
                           .arg(sizeText(held), reservedForRootLine(o.read->reservedForRoot));
        else
            sentence = QStringLiteral("The %1 written read back as written, but maybe from a cache, not the drive: "
                                      "unplug the drive, plug it in again, and check again as root.")
                           .arg(sizeText(held));
        break;
    case S::Stopped:
        // The larger of the two counts is shown as read back, so that the sentence cannot say that
        // more was judged than was read.
        sentence = o.read
            ? QStringLiteral("Stopped: %1 written, %2 of it read back so far, %3 of that judged as written.")
                  .arg(sizeText(o.written.bytes), sizeText(std::max(o.bytesRead, held)), sizeText(held))
            : QStringLiteral("Stopped while writing, after %1: nothing was read back.").arg(sizeText(o.written.bytes));
        break;
    case S::Failed:
        // With no text of its own the sentence points to the table below it.
        sentence =
            QStringLiteral("The check failed: %1").arg(o.text.isEmpty() ? QStringLiteral("see the findings") : o.text);
        break;
    case S::Refused:
        sentence = QStringLiteral("The check did not start: %1").arg(o.text);
        break;
    }
    m_verdict->setText(sentence);
    m_table->setRowCount(0);
    addRow(QStringLiteral("Written"), sizeText(o.written.bytes));
    if (o.read) {
        addRow(QStringLiteral("Held as written"), sizeText(held));
        // Present just when some byte differed; the offset counts within the file named beside it.
        if (o.read->firstBadOffset)
            addRow(QStringLiteral("First byte not as written"),
                   QStringLiteral("byte %1 of %2").arg(*o.read->firstBadOffset).arg(shownText(o.read->firstBadPath)));
        QStringList counts;
        for (const auto &[verdict, n] : o.verdicts)
            counts << QStringLiteral("%1 %2").arg(n).arg(verdictName(verdict));
        if (!counts.isEmpty())
            addRow(QStringLiteral("Files by status"), counts.join(QStringLiteral(", ")));
    }
    // A median of 0 means that no rate was measured, and the row is left out. The same goes for
    // reading below.
    if (o.writeCurve.median > 0)
        addRow(QStringLiteral("Writing (median, min to max)"),
               QStringLiteral("%1 (%2 to %3)")
                   .arg(rateText(o.writeCurve.median), rateText(o.writeCurve.min), rateText(o.writeCurve.max)));
    if (o.readCurve.median > 0)
        addRow(QStringLiteral("Reading (median, min to max)"),
               QStringLiteral("%1 (%2 to %3)")
                   .arg(rateText(o.readCurve.median), rateText(o.readCurve.min), rateText(o.readCurve.max)));
    // Set just when a slowdown was found. One after 12.34 GiB down to 8 MiB/s reads "12.3 GiB, to
    // 8.0 MiB/s", and a note on the heat follows after a semicolon when there is one.
    if (o.writeCurve.slowsAfterGiB) {
        const QString heat = slowdownHeat(o.writeCurve);
        addRow(QStringLiteral("Writing slows after"),
               QStringLiteral("%1 GiB, to %2%3")
                   .arg(*o.writeCurve.slowsAfterGiB, 0, 'f', 1)
                   .arg(rateText(o.writeCurve.sustained.value_or(0)),
                        heat.isEmpty() ? QString() : QStringLiteral("; ") + heat));
    }
    if (o.run) {
        const std::optional<RunRecord> &run = m_check->records().run();
        addRow(QStringLiteral("Run"),
               QStringLiteral("%1, %2 %3, started %4")
                   .arg(o.run->run)
                   .arg(o.run->files)
                   .arg(o.run->files == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                   .arg(run ? run->started : QStringLiteral("?")));
    }
    // The drive's earlier checks, from the history, before this one is kept.
    if (const QStringList earlier = earlierChecks(driveKey(m_plan->run.drive)); !earlier.isEmpty())
        addRow(QStringLiteral("This drive's earlier checks"), earlier.join(QStringLiteral(", ")));
    // Empty when the job was not told to delete, which is why the other branch can say that the
    // files were kept.
    if (m_deleted)
        addRow(QStringLiteral("The check's files"),
               m_deleted->failed ? QStringLiteral("%1 deleted, %2 could not be: %3")
                                       .arg(m_deleted->deleted)
                                       .arg(m_deleted->failed)
                                       .arg(m_deleted->firstError)
                                 : QStringLiteral("%1 deleted").arg(m_deleted->deleted));
    else
        addRow(QStringLiteral("The check's files"), QStringLiteral("kept in the folder"));
    // After the last row, as the width comes from the rows present at the time of the call.
    m_table->resizeColumnToContents(0);
}

QString CheckWindow::verdict() const
{
    return m_verdict->text();
}

// The verdict on the first line, then a line "Finding: Value" for each row, with a line break at
// the end. Both cells of a row can be read without a test because addRow() fills them together.
QString CheckWindow::verdictText() const
{
    QStringList lines{m_verdict->text()};
    for (int row = 0; row < m_table->rowCount(); ++row)
        lines << m_table->item(row, 0)->text() + QStringLiteral(": ") + m_table->item(row, 1)->text();
    return lines.join(u'\n') + u'\n';
}

void CheckWindow::copyVerdict()
{
    // Without a verdict the clipboard keeps what it holds.
    if (!m_verdict->text().isEmpty())
        QGuiApplication::clipboard()->setText(verdictText());
}

void CheckWindow::saveReport()
{
    // m_check is null until the first check, and during one the records are still being added to.
    if (!m_check || running() || m_check->records().empty())
        return;
    const std::optional<QString> path = m_dialogs.saveFile(
        this,
        {QStringLiteral("Save report"), m_folder + QStringLiteral("/check.csv"), QStringLiteral("CSV files (*.csv)")});
    // No path means that the dialog was cancelled, which is no error.
    if (!path)
        return;
    // QSaveFile writes to a temporary file and puts it in place at commit(). When a step fails, an
    // older report of that name stays whole.
    QSaveFile f(*path);
    const QByteArray text = m_check->records().csv().toUtf8();
    // The steps run in this order and stop at the first that fails, so a text written in part is
    // not committed, and errorString() tells of the step that failed.
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
        m_dialogs.message(this, QStringLiteral("Cannot write %1: %2").arg(*path, f.errorString()));
}

}   // namespace zfm
