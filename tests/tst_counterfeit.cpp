// SPDX-License-Identifier: GPL-3.0-or-later
// verify's verdict, bet on as users bet a drive on it: against FUSE models of
// counterfeit flash (wrapping, dropping, stale and frozen), against honest
// drives after the sequences people run, and against runs that lost their
// end or never reached it.
#include "tests/support/testfs.h"
#include "tests/support/zfmrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace zfm;
using namespace zfm::test;

namespace {

constexpr qint64 kMiB = 1 << 20;

// A verify's job record and the statuses of its file records.
struct Verdict {
    int code = -1;
    QJsonObject job;
    QStringList statuses;
    QString err;
};

Verdict verdictOf(const Run &r)
{
    Verdict v;
    v.code = r.code;
    v.err = r.err;
    const QList<QJsonObject> all = records(r);
    for (const QJsonObject &f : ofKind(all, "file"))
        if (f.value("job").toString() == u"verify")
            v.statuses << f.value("status").toString();
    for (const QJsonObject &j : ofKind(all, "job"))
        if (j.value("job").toString() == u"verify")
            v.job = j;
    return v;
}

Verdict runVerdict(QStringList args, const QString &dir)
{
    args = withFolder(args, dir);
    args << "--format"
         << "json";
    return verdictOf(runZfm(args));
}

// Whether `held` names `keep` to within 2 %.
bool near(qint64 held, qint64 keep)
{
    return std::abs(held - keep) * 50 <= keep;
}

// Sends `signal` to a zfm that is running and waits for it to end: the
// milliseconds that took, or -1 where it did not end within a minute.
qint64 msToEnd(QProcess &p, int signal)
{
    QElapsedTimer took;
    took.start();
    ::kill(pid_t(p.processId()), signal);
    return p.waitForFinished(60000) ? took.elapsed() : -1;
}

}   // namespace

class TstCounterfeit : public QObject {
    Q_OBJECT
private slots:
    void fakes_data();
    void fakes();
    void honestDrives_data();
    void honestDrives();
    void lostEnd_data();
    void lostEnd();
    void runThatNeverEnded_data();
    void runThatNeverEnded();
    void readAndWriteErrors();
    void namesAreData();
    void sticks_data();
    void sticks();
    void aStickThatTurnsReadOnly();
    void probeSticks_data();
    void probeSticks();
    void probeTheWholeDrive_data();
    void probeTheWholeDrive();
    void probeTrustsWhatFilesHold();
    void fillReachesTheRootReserve();
    void readPathBoundaries_data();
    void readPathBoundaries();
    void toldWhatToExpect();
    void aDeadDrive();
    void endurance_data();
    void endurance();
    void enduranceStopped();
    void probeTheDevice_data();
    void probeTheDevice();
    void aDeviceStoppedOrKilled_data();
    void aDeviceStoppedOrKilled();
    void deviceRefusals();
    void stopWhileReadingBack_data();
    void stopWhileReadingBack();
    void probeNeedsUnwrittenExtents_data();
    void probeNeedsUnwrittenExtents();
};

void TstCounterfeit::fakes_data()
{
    // A drive that claims `claim` bytes and keeps `keep`; `first` runs while
    // it is still honest, then it turns; `job` runs, its own --verify gives
    // the verdict, and a plain verify afterwards gives the same.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("claim");
    QTest::addColumn<qint64>("keep");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("job");
    QTest::addColumn<QString>("status");   // of the first file
    QTest::addColumn<qint64>("firstBad");   // its first byte not as written
    const QStringList none, fill{"fill", "--verify", "DIR"};
    QTest::newRow("wrap, fill (the commonest fake)")
        << "wrap" << 1024 * kMiB << 256 * kMiB << none << fill << "overwritten" << qint64(512);
    QTest::newRow("wrap, fill of a file and a remainder")
        << "wrap" << 1536 * kMiB << 512 * kMiB << none << fill << "swapped" << qint64(512);
    QTest::newRow("wrap, make") << "wrap" << 512 * kMiB << 128 * kMiB << none
                                << QStringList{"make", "-s", "64M", "-n", "8", "--verify", "DIR"} << "swapped"
                                << qint64(512);
    // Two passes of four pieces of 8 MiB are 64 MiB: each wrapped piece
    // lands on its own file's earlier piece.
    QTest::newRow("wrap, fragment") << "wrap" << 256 * kMiB << 64 * kMiB << none
                                    << QStringList{"fragment", "-s", "64M", "-n", "4", "-p", "8", "--verify", "DIR"}
                                    << "overwritten" << qint64(512);
    QTest::newRow("drop, fill") << "drop" << 1024 * kMiB << 256 * kMiB << none << fill << "zeroed" << 256 * kMiB;
    QTest::newRow("stale, fill again") << "stale" << 1024 * kMiB << 256 * kMiB << QStringList{"fill", "DIR"} << fill
                                       << "stale" << 256 * kMiB;
    QTest::newRow("frozen, make again") << "frozen" << 256 * kMiB << 256 * kMiB
                                        << QStringList{"make", "-s", "64M", "-n", "2", "DIR"}
                                        << QStringList{"make", "-s", "64M", "-n", "2", "--verify", "DIR"} << "stale"
                                        << qint64(0);
}

void TstCounterfeit::fakes()
{
    QFETCH(QString, mode);
    QFETCH(qint64, claim);
    QFETCH(qint64, keep);
    QFETCH(QStringList, first);
    QFETCH(QStringList, job);
    QFETCH(QString, status);
    QFETCH(qint64, firstBad);
    FakeFlashSetup setup;
    setup.claim = std::uint64_t(claim);
    setup.keep = std::uint64_t(keep);
    setup.mode = mode;
    setup.honestFirst = !first.isEmpty();
    // This model gives blocks their place on the card in the order the
    // writes arrive; several direct writes in flight arrive in no set
    // order, so the files go through the cache here, one write at a time.
    // The sticks below take direct writes, placed by their offset.
    setup.noDirect = true;
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    if (!first.isEmpty()) {
        QCOMPARE(runZfm(withFolder(first, drive.path())).code, 0);
        drive.turn();
    }
    // What a frozen card keeps of the new run is nothing: it is held to
    // 0 bytes, within 2 % of nothing.
    const qint64 held = mode == "frozen" ? 0 : keep;
    const bool fragment = job[0] == "fragment";
    const QString firstFile = drive.path() + (fragment ? "/ZindrelFileflg001.junk" : "/ZindrelFile0001.junk");
    std::int64_t written = 0;
    for (const bool after : {false, true}) {
        const Verdict v = after ? runVerdict({"verify", "DIR"}, drive.path()) : runVerdict(job, drive.path());
        const QJsonObject run = v.job.value("runs").toArray().at(0).toObject();
        if (after && mode == "frozen") {
            // The card hands back the earlier run whole: a plain verify passes
            // it, and names it, so a person sees an old run, not this one.
            QCOMPARE(v.code, 0);
            QVERIFY(run.value("id").toInteger() < written);
            continue;
        }
        QVERIFY2(v.code == 3, qPrintable(v.err));
        QCOMPARE(v.job.value("status").toString(), QStringLiteral("mismatch"));
        const qint64 ok = v.job.value("ok_bytes").toInteger();
        QVERIFY2(mode == "frozen" ? ok == 0 : near(ok, held),
                 qPrintable(QStringLiteral("holds %1 of %2 kept").arg(ok).arg(keep)));
        QCOMPARE(v.statuses.value(0), status);
        QCOMPARE(v.job.value("first_bad_path").toString(), firstFile);
        QCOMPARE(v.job.value("first_bad_offset").toInteger(), firstBad);
        // The run checked is named: the one just written, and the newest
        // found afterwards; on this machine.
        QCOMPARE(run.value("job").toString(), job[0]);
        QCOMPARE(run.value("just_written").toBool(), !after);
        QCOMPARE(run.value("host").toString(), QSysInfo::machineHostName());
        if (!after)
            written = run.value("id").toInteger();
        else
            QCOMPARE(run.value("id").toInteger(), written);
    }
}

void TstCounterfeit::honestDrives_data()
{
    // Sequences people run on a healthy drive: each ends in a verify that
    // passes and names all the drive holds of the run.
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QList<QStringList>>("runs");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<bool>("whole");   // the run filled the drive: it holds all of it
    const QList<QStringList> makeVerify{{"make", "-s", "8M", "-n", "2", "DIR"}, {"verify", "DIR"}};
    const QList<QStringList> makeFill{{"make", "-s", "8M", "-n", "3", "DIR"}, {"fill", "--verify", "DIR"}};
    const QList<QStringList> fillTwice{{"fill", "DIR"}, {"fill", "--verify", "DIR"}, {"verify", "DIR"}};
    const QList<QStringList> fewer{
        {"make", "-s", "4M", "-n", "4", "DIR"}, {"make", "-s", "4M", "-n", "2", "DIR"}, {"verify", "DIR"}};
    const QList<QStringList> fragment{{"make", "-s", "4M", "-n", "2", "DIR"},
                                      {"fragment", "-s", "4M", "-n", "3", "-p", "4", "--verify", "DIR"}};
    for (const QString drive : {"tmpfs", "ext4"}) {
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s, %s", qPrintable(drive), name); };
        row("make, verify") << drive << makeVerify << QStringList{"ok", "ok"} << false;
        row("make, fill --verify") << drive << makeFill << QStringList{"ok"} << true;
        row("fill, fill --verify, verify") << drive << fillTwice << QStringList{"ok"} << true;
        row("make, make fewer, verify") << drive << fewer << QStringList{"ok", "ok", "other-run", "other-run"} << false;
        row("make, fragment --verify") << drive << fragment << QStringList{"ok", "ok", "ok"} << false;
    }
}

void TstCounterfeit::honestDrives()
{
    QFETCH(QString, drive);
    QFETCH(QList<QStringList>, runs);
    QFETCH(QStringList, statuses);
    QFETCH(bool, whole);
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<Ext4Image> ext4;
    QString dir;
    if (drive == "tmpfs") {
        tmpfs = std::make_unique<TmpfsMount>(48 * kMiB);
        ZFM_REQUIRE_MOUNT(*tmpfs);
        dir = tmpfs->path();
    } else {
        ext4 = std::make_unique<Ext4Image>(64 * kMiB);
        ZFM_REQUIRE_MOUNT(*ext4);
        dir = ext4->path();
    }
    for (qsizetype i = 0; i + 1 < runs.size(); ++i)
        QCOMPARE(runZfm(withFolder(runs[i], dir)).code, 0);
    const Verdict v = runVerdict(runs.last(), dir);
    QVERIFY2(v.code == 0, qPrintable(v.err));
    QCOMPARE(v.statuses, statuses);
    QCOMPARE(v.job.value("status").toString(), QStringLiteral("ok"));
    QCOMPARE(v.job.value("bad_bytes").toInteger(), 0);
    const qint64 held = v.job.value("ok_bytes").toInteger();
    QVERIFY(held > 0);
    if (whole) {
        // All the drive's free space was filled, and is held as written.
        qint64 junk = 0;
        for (const QString &name : entries(dir))
            junk += name.startsWith("ZindrelFile") ? fileSize(dir + "/" + name) : 0;
        QCOMPARE(held, junk);
        QCOMPARE(v.job.value("free_bytes").toInteger(), 0);
    }
}

void TstCounterfeit::lostEnd_data()
{
    // A run whose end was lost after it was recorded: what it wrote and is
    // not there, or not whole, is a loss.
    QTest::addColumn<QStringList>("job");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("statuses");
    const QStringList fill{"fill", "DIR"}, make4{"make", "-s", "4M", "-n", "4", "DIR"};
    QTest::newRow("a fill's last file deleted") << fill << "rm 2" << QStringList{"ok", "missing"};
    QTest::newRow("a fill's last file cut short") << fill << "truncate 2" << QStringList{"ok", "short"};
    QTest::newRow("the last two of a make deleted")
        << make4 << "rm 3 4" << QStringList{"ok", "ok", "missing", "missing"};
    QTest::newRow("the first file of an earlier run put back")
        << make4 << "earlier 1" << QStringList{"stale", "ok", "ok", "ok"};
}

void TstCounterfeit::lostEnd()
{
    QFETCH(QStringList, job);
    QFETCH(QString, damage);
    QFETCH(QStringList, statuses);
    // A fill of a 1 GiB file and a remainder.
    TmpfsMount m(1024 * kMiB + 16 * kMiB);
    ZFM_REQUIRE_MOUNT(m);
    const QString dir = m.path();
    auto name = [&](const QString &n) {
        return dir + QStringLiteral("/ZindrelFile%1.junk").arg(n.toInt(), 4, 10, QChar(u'0'));
    };
    const QStringList words = damage.split(u' ');
    if (words[0] == "earlier") {
        QCOMPARE(runZfm(withFolder(job, dir)).code, 0);
        QVERIFY(QFile::rename(name(words[1]), dir + "/kept"));
    }
    QCOMPARE(runZfm(withFolder(job, dir)).code, 0);
    for (const QString &n : words.mid(1)) {
        if (words[0] == "rm")
            QVERIFY(QFile::remove(name(n)));
        else if (words[0] == "truncate")
            QVERIFY(QFile::resize(name(n), fileSize(name(n)) / 2));
        else if (words[0] == "earlier")
            QVERIFY(QFile::remove(name(n)) && QFile::rename(dir + "/kept", name(n)));
    }
    const Verdict v = runVerdict({"verify", "DIR"}, dir);
    QVERIFY2(v.code == 3, qPrintable(v.err));
    QCOMPARE(v.statuses, statuses);
    QVERIFY(v.job.value("bad_bytes").toInteger() > 0);
}

void TstCounterfeit::runThatNeverEnded_data()
{
    // Killed, or stopped: the run says so, and what it wrote up to there is
    // checked; nothing it never wrote is a loss.
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("end");
    QTest::newRow("killed") << int(SIGKILL) << "early";
    QTest::newRow("stopped") << int(SIGINT) << "stopped";
}

void TstCounterfeit::runThatNeverEnded()
{
    QFETCH(int, signal);
    QFETCH(QString, end);
    TmpfsMount m(600 * kMiB);
    ZFM_REQUIRE_MOUNT(m);
    QProcess p;
    // Held to 256 MiB/s: 500 MiB take two seconds.
    p.start(QStringLiteral(ZFM_PROGRAM), {"make", "-s", "100M", "-n", "5", "--max-rate", "256M", m.path()});
    QVERIFY(p.waitForStarted());
    QByteArray out;
    while (out.count('\n') < 2 && p.state() == QProcess::Running) {   // the run line and file 1
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    QVERIFY(p.state() == QProcess::Running && p.processId() > 0);
    ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(60000));
    const Run text = runZfm({"verify", m.path()});
    const Verdict v = runVerdict({"verify", "DIR"}, m.path());
    QVERIFY2(v.code == 0, qPrintable(text.out + v.err));
    const QJsonObject run = v.job.value("runs").toArray().at(0).toObject();
    QCOMPARE(run.value("end").toString(), end);
    QVERIFY(v.statuses.size() < 5);
    QVERIFY2(text.out.contains(end == "early" ? "ended early" : "stopped after"), qPrintable(text.out));
    QVERIFY(!text.out.contains("holds only"));
}

void TstCounterfeit::readAndWriteErrors()
{
    {   // One unreadable block at 8 KiB of a 10 MiB file: the rest is read and checked.
        FakeFlashSetup setup;
        setup.claim = setup.keep = 64 * kMiB;
        setup.eioRead = 8192;
        setup.noDirect = true;   // block 8192 in the order written: one write at a time
        FakeFlash drive(setup);
        ZFM_REQUIRE_MOUNT(drive);
        QCOMPARE(runZfm({"make", "-s", "10M", drive.path()}).code, 0);
        const Verdict v = runVerdict({"verify", "DIR"}, drive.path());
        QCOMPARE(v.code, 3);
        QCOMPARE(v.statuses, QStringList{"unreadable"});
        QCOMPARE(v.job.value("ok_bytes").toInteger(), 10 * kMiB - 4096);
        QCOMPARE(v.job.value("bad_bytes").toInteger(), 4096);
        QCOMPARE(v.job.value("first_bad_offset").toInteger(), 8192);
        QVERIFY2(v.err.contains("Input/output error at byte 8192; 1 block of 4 KiB could not be read"),
                 qPrintable(v.err));
    }
    // A write the drive refuses ends the job with the system's reason:
    // through the cache, and straight to the drive with others in flight.
    for (const bool direct : {false, true}) {
        FakeFlashSetup setup;
        setup.claim = setup.keep = 64 * kMiB;
        setup.eioWrite = direct ? 6 * kMiB : 8192;
        setup.noDirect = setup.noFlock = !direct;
        FakeFlash drive(setup);
        ZFM_REQUIRE_MOUNT(drive);
        const Run r = runZfm({"make", "-s", "10M", "--format", "json", drive.path()});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("Cannot write " + drive.path() + "/ZindrelFile0001.junk: Input/output error"),
                 qPrintable(r.err));
        // The job's record counts what the file cut short holds, and the run
        // says it ended on an error, not that it never said how it ended.
        const qint64 holds = fileSize(drive.path() + "/ZindrelFile0001.junk");
        QCOMPARE(ofKind(records(r), "job").value(0).value("bytes").toInteger(), holds);
        if (holds > 0) {
            const Run v = runZfm({"verify", drive.path()});
            QVERIFY2(v.code == 0 && v.out.contains("ended on an error after 1 file"), qPrintable(v.out + v.err));
        }
    }
}

void TstCounterfeit::namesAreData()
{
    // Junk names that hold a newline and forged lines, or escape sequences:
    // every line zfm prints is its own, and nothing reaches the terminal as
    // a control character. On a file system turned read-only, delete names
    // the files it cannot delete.
    TmpfsMount m(16 * kMiB);
    ZFM_REQUIRE_MOUNT(m);
    QCOMPARE(runZfm({"make", "-s", "64K", "-n", "2", m.path()}).code, 0);
    const QString forged = m.path() + "/ZindrelFile\nverdict: ok, all 1 bytes as written\n.junk";
    const QString escapes = m.path() + "/ZindrelFile\x1b]0;owned\x07\x1b[2J.junk";
    writeFile(forged, "x");
    writeFile(escapes, "y");
    QCOMPARE(::mount(nullptr, m.path().toUtf8().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    for (const QString command : {"verify", "delete"}) {
        const Run r = runZfm({command, m.path()});
        const QString all = r.out + r.err;
        QVERIFY2(!all.contains(QChar(0x1b)) && !all.contains(QChar(0x07)), qPrintable(all));
        for (const QString &line : all.split(u'\n'))
            QVERIFY2(!line.startsWith("verdict: ok, all 1 bytes"), qPrintable(all));
        if (command == "verify") {
            QCOMPARE(r.code, 0);
            QVERIFY2(r.out.contains("'ZindrelFile\\nverdict: ok, all 1 bytes as written\\n.junk' : not of this run"),
                     qPrintable(r.out));
            QVERIFY2(r.out.contains("'ZindrelFile\\e]0;owned\\a\\e[2J.junk' : not of this run"), qPrintable(r.out));
        } else {
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains("Read-only file system") && r.err.contains("\\e[2J"), qPrintable(r.err));
        }
    }
}

void TstCounterfeit::sticks_data()
{
    // A stick of 512 MiB that keeps 128, as it is sold: a block device with
    // a real file system on it. exFAT through exfat-fuse reads the device
    // through its page cache, which verify drops as root; as another user it
    // cannot, and says the verdict is not proven rather than pass the stick.
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("readFrom");
    for (const QString mode : {"drop", "wrap"}) {
        QTest::addRow("exfat-fuse, %s", qPrintable(mode)) << "exfat-fuse" << mode << true << 3 << "cache-dropped";
        QTest::addRow("ext4, %s", qPrintable(mode)) << "ext4" << mode << true << 3 << "drive";
    }
    QTest::newRow("exfat-fuse, drop, not root: not proven") << "exfat-fuse"
                                                            << "drop" << false << 4 << "may-be-cached";
}

void TstCounterfeit::sticks()
{
    QFETCH(QString, fileSystem);
    QFETCH(QString, mode);
    QFETCH(bool, asRoot);
    QFETCH(int, code);
    QFETCH(QString, readFrom);
    FakeFlashSetup flash;
    flash.claim = 512 * kMiB;
    flash.keep = 128 * kMiB;
    flash.mode = mode;
    BlockStick stick(flash, fileSystem);
    ZFM_REQUIRE_MOUNT(stick);
    // Another user: as root runs zfm through runuser, with nothing else changed.
    QStringList args{"fill", "--verify", "--format", "json", stick.path()};
    QProcess p;
    if (asRoot)
        p.start(QStringLiteral(ZFM_PROGRAM), args);
    else
        p.start(QStringLiteral("runuser"), QStringList{"-u", "nobody", "--", QStringLiteral(ZFM_PROGRAM)} << args);
    const Verdict v = verdictOf(finished(p));
    // Where the cache cannot be dropped, what it still holds reads back as
    // written; what the system has let go of meanwhile (a loaded machine)
    // comes from the stick, and then the loss is found all the same. Never
    // is the stick passed.
    const bool partlyCached = !asRoot && v.code == 3;
    QVERIFY2(v.code == code || partlyCached, qPrintable(QStringLiteral("exit %1: %2").arg(v.code).arg(v.err)));
    QCOMPARE(v.job.value("read_from").toString(), readFrom);
    if (partlyCached) {
        QCOMPARE(v.job.value("status").toString(), QStringLiteral("mismatch"));
        QVERIFY2(v.err.contains("cannot be dropped here"), qPrintable(v.err));
    } else if (code == 3) {
        // Near what it keeps: the file system's own room comes off it.
        const qint64 held = v.job.value("ok_bytes").toInteger();
        QVERIFY2(held > 100 * kMiB && held <= 128 * kMiB, qPrintable(QString::number(held)));
    } else {
        QCOMPARE(v.job.value("status").toString(), QStringLiteral("unproven"));
        QVERIFY2(v.err.contains("unplug the drive, plug it back in and run zfm verify"), qPrintable(v.err));
    }
}

void TstCounterfeit::aStickThatTurnsReadOnly()
{
    // A fill that meets a read-only file system says what that likely means;
    // verify reads a read-only file system.
    FakeFlashSetup flash;
    flash.claim = 256 * kMiB;
    flash.keep = 64 * kMiB;
    flash.mode = QStringLiteral("wrap");
    BlockStick stick(flash, QStringLiteral("ext4"));
    ZFM_REQUIRE_MOUNT(stick);
    const Run made = runZfm({"make", "-s", "8M", "-n", "4", stick.path()});   // within what it keeps
    QVERIFY2(made.code == 0, qPrintable(made.err));
    // Mounted read-only from the start, it is told so; verify reads it.
    QString why;
    QVERIFY2(runProgram(QStringLiteral("mount"), {"-o", "remount,ro", stick.path()}, &why), qPrintable(why));
    Run r = runZfm({"fill", stick.path()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("Read-only file system")
                 && r.err.contains(stick.path()
                                   + " is on a file system mounted "
                                     "read-only")
                 && !r.err.contains("turns read-only while it is written"),
             qPrintable(r.err));
    const Verdict v = runVerdict({"verify", "DIR"}, stick.path());
    QVERIFY2(v.code == 0, qPrintable(v.err));   // read whole, within what the stick keeps
    QCOMPARE(v.job.value("ok_bytes").toInteger(), 32 * kMiB);
    // ext4 gives up while the fill writes (as it does when its own tables
    // are lost), and the file system turns read-only under it.
    QVERIFY2(runProgram(QStringLiteral("mount"), {"-o", "remount,rw", stick.path()}, &why), qPrintable(why));
    QProcess fill;
    fill.start(QStringLiteral(ZFM_PROGRAM), {"fill", "--max-rate", "32M", stick.path()});
    QVERIFY(fill.waitForStarted());
    for (int i = 0; i < 6000 && fileSize(stick.path() + "/ZindrelFile0001.junk") < (4 << 20); ++i)
        QTest::qWait(5);
    QVERIFY2(runProgram(QStringLiteral("mount"), {"-o", "remount,abort", stick.path()}, &why), qPrintable(why));
    r = finished(fill);
    QCOMPARE(r.code, 1);
    QVERIFY2(
        r.err.contains("Read-only file system")
            && r.err.contains("a typical sign of a drive smaller than it claims: mount it again and run zfm verify"),
        qPrintable(r.err));
    QVERIFY2(!r.err.contains("Cannot record where the run ended"), qPrintable(r.err));   // one message: the failure
}

void TstCounterfeit::probeSticks_data()
{
    // A 4 GiB stick that keeps 1 GiB of its addresses, as counterfeits are
    // sold, formatted ext4 while it still seemed whole: the probe finds the
    // 1 GiB within 5 % in seconds, however the stick loses what is past it;
    // the same stick, honest, passes.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("lostAs");
    QTest::newRow("wraps") << "wrap" << 3 << "other-point";
    QTest::newRow("drops") << "drop" << 3 << "zero";
    QTest::newRow("freezes (reads back what it held)") << "stale" << 3 << "zero";
    QTest::newRow("honest") << "honest" << 0 << "";
}

void TstCounterfeit::probeSticks()
{
    QFETCH(QString, mode);
    QFETCH(int, code);
    QFETCH(QString, lostAs);
    FakeFlashSetup flash;
    flash.claim = 4096 * kMiB;
    flash.keep = 1024 * kMiB;
    flash.mode = mode;
    flash.byOffset = true;
    flash.honestFirst = true;
    BlockStick stick(flash, QStringLiteral("ext4-nojournal"));
    ZFM_REQUIRE_MOUNT(stick);
    stick.turn();
    QElapsedTimer took;
    took.start();
    const Run r = runZfm({"probe", "--format", "json", stick.path()});
    const qint64 ms = took.elapsed();
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(ms < 60000, qPrintable(QString::number(ms)));   // seconds; a sanity bound, never the goal
    const QList<QJsonObject> all = records(r);
    const QList<QJsonObject> verdicts = ofKind(all, "probe");
    QCOMPARE(verdicts.size(), 1);
    const QJsonObject v = verdicts.front();
    QCOMPARE(v.value("places").toString(), QStringLiteral("device"));
    QVERIFY(ofKind(all, "point").size() > 256);
    if (code == 3) {
        const qint64 high = v.value("held_high").toInteger(), low = v.value("held_low").toInteger();
        QVERIFY2(low <= high && std::abs(high - 1024 * kMiB) * 20 <= 1024 * kMiB
                     && std::abs(low - 1024 * kMiB) * 20 <= 1024 * kMiB,
                 qPrintable(QStringLiteral("%1 .. %2").arg(low).arg(high)));
        QCOMPARE(v.value("lost_as").toString(), lostAs);
    } else {
        QCOMPARE(v.value("ok_points"), v.value("points"));
        QVERIFY(v.value("held_low").toInteger() > 3900 * kMiB);
    }
    QCOMPARE(entries(stick.path()), QStringList{"lost+found"});   // its file is gone
}

namespace {

// How a probe of a stick should end.
struct ProbeCase {
    QString mode = QStringLiteral("drop");
    qint64 claimMiB = 2048, keepMiB = 2048;
    QString fileSystem = QStringLiteral("ext4-reserved");
    bool asRoot = true;
    std::optional<qint64> eioWriteMiB, eioReadMiB, deadAfter;
    QList<int> codes;   // the exit statuses it may end with (a user's may or may not reach the loss)
    QString status;   // the probe record's, where the exit status names one
    qint64 sizeMiB = 0;   // counterfeit: where the drive ends, within 1 %
    QString says;   // on stderr (a failure, or what was not proven)
};

}   // namespace

Q_DECLARE_METATYPE(ProbeCase)

void TstCounterfeit::probeTheWholeDrive_data()
{
    // Sticks as they are sold, with the file systems people make on them:
    // the probe reaches every block the caller can write, the far end
    // included, finds where a counterfeit ends within 1 % whatever its real
    // size, tells bad blocks from a smaller drive, and calls nothing honest
    // that it did not check.
    QTest::addColumn<ProbeCase>("c");
    auto row = [](const char *name, ProbeCase c) { QTest::newRow(name) << c; };
    ProbeCase c;
    c.keepMiB = 1920;
    c.codes = {3};
    c.status = "counterfeit";
    c.sizeMiB = 1920;
    row("drops past 1920 of 2048 MiB, 5 % held for root, as root", c);
    c.claimMiB = 8192;
    c.keepMiB = c.sizeMiB = 7900;
    row("drops past 7900 of 8192 MiB, as root", c);
    c.mode = "wrap";
    c.keepMiB = c.sizeMiB = 7680;
    row("wraps at 7680 of 8192 MiB, as root", c);
    // Off the first round's grid: the size itself, not a multiple of it.
    // (A journal past the real size would wrap onto the file system's own
    // tables and turn it read-only before anything is probed.)
    for (const auto &[keep, claim] : {std::pair{1000, 4096}, std::pair{500, 4096}, std::pair{1000, 8192}}) {
        ProbeCase w;
        w.mode = "wrap";
        w.fileSystem = "ext4-nojournal";
        w.claimMiB = claim;
        w.keepMiB = w.sizeMiB = keep;
        w.codes = {3};
        w.status = "counterfeit";
        QTest::addRow("wraps at %d of %d MiB", keep, claim) << w;
    }
    ProbeCase nj;
    nj.mode = "wrap";
    nj.fileSystem = "ext4-nojournal";
    nj.claimMiB = 4096;
    nj.keepMiB = nj.sizeMiB = 1024;
    nj.codes = {3};
    nj.status = "counterfeit";
    row("wraps at 1024 of 4096 MiB, ext4 without a journal", nj);

    ProbeCase user;
    user.keepMiB = 1920;
    user.asRoot = false;
    user.codes = {3, 4};   // the loss, or the unwritten reserve named
    row("drops past 1920 of 2048 MiB, as a user who cannot write root's 5 %", user);
    user.keepMiB = 2048;
    user.codes = {4};
    user.status = "unproven";
    user.says = "(reserved for root) were not checked: run as root to check them";
    row("honest, as a user who cannot write root's 5 %: not proven", user);
    ProbeCase honest;
    honest.codes = {0};
    honest.status = "honest";
    row("honest, as root", honest);

    ProbeCase bad;
    bad.fileSystem = "ext4";
    bad.eioWriteMiB = 1504;
    bad.codes = {3};
    bad.status = "faulty";
    row("honest with one block that fails a write at 1504 MiB", bad);
    bad.eioWriteMiB.reset();
    bad.eioReadMiB = 1504;
    row("honest with one block that fails a read at 1504 MiB", bad);

    ProbeCase frozen;
    frozen.mode = "frozen";
    frozen.fileSystem = "ext4-nojournal";
    frozen.keepMiB = 1024;
    frozen.codes = {3};
    frozen.status = "counterfeit";
    row("frozen: keeps nothing", frozen);

    ProbeCase gone;
    gone.mode = "honest";
    gone.fileSystem = "ext4-nojournal";
    gone.deadAfter = 1 << 20;
    gone.codes = {1};
    gone.status = "failed";
    gone.says = "stopped answering while it was probed: Input/output error";
    row("unplugged while it is probed", gone);
}

void TstCounterfeit::probeTheWholeDrive()
{
    QFETCH(ProbeCase, c);
    FakeFlashSetup flash;
    flash.claim = c.claimMiB * kMiB;
    flash.keep = c.keepMiB * kMiB;
    flash.mode = c.mode;
    flash.byOffset = true;
    flash.honestFirst = true;   // whole while the file system is made
    if (c.eioWriteMiB)
        flash.eioWrite = *c.eioWriteMiB * kMiB;
    if (c.eioReadMiB)
        flash.eioRead = *c.eioReadMiB * kMiB;
    flash.deadAfter = c.deadAfter;
    BlockStick stick(flash, c.fileSystem);
    ZFM_REQUIRE_MOUNT(stick);
    stick.turn();
    const QStringList args{"probe", "--format", "json", stick.path()};
    QProcess p;
    if (c.asRoot)
        p.start(QStringLiteral(ZFM_PROGRAM), args);
    else
        p.start(QStringLiteral("runuser"), QStringList{"-u", "nobody", "--", QStringLiteral(ZFM_PROGRAM)} << args);
    const Run r = finished(p);
    const QString all = r.out + r.err;
    QVERIFY2(c.codes.contains(r.code), qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(all)));
    const QList<QJsonObject> verdicts = ofKind(records(r), "probe");
    QCOMPARE(verdicts.size(), 1);
    const QJsonObject v = verdicts.front();
    if (!c.status.isEmpty())
        QCOMPARE(v.value("status").toString(), c.status);
    if (!c.says.isEmpty() && (r.code == 1 || r.code == 4))
        QVERIFY2(r.err.contains(c.says), qPrintable(r.err));
    if (c.sizeMiB > 0) {
        const qint64 high = v.value("held_high").toInteger();
        QVERIFY2(std::abs(high - c.sizeMiB * kMiB) * 100 <= c.sizeMiB * kMiB,
                 qPrintable(QStringLiteral("ends at %1 MiB, not %2").arg(double(high) / kMiB).arg(c.sizeMiB)));
    }
    if (v.value("status").toString() == u"honest") {
        QCOMPARE(v.value("span_bytes").toInteger(), c.claimMiB * kMiB);   // the device, to its far end
        QVERIFY(v.value("held_low").toInteger() > (c.claimMiB - 4) * kMiB);
    }
}

void TstCounterfeit::probeTrustsWhatFilesHold()
{
    // A stick that keeps 1 GiB of 4, whose file system keeps its tables in
    // that first GiB: the size to trust is what new files hold below the
    // boundary, as a full fill --verify finds it, not the boundary itself.
    FakeFlashSetup flash;
    flash.claim = 4096 * kMiB;
    flash.keep = 1024 * kMiB;
    flash.mode = QStringLiteral("drop");
    flash.byOffset = true;
    flash.honestFirst = true;
    BlockStick stick(flash, QStringLiteral("ext4-nojournal"));
    ZFM_REQUIRE_MOUNT(stick);
    stick.turn();
    const Run probe = runZfm({"probe", "--format", "json", stick.path()});
    QVERIFY2(probe.code == 3, qPrintable(probe.err));
    const QJsonObject v = ofKind(records(probe), "probe").value(0);
    const qint64 usable = v.value("usable_bytes").toInteger();
    QVERIFY2(usable < v.value("held_high").toInteger(), qPrintable(QString::number(usable)));
    const Verdict fill = runVerdict({"fill", "--verify", "DIR"}, stick.path());
    QCOMPARE(fill.code, 3);
    const qint64 held = fill.job.value("ok_bytes").toInteger();
    QVERIFY2(std::abs(usable - held) * 20 <= held,
             qPrintable(QStringLiteral("the probe trusts %1, the fill holds %2").arg(usable).arg(held)));
}

void TstCounterfeit::fillReachesTheRootReserve()
{
    // ext4 holds 5 % for root: a fill as root writes it too, and checks it;
    // as another user it cannot, and the verdict says so instead of passing
    // the blocks it never wrote.
    FakeFlashSetup flash;
    flash.claim = flash.keep = 512 * kMiB;
    BlockStick stick(flash, QStringLiteral("ext4-reserved"));
    ZFM_REQUIRE_MOUNT(stick);
    struct statvfs st {};
    QCOMPARE(::statvfs(stick.path().toUtf8().constData(), &st), 0);
    const qint64 available = qint64(st.f_bavail) * qint64(st.f_frsize);
    const qint64 reserve = qint64(st.f_bfree - st.f_bavail) * qint64(st.f_frsize);
    QVERIFY(reserve > 20 * kMiB);
    const Verdict root = runVerdict({"fill", "--verify", "DIR"}, stick.path());
    QVERIFY2(root.code == 0, qPrintable(root.err));
    // All but what ext4 keeps for its own tables, which nobody may write.
    QVERIFY2(root.job.value("ok_bytes").toInteger() > available + reserve / 2,
             qPrintable(QString::number(root.job.value("ok_bytes").toInteger())));
    QVERIFY(runZfm({"delete", stick.path()}).code == 0);
    QProcess p;
    p.start(QStringLiteral("runuser"),
            {"-u", "nobody", "--", QStringLiteral(ZFM_PROGRAM), "fill", "--verify", "--format", "json", stick.path()});
    const Verdict user = verdictOf(finished(p));
    QVERIFY2(user.code == 4, qPrintable(QStringLiteral("exit %1: %2").arg(user.code).arg(user.err)));
    QCOMPARE(user.job.value("status").toString(), QStringLiteral("unproven"));
    QVERIFY2(user.err.contains("(reserved for root) were not checked: run as root to check them"),
             qPrintable(user.err));
}

void TstCounterfeit::readPathBoundaries_data()
{
    // Sizes on either side of where reads are split: a 64 MiB chunk, the
    // MiB a direct read is cut into, a 4 KiB block, a 512-byte sector.
    QTest::addColumn<qint64>("bytes");
    for (const qint64 b :
         {qint64(1), qint64(511), qint64(4095), qint64(4097), kMiB - 1, kMiB + 1, 4 * kMiB + 3, 64 * kMiB - 1,
          64 * kMiB, 64 * kMiB + 1, 64 * kMiB + 2, 64 * kMiB + 3, 64 * kMiB + 4097, 128 * kMiB + 1})
        QTest::addRow("%lld bytes", static_cast<long long>(b)) << b;
}

void TstCounterfeit::readPathBoundaries()
{
    // Read directly and checked whole, in make --verify and in verify.
    QFETCH(qint64, bytes);
    Ext4Image image(320 * kMiB);
    ZFM_REQUIRE_MOUNT(image);
    const Verdict made = runVerdict({"make", "-s", QString::number(bytes), "-n", "1", "--verify", "DIR"}, image.path());
    QVERIFY2(made.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(made.code).arg(made.err)));
    QCOMPARE(made.job.value("ok_bytes").toInteger(), bytes);
    // Later, the run found from the file itself; a file shorter than a
    // stamp's header cannot name its run.
    const Verdict read = runVerdict({"verify", "DIR"}, image.path());
    if (bytes < 56) {
        QCOMPARE(read.code, 1);
        return;
    }
    QVERIFY2(read.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(read.code).arg(read.err)));
    QCOMPARE(read.job.value("ok_bytes").toInteger(), bytes);
}

void TstCounterfeit::toldWhatToExpect()
{
    // A file verify is told holds 1 MiB of stamped data, cut to nothing: it
    // is short, a loss, whatever else it cannot tell.
    TmpfsMount m(16 * kMiB);
    ZFM_REQUIRE_MOUNT(m);
    QCOMPARE(runZfm({"make", "-s", "1M", "-n", "2", "-d", "stamped", m.path()}).code, 0);
    for (const QString &name : {QStringLiteral("ZindrelFile0001.junk"), QStringLiteral("ZindrelFile0002.junk")})
        QVERIFY(QFile::resize(m.path() + u'/' + name, 0));
    const Verdict told = runVerdict({"verify", "-s", "1M", "-d", "stamped", "DIR"}, m.path());
    QCOMPARE(told.code, 3);
    QCOMPARE(told.statuses, (QStringList{"short", "short"}));
    QCOMPARE(told.job.value("bad_bytes").toInteger(), 2 * kMiB);
    // Not told the size, nothing says what the files held.
    QCOMPARE(runVerdict({"verify", "DIR"}, m.path()).code, 1);
}

void TstCounterfeit::aDeadDrive()
{
    // Every read fails: verify says the drive does not read, with the
    // system's reason, rather than that the files hold no stamps.
    FakeFlashSetup setup;
    setup.claim = setup.keep = 64 * kMiB;
    setup.honestFirst = true;
    setup.deadAfter = 0;
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    QCOMPARE(runZfm({"make", "-s", "4M", "-n", "2", drive.path()}).code, 0);
    drive.turn();
    const Verdict v = runVerdict({"verify", "DIR"}, drive.path());
    QCOMPARE(v.code, 1);
    QCOMPARE(v.job.value("status").toString(), QStringLiteral("failed"));
    QVERIFY2(v.err.contains("2 of 2 junk files failed to read (Input/output error)"), qPrintable(v.err));
    QVERIFY2(!v.err.contains("holds no stamped files"), qPrintable(v.err));
}

void TstCounterfeit::endurance_data()
{
    // Fill and verify again and again: an honest drive takes every pass; a
    // worn one fails in the pass after its blocks' last write, and that
    // pass is named. Each pass is a run of its own.
    QTest::addColumn<std::uint64_t>("wear");
    QTest::addColumn<QStringList>("passes");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("said");
    QTest::newRow("honest, 3 passes") << std::uint64_t(0) << QStringList{"--passes", "3"} << 0 << 3
                                      << "pass 3: 24.0 MiB written at";
    QTest::newRow("worn after 2 writes, 5 passes")
        << std::uint64_t(2) << QStringList{"--passes", "5"} << 1 << 3 << "the drive failed in pass 3";
    QTest::newRow("worn after 1 write, until it fails")
        << std::uint64_t(1) << QStringList{"--until-error"} << 1 << 2 << "the drive failed in pass 2";
}

void TstCounterfeit::endurance()
{
    QFETCH(std::uint64_t, wear);
    QFETCH(QStringList, passes);
    FakeFlashSetup setup;
    setup.claim = setup.keep = 24 * kMiB;
    setup.wear = wear;
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    const Run r = runZfm(QStringList{"fill", "--verify", "--format", "json"} + passes + QStringList{drive.path()});
    QTEST(r.code, "code");
    int runs = 0;
    for (const QJsonObject &o : records(r))
        runs += o.value("record").toString() == u"run";
    QTEST(runs, "runs");
    QFETCH(QString, said);
    QVERIFY2(r.err.contains(said), qPrintable(r.err));
    QVERIFY2(r.err.contains("pass 1: 24.0 MiB written at") && r.err.contains("held; 24.0 MiB written over the passes"),
             qPrintable(r.err));
    if (wear > 0)
        return;
    // A later session goes on counting from what the history holds.
    OwnHistory history;
    QCOMPARE(runZfm({"fill", "-q", "--verify", "--passes", "2", drive.path()}).code, 0);
    const Run later = runZfm({"fill", "-q", "--verify", "--passes", "2", drive.path()});
    QCOMPARE(later.code, 0);
    QVERIFY2(later.err.contains("pass 2: 24.0 MiB written at")
                 && later.err.contains("48.0 MiB written over the passes, 96.0 MiB with the earlier runs"),
             qPrintable(later.err));
}

void TstCounterfeit::enduranceStopped()
{
    // Ctrl-C in the second pass of a run until it fails: the pass ends
    // within what is in flight, says it was stopped, and no third begins.
    FakeFlashSetup setup;
    setup.claim = setup.keep = 32 * kMiB;
    setup.readRate = 8 * kMiB;   // each pass reads back for some 4 s
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    QProcess p;
    p.start(QStringLiteral(ZFM_PROGRAM), {"fill", "-q", "--verify", "--until-error", drive.path()});
    QVERIFY(p.waitForStarted());
    QByteArray err;
    while (!err.contains("pass 1: ") && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        err += p.readAllStandardError();
    }
    QTest::qWait(1000);
    QVERIFY(p.state() == QProcess::Running);
    const qint64 ms = msToEnd(p, SIGINT);
    QVERIFY(ms >= 0);
    err += p.readAllStandardError();
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(err.contains("pass 2: ") && err.contains(": stopped;") && !err.contains("pass 3: "), err.constData());
    QVERIFY2(ms < 4000, qPrintable(QStringLiteral("%1 ms after the signal").arg(ms)));   // a sanity bound
}

namespace {

// The first `bytes` of a device, read past its cache.
QByteArray deviceBytes(const QString &device, qint64 bytes)
{
    QFile f(device);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    const int fd = f.handle();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    QByteArray out(bytes, '\0');
    qint64 got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(fd, out.data() + got, size_t(bytes - got), got);
        if (n <= 0)
            return {};
        got += n;
    }
    return out;
}

// Puts `data` at the start of a device, on the device.
bool putOnDevice(const QString &device, const QByteArray &data)
{
    QFile f(device);
    return f.open(QIODevice::ReadWrite | QIODevice::Unbuffered) && f.write(data) == data.size()
        && ::fsync(f.handle()) == 0;
}

// What a stick's files might be: 16 MiB of anything.
QByteArray someFiles()
{
    QByteArray b(16 * kMiB, '\0');
    quint64 x = 0x9e3779b97f4a7c15ull;
    for (qsizetype i = 0; i < b.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(b.data() + i, &x, 8);
    }
    return b;
}

}   // namespace

void TstCounterfeit::probeTheDevice_data()
{
    // A stick as it comes from the shop, probed whole as a device, whatever
    // it holds: the same verdicts and size as on a file system, and what it
    // held is as it was afterwards: every byte of an honest one, the first
    // 16 MiB (its files) of a counterfeit.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("claimMiB");
    QTest::addColumn<qint64>("keepMiB");
    QTest::addColumn<qint64>("eioWriteMiB");   // -1: none
    QTest::addColumn<QString>("status");
    QTest::newRow("wraps at 256 of 1024 MiB") << "wrap" << 1024ll << 256ll << -1ll << "counterfeit";
    QTest::newRow("wraps at 300 of 1024 MiB") << "wrap" << 1024ll << 300ll << -1ll << "counterfeit";
    QTest::newRow("drops past 256") << "drop" << 1024ll << 256ll << -1ll << "counterfeit";
    QTest::newRow("stale past 256") << "stale" << 1024ll << 256ll << -1ll << "counterfeit";
    QTest::newRow("frozen") << "frozen" << 1024ll << 256ll << -1ll << "counterfeit";
    QTest::newRow("honest") << "honest" << 256ll << 256ll << -1ll << "honest";
    QTest::newRow("honest with a bad block") << "honest" << 256ll << 256ll << 200ll << "faulty";
}

void TstCounterfeit::probeTheDevice()
{
    QFETCH(QString, mode);
    QFETCH(qint64, claimMiB);
    QFETCH(qint64, keepMiB);
    QFETCH(qint64, eioWriteMiB);
    QFETCH(QString, status);
    FakeFlashSetup flash;
    flash.claim = claimMiB * kMiB;
    flash.keep = keepMiB * kMiB;
    flash.mode = mode;
    flash.byOffset = true;
    flash.honestFirst = true;
    if (eioWriteMiB >= 0)
        flash.eioWrite = eioWriteMiB * kMiB;
    BlockStick stick(flash, QStringLiteral("none"));
    ZFM_REQUIRE_MOUNT(stick);
    QVERIFY(putOnDevice(stick.device(), someFiles()));
    const bool whole = claimMiB == keepMiB;
    const QByteArray before = deviceBytes(stick.device(), whole ? claimMiB * kMiB : 16 * kMiB);
    QVERIFY(!before.isEmpty());
    stick.turn();
    QElapsedTimer took;
    took.start();
    const Run r = runZfm({"probe", "--device", "--format", "json", stick.device()});
    QVERIFY2(took.elapsed() < 60000, qPrintable(QString::number(took.elapsed())));   // a sanity bound
    const QList<QJsonObject> verdicts = ofKind(records(r), "probe");
    QCOMPARE(verdicts.size(), 1);
    const QJsonObject v = verdicts.front();
    QVERIFY2(r.code == (status == u"honest" ? 0 : 3), qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QCOMPARE(v.value("status").toString(), status);
    QCOMPARE(v.value("device").toString(), stick.device());
    QCOMPARE(v.value("places").toString(), QStringLiteral("device"));
    QCOMPARE(v.value("restored").toBool(), true);
    QVERIFY(v.value("kept_blocks").toInteger() >= v.value("points").toInteger());
    if (status == u"counterfeit" && mode != u"frozen") {
        const qint64 high = v.value("held_high").toInteger();
        QVERIFY2(std::abs(high - keepMiB * kMiB) * 100 <= keepMiB * kMiB,
                 qPrintable(QStringLiteral("ends at %1 MiB, not %2").arg(double(high) / kMiB).arg(keepMiB)));
    }
    // What it held, as it was.
    QVERIFY2(deviceBytes(stick.device(), before.size()) == before, "the device does not read back as it was");
    // The way to use it at its real size, in the words a person reads.
    if (status == u"counterfeit" && mode == u"wrap") {
        const Run text = runZfm({"probe", "--device", stick.device()});
        QVERIFY2(text.out.contains(QStringLiteral("| sfdisk %1").arg(stick.device())) && text.out.contains("mkfs.vfat"),
                 qPrintable(text.out));
    }
}

void TstCounterfeit::aDeviceStoppedOrKilled_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C: put back before it ends") << int(SIGINT);
    QTest::newRow("killed: put back from the backup") << int(SIGKILL);
}

void TstCounterfeit::aDeviceStoppedOrKilled()
{
    // A probe stopped while it writes puts every block back; one killed
    // leaves them in its backup on another drive, for --restore.
    QFETCH(int, signal);
    FakeFlashSetup flash;
    flash.claim = flash.keep = 128 * kMiB;
    flash.byOffset = true;
    flash.readRate = kMiB;   // once turned, 4 ms a block: the probe takes seconds
    flash.honestFirst = true;
    BlockStick stick(flash, QStringLiteral("none"));
    ZFM_REQUIRE_MOUNT(stick);
    QVERIFY(putOnDevice(stick.device(), someFiles()));
    const QByteArray before = deviceBytes(stick.device(), 128 * kMiB);
    stick.turn();
    QTemporaryDir elsewhere;
    const QString backup = elsewhere.filePath("stick.kept");
    QProcess p;
    p.start(QStringLiteral(ZFM_PROGRAM), {"probe", "--device", "--backup", backup, stick.device()});
    QVERIFY(p.waitForStarted());
    // Once it has written blocks: the backup holds more than its header.
    for (int i = 0; i < 6000 && fileSize(backup) < 64 * 4104 && p.state() == QProcess::Running; ++i)
        QTest::qWait(5);
    QTest::qWait(300);
    QVERIFY(p.state() == QProcess::Running);
    ::kill(pid_t(p.processId()), signal);
    if (signal == SIGINT)   // a second one waits for the blocks too
        ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(60000));
    if (signal == SIGINT) {
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 130);
        QVERIFY(!QFileInfo::exists(backup));   // every block back: no longer needed
    } else {
        QVERIFY(QFileInfo::exists(backup));
        stick.unpace();
        const Run r = runZfm({"probe", "--restore", backup, stick.device()});
        QVERIFY2(r.code == 0 && r.out.contains("blocks put back on " + stick.device()), qPrintable(r.out + r.err));
    }
    stick.unpace();
    QVERIFY2(deviceBytes(stick.device(), before.size()) == before, "the device does not read back as it was");
}

void TstCounterfeit::deviceRefusals()
{
    // What is in use is never probed, whatever --yes says: exit 2 with why.
    auto refused = [](const QStringList &args, const QString &says) {
        const Run r = runZfm(args);
        if (r.code != 2 || !r.err.contains(says))
            qWarning("exit %d: %s", r.code, qPrintable(r.err));
        return r.code == 2 && r.err.contains(says);
    };
    QTemporaryDir dir;
    writeFile(dir.filePath("image"), "not a device");
    QVERIFY(refused({"probe", "--device", dir.filePath("image")}, "it is not a block device"));
    QVERIFY(refused({"probe", "--device", "--destructive", "--backup", dir.filePath("b"), "/dev/null"},
                    "--backup does not go with it"));
    FakeFlashSetup flash;
    flash.claim = flash.keep = 64 * kMiB;
    flash.byOffset = true;
    {
        BlockStick mounted(flash, QStringLiteral("ext4"));
        ZFM_REQUIRE_MOUNT(mounted);
        QVERIFY(refused({"probe", "--device", mounted.device()}, "is mounted at " + mounted.path()));
    }
    BlockStick bare(flash, QStringLiteral("none"));
    ZFM_REQUIRE_MOUNT(bare);
    {   // Held by another program.
        const int held = ::open(bare.device().toUtf8().constData(), O_RDONLY | O_EXCL | O_CLOEXEC);
        QVERIFY(held >= 0);
        QVERIFY(refused({"probe", "--device", bare.device()}, "it is in use by another program"));
        ::close(held);
    }
    // A partition of it mounted.
    QString why;
    QVERIFY2(
        runShell(
            QStringLiteral("echo 'start=2048, size=65536, type=83' | sfdisk -q %1 && partx -a %1").arg(bare.device()))
                .code
            == 0,
        "cannot partition the stick");
    const QString part = bare.device() + QStringLiteral("p1");
    QTemporaryDir mnt;
    if (!QFileInfo::exists(part) || !runProgram("mkfs.ext4", {"-q", "-F", part}, &why)
        || !runProgram("mount", {part, mnt.path()}, &why))
        QSKIP(qPrintable("no partition device to mount: " + why));
    const bool partitionRefused = refused({"probe", "--device", bare.device()}, "its partition");
    runProgram("umount", {mnt.path()}, &why);
    runShell(QStringLiteral("partx -d %1").arg(bare.device()));
    QVERIFY(partitionRefused);
    // Another user than root may not.
    QProcess p;
    p.start(QStringLiteral("runuser"),
            {"-u", "nobody", "--", QStringLiteral(ZFM_PROGRAM), "probe", "--device", bare.device()});
    const Run r = finished(p);
    QVERIFY2(r.code == 2 && r.err.contains("probing a device takes root"), qPrintable(r.err));
}

void TstCounterfeit::stopWhileReadingBack_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("code");
    QTest::newRow("verify, Ctrl-C") << "verify" << int(SIGINT) << 130;
    QTest::newRow("verify, SIGTERM") << "verify" << int(SIGTERM) << 143;
    QTest::newRow("make --verify, Ctrl-C") << "make" << int(SIGINT) << 130;
}

void TstCounterfeit::stopWhileReadingBack()
{
    // A drive that reads at 8 MiB/s: a stop during the read-back ends it
    // within what is in flight, a quarter of a second's worth, not a 64 MiB
    // chunk's 8 seconds.
    QFETCH(QString, command);
    QFETCH(int, signal);
    QFETCH(int, code);
    FakeFlashSetup setup;
    setup.claim = setup.keep = 192 * kMiB;
    setup.readRate = 8 * kMiB;
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    const QStringList make{"make", "-s", "64M", "-n", "2", drive.path()};
    if (command == "verify")
        QCOMPARE(runZfm(make).code, 0);
    QProcess p;
    p.start(QStringLiteral(ZFM_PROGRAM),
            command == "verify" ? QStringList{"verify", drive.path()} : QStringList(make) << "--verify");
    QVERIFY(p.waitForStarted());
    // Once the files are written (the make's last line), a second into the reading.
    QByteArray out;
    while (command == "make" && !out.contains("Mbyte Free") && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    QTest::qWait(1000);
    QVERIFY(p.state() == QProcess::Running);
    const qint64 ms = msToEnd(p, signal);
    QVERIFY(ms >= 0);
    QCOMPARE(p.exitCode(), code);
    QVERIFY2(ms < 4000,
             qPrintable(QStringLiteral("%1 ms after the signal").arg(ms)));   // a sanity bound; the goal is 1 s
}

void TstCounterfeit::probeNeedsUnwrittenExtents_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<QString>("says");
    const QString reserve = QStringLiteral("cannot reserve space");
    QTest::newRow("exFAT (exfat-fuse)") << "exfat-fuse" << reserve;
    QTest::newRow("vfat") << "vfat" << reserve;
    // btrfs reserves space, but its files' places are its own, not the device's.
    QTest::newRow("btrfs") << "btrfs"
                           << "btrfs places its files through a map of its own";
}

void TstCounterfeit::probeNeedsUnwrittenExtents()
{
    // FAT and exFAT keep no unwritten extents: reserving the free space
    // would write all of it. The probe says so, suggests a fill, and writes
    // nothing, rather than quietly become a slow fill.
    QFETCH(QString, fileSystem);
    QFETCH(QString, says);
    FakeFlashSetup flash;
    flash.claim = 256 * kMiB;
    flash.keep = 64 * kMiB;
    flash.mode = QStringLiteral("drop");
    flash.byOffset = true;
    BlockStick stick(flash, fileSystem);
    ZFM_REQUIRE_MOUNT(stick);
    const Run r = runZfm({"probe", "--format", "json", stick.path()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("cannot probe") && r.err.contains(says) && r.err.contains("zfm fill --verify"),
             qPrintable(r.err));
    QVERIFY(entries(stick.path()).filter(QStringLiteral("ZindrelFile")).isEmpty());
    // The run record names the file system, whatever device number its files show.
    const Run made = runZfm({"make", "-s", "1M", "-n", "1", "--format", "json", stick.path()});
    const QList<QJsonObject> runs = ofKind(records(made), "run");
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.front().value("fs_type").toString(),
             fileSystem == u"exfat-fuse" ? QStringLiteral("fuseblk") : fileSystem);
}

QTEST_GUILESS_MAIN(TstCounterfeit)
#include "tst_counterfeit.moc"
