// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/speedwindow.h"

#include "app/accessibility.h"
#include "jobs/history.h"
#include "jobs/recordfields.h"
#include "jobs/recordtext.h"
#include "jobs/runrecord.h"
#include "storage/formats.h"
#include "version.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace zfm {

namespace {

// Runs a speed test on a folder's drive and shows its figures and a verdict on the class marks.
// start() turns the form into m_options and hands a job to m_jobs; the job fills m_run and
// m_outcome on its own thread, while its events come back through a queued signal to showEvents(),
// which fills the table and m_tests. ended() joins the thread before it reads what the job left,
// then files the run in the history and words the verdict. Copy and Save report build their text
// from these same records, not from the table.
const QString kSpeedTitle = QStringLiteral("Speed test");

// The line break makes a cell two lines tall, which the table's rows allow for by sizing to their
// contents. The division by 1000 turns microseconds into the milliseconds shown.
QString cellText(const SpeedTestRecord &r)
{
    return QStringLiteral("%1 MB/s\n%2 IOPS, p99 %3 ms")
        .arg(fixed(r.mbPerSecond(), 2), fixed(r.iops(), 0), fixed(r.p99Us / 1000, 2));
}

}   // namespace

// The callbacks given to m_jobs reach widgets that are made only in the body, so no job may start
// before the constructor is through. m_noSettings can be passed on here because it is declared
// ahead of m_jobs.
SpeedWindow::SpeedWindow(const QString &folder, Dialogs dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), m_dialogs(std::move(dialogs)), m_folder(folder),
      m_jobs({m_noSettings, [this](const std::vector<JobEvent> &events) { showEvents(events); },
              [this] { emit jobEventsWaiting(); }, [](const JobCommand &) {}, [this] { ended(); }})
{
    setObjectName(QStringLiteral("SpeedWindow"));
    // The signal is emitted on the job's thread. Queued, it makes drain(), and with it each change
    // to a widget, run on the window's thread; a direct call would touch widgets from the wrong
    // one.
    connect(
        this, &SpeedWindow::jobEventsWaiting, this, [this] { m_jobs.drain(); }, Qt::QueuedConnection);
    setWindowTitle(kSpeedTitle + QStringLiteral(" \u2013 " ZFM_NAME));
    // Closing the window deletes it, even in the middle of a test, so the destructor has to be
    // able to end a running job. A plain pointer to the window dangles after a close.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);

    auto *form = new QGridLayout;
    auto *folderCaption = new QLabel(QStringLiteral("Folder:"), this);
    m_folderLabel = new QLabel(this);
    m_folderLabel->setObjectName(QStringLiteral("SpeedFolder"));
    // A folder name may hold characters that look like markup; as plain text they show as they
    // are.
    m_folderLabel->setTextFormat(Qt::PlainText);
    m_folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_folderLabel->setAccessibleDescription(QStringLiteral("The folder the test file is written in"));
    folderCaption->setBuddy(m_folderLabel);
    auto *sizeCaption = new QLabel(QStringLiteral("Test file (MiB):"), this);
    m_size = new QSpinBox(this);
    m_size->setObjectName(QStringLiteral("SpeedSize"));
    // From 16 MiB to 1048576 MiB, which is 1 TiB. The range is set before the value, because a
    // spin box clips a value to the range it has at that moment, and that ends at 99 by default.
    m_size->setRange(16, 1 << 20);
    m_size->setValue(static_cast<int>(kSpeedFileDefault >> 20));
    named(m_size, QStringLiteral("Test file size in MiB"), QStringLiteral("The file the tests read and write"));
    sizeCaption->setBuddy(m_size);
    auto *secondsCaption = new QLabel(QStringLiteral("Seconds a test:"), this);
    m_seconds = new QSpinBox(this);
    m_seconds->setObjectName(QStringLiteral("SpeedSeconds"));
    m_seconds->setRange(1, 600);
    m_seconds->setValue(5);
    named(m_seconds, QStringLiteral("Seconds each test runs"));
    secondsCaption->setBuddy(m_seconds);
    auto *marksCaption = new QLabel(QStringLiteral("Class marks on the card:"), this);
    m_marks = new QLineEdit(this);
    m_marks->setObjectName(QStringLiteral("SpeedMarks"));
    // A placeholder is not text: a box left empty claims no marks, and the run is then not judged.
    m_marks->setPlaceholderText(QStringLiteral("C10 U3 V30 A2"));
    named(m_marks, QStringLiteral("Class marks on the card"),
          QStringLiteral("The speed, UHS, video and application classes printed on the card, to be judged"));
    marksCaption->setBuddy(m_marks);
    form->addWidget(folderCaption, 0, 0);
    form->addWidget(m_folderLabel, 0, 1, 1, 3);
    form->addWidget(sizeCaption, 1, 0);
    form->addWidget(m_size, 1, 1);
    form->addWidget(secondsCaption, 1, 2);
    form->addWidget(m_seconds, 1, 3);
    form->addWidget(marksCaption, 2, 0);
    form->addWidget(m_marks, 2, 1, 1, 3);
    form->setColumnStretch(1, 1);
    layout->addLayout(form);

    auto *buttons = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_start->setObjectName(QStringLiteral("SpeedStart"));
    named(m_start, QStringLiteral("Start"), QStringLiteral("Write the test file, then time every test"));
    m_stopButton = new QPushButton(QStringLiteral("Stop"), this);
    m_stopButton->setObjectName(QStringLiteral("SpeedStop"));
    named(m_stopButton, QStringLiteral("Stop"), QStringLiteral("End the test in progress and delete its file"));
    m_stopButton->setEnabled(false);
    buttons->addWidget(m_start);
    buttons->addWidget(m_stopButton);
    buttons->addStretch();
    layout->addLayout(buttons);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("SpeedStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_fileLine = new QLabel(this);
    m_fileLine->setObjectName(QStringLiteral("SpeedFile"));
    m_fileLine->setTextFormat(Qt::PlainText);
    m_fileLine->setWordWrap(true);
    layout->addWidget(m_status);
    layout->addWidget(m_fileLine);

    // Column 0 holds reads and column 1 writes; showEvents() relies on that order. Rows come only
    // from rowOf().
    m_table = new QTableWidget(0, 2, this);
    m_table->setObjectName(QStringLiteral("SpeedTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Read"), QStringLiteral("Write")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    named(m_table, QStringLiteral("Results"), QStringLiteral("One row a test, its reads and its writes"));
    layout->addWidget(m_table, 1);

    m_verdict = new QLabel(this);
    m_verdict->setObjectName(QStringLiteral("SpeedVerdict"));
    m_verdict->setTextFormat(Qt::PlainText);
    m_verdict->setWordWrap(true);
    m_verdict->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_verdict->setAccessibleDescription(QStringLiteral("Which class marks the figures meet"));
    layout->addWidget(m_verdict);

    auto *after = new QHBoxLayout;
    m_copy = new QPushButton(QStringLiteral("Copy"), this);
    m_copy->setObjectName(QStringLiteral("SpeedCopy"));
    named(m_copy, QStringLiteral("Copy"), QStringLiteral("Copy the results and the verdict as text"));
    m_save = new QPushButton(QStringLiteral("Save report\u2026"), this);
    m_save->setObjectName(QStringLiteral("SpeedSave"));
    named(m_save, QStringLiteral("Save report"), QStringLiteral("Save the run's records as CSV"));
    m_copy->setEnabled(false);
    m_save->setEnabled(false);
    after->addStretch();
    after->addWidget(m_copy);
    after->addWidget(m_save);
    layout->addLayout(after);

    connect(m_start, &QPushButton::clicked, this, &SpeedWindow::start);
    connect(m_stopButton, &QPushButton::clicked, this, &SpeedWindow::stop);
    connect(m_copy, &QPushButton::clicked, this, &SpeedWindow::copyResult);
    connect(m_save, &QPushButton::clicked, this, &SpeedWindow::saveReport);
    setFolder(folder);
    resize(560, 520);
}

// Joining here, while the fields still exist, means that the job can no longer write m_run or
// m_outcome or emit a signal when they go. Qt drops queued calls still waiting for a deleted
// window.
SpeedWindow::~SpeedWindow()
{
    m_jobs.end();   // ends within the operations in flight; the test file goes
    m_jobs.join();
}

// Ignored during a test, so that the folder shown stays the one being timed. m_folder keeps the
// path as given; only the label gets the form made for display.
void SpeedWindow::setFolder(const QString &folder)
{
    if (running())
        return;
    m_folder = folder;
    m_folderLabel->setText(shownText(folder));
}

QString SpeedWindow::verdict() const
{
    return m_verdict->text();
}

// The header text is the key: the first result of a test adds its row, and a later one with the
// same name finds it, so a read and a write share a row whichever comes first.
int SpeedWindow::rowOf(const QString &test)
{
    // Each row has a header item, since rows are added only below and get theirs at once; the
    // lookup needs no null check.
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (m_table->verticalHeaderItem(r)->text() == test)
            return r;
    const int r = m_table->rowCount();
    m_table->insertRow(r);
    m_table->setVerticalHeaderItem(r, new QTableWidgetItem(test));
    return r;
}

void SpeedWindow::start()
{
    if (running())
        return;
    // Starting from fresh options keeps the claims of an earlier run from piling up.
    m_options = SpeedOptions{};
    m_options.folder = m_folder;
    // Widened before the shift: 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
    m_options.size = static_cast<std::uint64_t>(m_size->value()) << 20;
    m_options.seconds = m_seconds->value();
    QStringList unknown;
    // A run of blanks, commas and semicolons counts as one separator, so "C10, U3;V30" gives three
    // marks, and separators at either end give none.
    for (const QString &mark :
         m_marks->text().split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts)) {
        if (const std::optional<ClassMark> m = classMarkNamed(mark))
            m_options.claims.push_back(*m);
        else
            unknown << mark;
    }
    // Checked before anything is cleared, so a mistyped mark leaves the last results on show. Only
    // the first unknown mark is named.
    if (!unknown.isEmpty()) {
        m_dialogs.message(this,
                          QStringLiteral("%1 is no class mark this test knows: C2 C4 C6 C10, U1 U3, V6 V10 "
                                         "V30 V60 V90, A1 A2")
                              .arg(shownText(unknown.first())));
        return;
    }
    m_tests.clear();
    m_outcome.reset();
    m_run.reset();
    m_failures.clear();
    // Drops the merged cells of mix rows, so that no row of the new run begins with its two
    // columns joined.
    m_table->clearSpans();
    m_table->setRowCount(0);
    m_verdict->clear();
    m_fileLine->clear();
    m_copy->setEnabled(false);
    m_save->setEnabled(false);
    m_status->setText(QStringLiteral("Writing the test file\u2026"));
    // This body runs on the job's thread. From here until ended() has joined it, m_run and
    // m_outcome are the job's to write, which is why they are reset before the start and not
    // after.
    m_running = m_jobs.start([this](const StopToken &stop) {
        m_run = newRunRecord(QStringLiteral("zindrelfilemaker"), Job::Speed, m_options.folder);
        m_run->size = m_options.size;
        m_outcome = SpeedTester(m_jobs).run(m_options, stop);
    });
    m_start->setEnabled(!m_running);
    m_stopButton->setEnabled(m_running);
}

// Only asks the job to stop. m_running stays true and Start stays disabled until ended(), so a new
// run cannot overlap the one winding down.
void SpeedWindow::stop()
{
    if (!running())
        return;
    m_jobs.stop();
    m_stopButton->setEnabled(false);
    m_status->setText(QStringLiteral("Stopping\u2026"));
}

void SpeedWindow::showEvents(const std::vector<JobEvent> &events)
{
    for (const JobEvent &e : events) {
        if (const auto *w = std::get_if<ev::SpeedFileWritten>(&e)) {
            m_fileLine->setText(speedFileLine(w->bytes, w->ms, w->sustainedMBps, w->io));
            m_status->setText(QStringLiteral("Timing the tests\u2026"));
        } else if (const auto *t = std::get_if<ev::SpeedTestDone>(&e)) {
            const SpeedTestRecord &r = t->record;
            // Kept whole for Copy, the report and the history, which need more than the rounded
            // text of a cell.
            m_tests.push_back(r);
            const bool mix = r.kind == u"mix";
            // A mix gets a row of its own, because its cell spans both columns and would cover the
            // read and write of a test with the same name.
            const int row = rowOf(mix ? r.test + QStringLiteral(" mix") : r.test);
            auto *cell = new QTableWidgetItem(cellText(r));
            // A mix's figures are its reads and writes together: one cell
            // across both columns, under neither heading alone.
            cell->setTextAlignment((mix ? Qt::AlignHCenter : Qt::AlignRight) | Qt::AlignVCenter);
            if (mix)
                m_table->setSpan(row, 0, 1, 2);
            // The table owns the item and deletes the one it replaces, so a repeated result
            // overwrites its cell.
            m_table->setItem(row, r.kind == u"write" ? 1 : 0, cell);
        } else if (const auto *f = std::get_if<ev::Failure>(&e)) {
            // Held until ended(), which shows them together in one message if the run was neither
            // done nor stopped.
            m_failures << f->text;
        }
    }
}

void SpeedWindow::ended()
{
    // Must come first: only after the join may this thread read m_run and m_outcome.
    m_jobs.join();
    m_running = false;
    m_start->setEnabled(true);
    m_stopButton->setEnabled(false);
    const SpeedRecord rec = m_outcome.value_or(SpeedRecord{});
    // Comes before the switch because the Done text appends m_historyNote, which this call sets or
    // clears.
    keepInHistory();
    switch (rec.status) {
    case SpeedRecord::Status::Done: {
        m_status->setText(QStringLiteral("Done.") + m_historyNote);
        QStringList met, missed;
        // The condition picks the list itself, not a copy. With C10 met and U3 missed, the
        // sentence becomes "The card misses U3 and meets C10, as far as this host can tell."
        for (const MarkVerdict &v : rec.marks)
            (v.met() ? met : missed) << v.mark.mark;
        if (rec.marks.empty())
            m_verdict->setText(QStringLiteral("No class marks were given to judge."));
        else if (missed.isEmpty())
            m_verdict->setText(QStringLiteral("The card meets %1, as far as this host can tell.").arg(met.join(u", ")));
        else
            m_verdict->setText(
                QStringLiteral("The card misses %1%2, as far as this host can tell.")
                    .arg(missed.join(u", "),
                         met.isEmpty() ? QString() : QStringLiteral(" and meets %1").arg(met.join(u", "))));
        // The tooltip gives the detail behind the sentence, one line a mark and the caveat last;
        // without marks it holds the caveat alone.
        m_verdict->setToolTip([&] {
            QStringList lines;
            for (const MarkVerdict &v : rec.marks)
                lines << markLine(v);
            lines << marksCaveat();
            return lines.join(u'\n');
        }());
        break;
    }
    case SpeedRecord::Status::Stopped:
        m_status->setText(QStringLiteral("Stopped: the test file is deleted."));
        break;
    default:
        m_status->setText(QStringLiteral("Not run."));
        if (!m_failures.isEmpty())
            m_dialogs.message(this, m_failures.join(u'\n'));
        break;
    }
    // Tests that finished before a stop can still be copied and saved; a refused run has no report
    // to save.
    m_copy->setEnabled(!m_tests.empty());
    m_save->setEnabled(m_run.has_value() && rec.status != SpeedRecord::Status::Refused);
    // Emitted last, so a receiver finds running() false and the verdict and buttons settled, and
    // may start another run.
    emit finished();
}

// Works on partial results too: after a stopped run it gives the tests that finished. The caveat
// is added once, and only when marks were judged.
QString SpeedWindow::resultText() const
{
    QStringList lines;
    if (!m_fileLine->text().isEmpty())
        lines << m_fileLine->text();
    for (const SpeedTestRecord &r : m_tests)
        lines << textLine(r);
    if (m_outcome)
        for (const MarkVerdict &v : m_outcome->marks)
            lines << markLine(v);
    if (m_outcome && !m_outcome->marks.empty())
        lines << marksCaveat();
    return lines.join(u'\n');
}

void SpeedWindow::copyResult()
{
    if (!m_tests.empty())
        QGuiApplication::clipboard()->setText(resultText());
}

void SpeedWindow::keepInHistory()
{
    // As zfm keeps its speed tests, unless ZFM_NO_HISTORY=1; one that
    // cannot be kept says so under the table.
    if (!m_run || !m_outcome || m_outcome->status == SpeedRecord::Status::Refused)
        return;
    // One JSON object a line: the run first, its tests in the order they ended, the outcome last.
    // Stopped runs are kept as well.
    QString records = jsonLine(*m_run) + u'\n';
    for (const SpeedTestRecord &r : m_tests)
        records += jsonLine(r) + u'\n';
    records += jsonLine(*m_outcome) + u'\n';
    // The note begins with a space because ended() puts it straight after "Done."; success clears
    // the note of an earlier run.
    if (QString why; !keepRun(*m_run, records, defaultHistoryPath(), 1000, &why))
        m_historyNote = QStringLiteral(" This test is not kept in the history: %1.").arg(shownText(why));
    else
        m_historyNote.clear();
}

void SpeedWindow::saveReport()
{
    // During a run m_run belongs to the job's thread, so it is tested only once running() is
    // false.
    if (running() || !m_run)
        return;
    const std::optional<QString> path = m_dialogs.saveFile(
        this,
        {QStringLiteral("Save report"), m_folder + QStringLiteral("/speed.csv"), QStringLiteral("CSV files (*.csv)")});
    if (!path)
        return;
    // The same order of records as in the history, under a CSV header.
    QString text = csvHeader() + u'\n' + csvLine(*m_run) + u'\n';
    for (const SpeedTestRecord &r : m_tests)
        text += csvLine(r) + u'\n';
    if (m_outcome)
        text += csvLine(*m_outcome) + u'\n';
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // save leaves an existing report as it was.
    QSaveFile f(*path);
    // Encoded first, so that the count write() returns is compared with bytes and not characters;
    // a short write then counts as a failure and commit() is not reached.
    const QByteArray bytes = text.toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        m_dialogs.message(this, QStringLiteral("Cannot write %1: %2").arg(*path, f.errorString()));
}

}   // namespace zfm
