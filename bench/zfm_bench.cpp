// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark driver: runs the program's own writers and jobs headless, or a
// bare comparison, and prints what it measured. bench/run.sh alternates the
// sides, takes medians and prints the table.
//
//   zfm_bench job DIR SIZE COUNT [buffered|INFLIGHT]
//                                          numbered files through the Make command; whole
//                                          files through the cache, or INFLIGHT direct writes at once
//   zfm_bench verifyread DIR INFLIGHT      verify of DIR's stamped files, INFLIGHT reads at once
//   zfm_bench drivecheck DIR              Check drive of DIR headless: seconds of its writing
//   zfm_bench fill DIR                     Fill Disk of DIR's file system
//   zfm_bench frag DIR PIECE FILES PASSES [rnd]
//                                          fragmented files through the Make command
//   zfm_bench timed window|headless DIR SIZE COUNT
//                                          ms of one numbered job in the main window
//                                          (offscreen) or through the window stand-in
//   zfm_bench bareloop DIR PIECE FILES PASSES [statvfs]
//                                          open, fstat, fallocate, pwrite, close per piece,
//                                          with "statvfs" first a free-space query as the job makes;
//                                          at the end one fdatasync per file, as the job flushes
//   zfm_bench rnd PAIRS                    "pattern-ms memcpy-ms" per pair
//   zfm_bench stamp PAIRS                  "stamping-ms memcpy-ms" per pair, 1 GiB in 64 MiB writes
//   zfm_bench check stamped|zero|random PAIRS
//                                          "checking-ms memcpy-ms" per pair, 1 GiB as verify reads it
//   zfm_bench memory DIR SIZE              peak MiB of a job (RndData on) above the idle window's
//   zfm_bench startup form1|same|empty     ms from construction to the first painted frame of
//                                          the main window, of a QMainWindow with the same
//                                          controls and no program logic, or of an empty one
#include "app/form1.h"
#include "app/widgets.h"
#include "jobs/drivecheck.h"
#include "jobs/maker.h"
#include "jobs/verdict.h"
#include "jobs/verify.h"
#include "storage/writebuffer.h"
#include "tests/support/fakehost.h"
#include "tests/support/insidewindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace zfm;

namespace {

// One of the window's controls, by its objectName.
template <class T>
T *control(QObject &window, const char *name)
{
    T *c = window.findChild<T *>(QString::fromLatin1(name));
    if (!c)
        qFatal("zfm_bench: the window has no control %s", name);
    return c;
}

int usage()
{
    std::fprintf(stderr, "usage: see the comment at the top of bench/zfm_bench.cpp\n");
    return 2;
}

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Runs one Make through a window stand-in that does nothing at event points.
int runJob(const QString &dir, const QString &size, const QString &count, bool fill, bool frag,
           const QString &split = QStringLiteral("1"), bool rnd = false, double *ms = nullptr,
           const QString &writes = QString())
{
    test::FakeHost host;
    if (writes == u"buffered")
        host.jobTuning.directWrites = false;
    else if (!writes.isEmpty())
        host.jobTuning.writesInFlight = static_cast<std::size_t>(writes.toUInt());
    Maker maker(host, host);
    host.path = dir;
    host.text1 = size;
    host.text2 = count;
    host.text3 = split;
    host.fill = fill;
    host.frag = frag;
    host.rnd = rnd;
    const double t = nowMs();
    maker.make();
    if (ms)
        *ms = nowMs() - t;
    if (!host.messages.isEmpty()) {
        std::fprintf(stderr, "zfm_bench: %s\n", qPrintable(host.messages.join(QStringLiteral("; "))));
        return 1;
    }
    return 0;
}

// zfm verify's reading and checking of a folder's stamped files.
int verifyRead(const QString &dir, unsigned inFlight)
{
    test::FakeHost host;
    Verifier verifier(host);
    VerifyOptions o;
    o.folder = dir;
    o.readsInFlight = inFlight;
    const VerifySummary s = verifier.run(o);
    if (s.failed || s.badFiles) {
        std::fprintf(stderr, "zfm_bench: verify of %s failed\n", qPrintable(dir));
        return 1;
    }
    return 0;
}

// The window's Check drive on a folder, headless: prints the seconds its
// writing took (the fill's record), then deletes its files.
int driveCheck(const QString &dir)
{
    test::FakeHost host;
    DriveCheck check(QStringLiteral("zfm_bench"), dir, host);
    const CheckOutcome o = check.run(StopToken());
    check.deleteFiles();
    if (o.status != CheckOutcome::Status::Holds) {
        std::fprintf(stderr, "zfm_bench: the check of %s did not pass\n", qPrintable(dir));
        return 1;
    }
    std::printf("%.4f\n", o.written.ms / 1000.0);
    return 0;
}

int bareLoop(const QString &dir, long piece, int files, int passes, bool query)
{
    std::vector<QByteArray> names;
    for (int k = 1; k <= files; ++k)
        names.push_back(QStringLiteral("%1/bare%2").arg(dir).arg(k).toUtf8());
    std::vector<char> buf(static_cast<std::size_t>(piece), 0);
    for (int p = 0; p < passes; ++p)
        for (const QByteArray &n : names) {
            struct statvfs sv {};
            if (query && ::statvfs(n.constData(), &sv) != 0)
                ::statvfs(dir.toUtf8().constData(), &sv);
            const int fd = ::open(n.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                return 1;
            struct stat st {};
            ::fstat(fd, &st);
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, piece);
            if (::pwrite(fd, buf.data(), buf.size(), st.st_size) != piece)
                return 1;
            ::close(fd);
        }
    for (const QByteArray &n : names) {
        const int fd = ::open(n.constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0)
            return 1;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return 0;
}

// COUNT files of SIZE bytes, each created (never through a link, never an
// existing one), written, flushed and closed: the least a tool that times
// each file on the drive does.
int smallFiles(const QString &dir, long size, long count)
{
    std::vector<char> buf(static_cast<std::size_t>(size), 0);
    for (long k = 1; k <= count; ++k) {
        const QByteArray name = QStringLiteral("%1/small%2").arg(dir).arg(k).toUtf8();
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 || ::pwrite(fd, buf.data(), buf.size(), 0) != size || ::fdatasync(fd) != 0)
            return 1;
        ::close(fd);
    }
    return 0;
}

int rnd(int pairs)
{
    Random rng;
    WriteBuffer b;
    std::vector<unsigned char> src(WriteBuffer::kMax, 1), dst(WriteBuffer::kMax, 0);
    b.makeRndData(rng);   // first touch of the pages, outside the timings
    for (int i = 0; i < pairs; ++i) {
        double t = nowMs();
        b.makeRndData(rng);
        const double pattern = nowMs() - t;
        t = nowMs();
        std::memcpy(dst.data(), src.data(), src.size());
        const double copy = nowMs() - t;
        std::printf("%.3f %.3f\n", pattern, copy + (dst[12345] == 7 ? 1e-9 : 0));
    }
    return 0;
}

double peakMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    const QString s = QString::fromLatin1(f.readAll());
    const auto m = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+) kB")).match(s);
    return m.captured(1).toDouble() / 1024.0;
}

// Waits until the window has painted once.
class FirstFrame : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

void showAndWaitForFrame(QWidget &w)
{
    FirstFrame ff;
    w.installEventFilter(&ff);
    w.show();
    QElapsedTimer t;
    t.start();
    while (!ff.painted && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    w.removeEventFilter(&ff);
}

// The window runs its job on a thread of its own: waits, showing its events
// as they come, until the job has ended and its last state is on the screen.
void waitForJob(Form1 &form)
{
    while (inspect(form).busy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    inspect(form).showJobEvents();
}

int timedJob(int argc, char **argv, const QString &where, const QString &dir, const QString &size, const QString &count)
{
    double ms = 0;
    if (where == u"headless") {
        if (runJob(dir, size, count, false, false, QStringLiteral("1"), false, &ms) != 0)
            return 1;
    } else {
        QApplication app(argc, argv);
        bool failed = false;
        WindowSeams seams = WindowSeams::system();
        seams.dialogs.message = [&](QWidget *, const QString &t) {
            std::fprintf(stderr, "zfm_bench: %s\n", qPrintable(t));
            failed = true;
        };
        Form1 form(seams);
        showAndWaitForFrame(form);
        control<QLabel>(form, "LabelPath")->setText(dir);
        control<QLineEdit>(form, "Text1")->setText(size);
        control<QLineEdit>(form, "Text2")->setText(count);
        const double t = nowMs();
        form.make();
        waitForJob(form);   // the final state on the screen
        ms = nowMs() - t;
        if (failed)
            return 1;
    }
    std::printf("%.3f\n", ms);
    return 0;
}

int memory(int argc, char **argv, const QString &dir, const QString &size)
{
    QApplication app(argc, argv);
    WindowSeams seams = WindowSeams::system();
    seams.dialogs.message = [](QWidget *, const QString &t) { std::fprintf(stderr, "zfm_bench: %s\n", qPrintable(t)); };
    Form1 form(seams);
    showAndWaitForFrame(form);
    const double idle = peakMiB();
    control<QLabel>(form, "LabelPath")->setText(dir);
    control<QLineEdit>(form, "Text1")->setText(size);
    control<QLineEdit>(form, "Text2")->setText(QStringLiteral("1"));
    control<QCheckBox>(form, "checkRndm")->setChecked(true);   // the worst case: the whole buffer holds a pattern
    form.make();
    waitForJob(form);
    std::printf("%.1f %.1f\n", peakMiB() - idle, idle);
    return 0;
}

// A plain QMainWindow with as many controls of each kind as the main window
// has, placed absolutely, with a menu bar; no rules, no queries, no icon.
void buildSameControls(QMainWindow &w)
{
    auto *c = new QWidget(&w);
    w.setCentralWidget(c);
    w.resize(239, 190);
    QMenu *file = w.menuBar()->addMenu(QStringLiteral("File"));
    for (const char *a : {"Make", "DeleteFile", "End"})
        file->addAction(QString::fromLatin1(a));
    w.menuBar()->addAction(QStringLiteral("ReadMe"));
    w.menuBar()->addAction(QStringLiteral("About"));
    int y = 0;
    auto put = [&](QWidget *x) { x->setGeometry(8, (y++ * 7) % 160, 60, 17); };
    for (int i = 0; i < 23; ++i)
        put(new QLabel(QStringLiteral("Label %1").arg(i), c));
    for (const char *t : {"Make", "Del Files", "Stop"})
        put(new QPushButton(QString::fromLatin1(t), c));
    for (const char *t : {"Fill Disk", "RndData", "FlgmentFile"})
        put(new QCheckBox(QString::fromLatin1(t), c));
    for (const char *t : {"byte", "Kbyte", "Mbyte", "Gbyte"})
        put(new QRadioButton(QString::fromLatin1(t), c));
    for (int i = 0; i < 3; ++i)
        put(new QScrollBar(Qt::Horizontal, c));
    for (const char *t : {"1024", "1", "1"})
        put(new QLineEdit(QString::fromLatin1(t), c));
    put(new QListWidget(c));
    put(new QFrame(c));
    put(new QFrame(c));
}

int startup(int argc, char **argv, const QString &which)
{
    QApplication app(argc, argv);
    // The font database is loaded once per process on the first text layout,
    // by any window that shows text; load it before the clock for every side.
    (void)QFontDatabase::families();
    QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("warm"));
    const double t = nowMs();
    if (which == u"form1") {
        Form1 w(WindowSeams::system());
        if (qEnvironmentVariableIsSet("ZFM_BENCH_SPLIT"))
            std::fprintf(stderr, "constructed %.3f\n", nowMs() - t);
        showAndWaitForFrame(w);
        std::printf("%.3f\n", nowMs() - t);
    } else {
        QMainWindow w;
        if (which == u"same")
            buildSameControls(w);
        else
            w.resize(239, 190);
        showAndWaitForFrame(w);
        std::printf("%.3f\n", nowMs() - t);
    }
    return 0;
}

}   // namespace

namespace {

// 1 GiB through one 64 MiB buffer, as a job writes it and verify reads it,
// against copying the same bytes.
constexpr std::size_t kGiB1 = std::size_t(1) << 30;

double copyGiB(std::vector<unsigned char> &dst, const std::vector<unsigned char> &src)
{
    const double t = nowMs();
    for (std::size_t at = 0; at < kGiB1; at += src.size())
        std::memcpy(dst.data(), src.data(), src.size());
    return nowMs() - t + (dst[12345] == 7 ? 1e-9 : 0);
}

}   // namespace

int stamp(int pairs)
{
    WriteBuffer b;
    std::vector<unsigned char> src(WriteBuffer::kMax, 1), dst(WriteBuffer::kMax, 0);
    const Stamp s{newRunId(), 1, kGiB1, 1, 0};
    b.makeStamped(s, 0, WriteBuffer::kMax);
    for (int i = 0; i < pairs; ++i) {
        const double t = nowMs();
        for (std::size_t at = 0; at < kGiB1; at += WriteBuffer::kMax)
            b.makeStamped(s, at, WriteBuffer::kMax);
        const double made = nowMs() - t;
        std::printf("%.3f %.3f\n", made, copyGiB(dst, src));
    }
    return 0;
}

int check(const QString &kind, int pairs)
{
    const DataKind k = kind == u"zero" ? DataKind::Zero : kind == u"random" ? DataKind::Random : DataKind::Stamped;
    WriteBuffer b;
    Random rng;
    std::vector<unsigned char> src(WriteBuffer::kMax, 1), dst(WriteBuffer::kMax, 0);
    const Stamp s{newRunId(), 1, kGiB1, 1, 0};
    if (k == DataKind::Random)
        b.makeRndData(rng);
    else
        b.resetZero(WriteBuffer::kMax);
    for (int i = 0; i < pairs; ++i) {
        double spent = 0;
        // Stamped sectors are gathered by run as verify gathers them; zeros
        // and RndData checked as they come.
        SectorChecker checker(k, s);
        StampScan scan;
        scan.file = s.file;
        for (std::size_t at = 0; at < kGiB1; at += WriteBuffer::kMax) {
            if (k == DataKind::Stamped)
                b.makeStamped(s, at, WriteBuffer::kMax);   // what the drive gives back, outside the timing
            const double t = nowMs();
            if (k == DataKind::Stamped)
                scanInParallel(scan, b.data(), b.size(), at);
            else
                checker.check(b.data(), b.size(), at);
            spent += nowMs() - t;
        }
        const RunSectors *own = scan.of(s.run);
        if (checker.counts.bad() != 0 || (k == DataKind::Stamped && (!own || own->own != kGiB1)))
            return 1;
        std::printf("%.3f %.3f\n", spent, copyGiB(dst, src));
    }
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const QString cmd = QString::fromLocal8Bit(argv[1]);
    auto arg = [&](int i) { return i < argc ? QString::fromLocal8Bit(argv[i]) : QString(); };
    if (cmd == u"job" && argc == 6)
        return runJob(arg(2), arg(3), arg(4), false, false, QStringLiteral("1"), false, nullptr, arg(5));
    if (cmd == u"drivecheck" && argc == 3)
        return driveCheck(arg(2));
    if (cmd == u"verifyread" && argc == 4)
        return verifyRead(arg(2), arg(3).toUInt());
    if (cmd == u"job" && argc == 5)
        return runJob(arg(2), arg(3), arg(4), false, false);
    if (cmd == u"fill" && argc == 3)
        return runJob(arg(2), QString(), QString(), true, false);
    if (cmd == u"frag" && (argc == 6 || argc == 7))
        return runJob(arg(2), QString::number(arg(3).toLong() * arg(5).toLong()), arg(4), false, true, arg(5),
                      arg(6) == u"rnd");
    if (cmd == u"timed" && argc == 6)
        return timedJob(argc, argv, arg(2), arg(3), arg(4), arg(5));
    if (cmd == u"bareloop" && (argc == 6 || argc == 7))
        return bareLoop(arg(2), arg(3).toLong(), arg(4).toInt(), arg(5).toInt(), arg(6) == u"statvfs");
    if (cmd == u"smallfiles" && argc == 5)
        return smallFiles(arg(2), arg(3).toLong(), arg(4).toLong());
    if (cmd == u"rnd" && argc == 3)
        return rnd(arg(2).toInt());
    if (cmd == u"stamp" && argc == 3)
        return stamp(arg(2).toInt());
    if (cmd == u"check" && argc == 4)
        return check(arg(2), arg(3).toInt());
    if (cmd == u"memory" && argc == 4)
        return memory(argc, argv, arg(2), arg(3));
    if (cmd == u"startup" && argc == 3)
        return startup(argc, argv, arg(2));
    return usage();
}
