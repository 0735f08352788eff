// SPDX-License-Identifier: GPL-3.0-or-later
// The history of runs: kept by drive, read back oldest first, written by
// several writers at once, and a clear reason, never a lost run or a hang,
// where the database cannot be used.
#include "jobs/history.h"
#include "jobs/results.h"
#include "tests/support/testfs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zfm;
using namespace zfm::test;

namespace {

// Tests a history of runs kept in an SQLite file, from storing and reading back to refusing a file
// that cannot be used. runOn makes a record that differs only in serial and start time; the tests
// hand it to History::add with the run's records as text, and read it back with runs, by drive
// key. OtherWriter opens the same file directly through SQLite, to hold a lock or to see and
// change what the file itself stores. The databases lie in temporary folders or mounts, so the
// user's own history is not touched.
RunRecord runOn(const QString &serial, const QString &started)
{
    RunRecord r;
    r.program = QStringLiteral("zfm");
    r.job = Job::Make;
    r.host = QStringLiteral("bench");
    r.folder = QStringLiteral("/mnt/usb");
    r.started = started;
    r.drive.serial = serial;
    r.drive.model = QStringLiteral("Ultra");
    return r;
}

// Another program's connection to the same file, holding what it is given.
struct OtherWriter {
    sqlite3 *db = nullptr;
    explicit OtherWriter(const QString &path) { sqlite3_open(QFile::encodeName(path).constData(), &db); }
    // Closing also rolls back a transaction still open, so a test that leaves early at a failed
    // check does not keep the file locked.
    ~OtherWriter() { sqlite3_close(db); }
    // Hands back SQLite's own result code for the caller to compare with SQLITE_OK.
    int exec(const char *sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

}   // namespace

class TstHistory : public QObject {
    Q_OBJECT

private slots:
    void keptByDrive();
    void driveKeys_data();
    void driveKeys();
    void writersAtOnce();
    void cannotBeUsed_data();
    void cannotBeUsed();
    void whereItLives();
};

void TstHistory::keptByDrive()
{
    // Two drives' runs, read back a drive at a time and oldest first; the
    // records come back as they were given.
    QTemporaryDir dir;
    // Neither a nor b exists yet: the first add has to create both folders, whose mode is checked
    // further down.
    const QString path = dir.filePath("a/b/history.sqlite");
    {
        // This block ends the writing History before a second one reads, so what comes back was
        // really in the file.
        History h(path);
        QString why;
        // The December run of AA01 goes in before its November run. Reading them back the other
        // way round shows that the order comes from the start time and not from the order of
        // adding.
        QVERIFY2(h.add(runOn("AA01", "2026-12-21T10:00:00.000Z"), "{\"record\":\"run\"}\n{\"n\":2}\n", &why),
                 qPrintable(why));
        QVERIFY(h.add(runOn("BB02", "2026-12-20T10:00:00.000Z"), "{}\n", &why));
        QVERIFY(h.add(runOn("AA01", "2026-11-21T10:00:00.000Z"), "{\"first\":1}\n", &why));
    }
    History h(path);
    QString why;
    const auto aa = h.runs(QStringLiteral("serial:AA01"), &why);
    // The result is empty on failure, with the reason in why, so it is checked before it is
    // dereferenced.
    QVERIFY2(aa, qPrintable(why));
    QCOMPARE(aa->size(), std::size_t(2));
    QCOMPARE((*aa)[0].started, QStringLiteral("2026-11-21T10:00:00.000Z"));
    QCOMPARE((*aa)[0].records, QStringLiteral("{\"first\":1}\n"));
    QCOMPARE((*aa)[1].records, QStringLiteral("{\"record\":\"run\"}\n{\"n\":2}\n"));
    QCOMPARE((*aa)[1].host, QStringLiteral("bench"));
    QCOMPARE((*aa)[1].job, QStringLiteral("make"));
    // An empty key does not mean a drive without a name: it selects the runs of all drives, here
    // two of AA01 and one of BB02.
    QCOMPARE(h.runs(QString(), &why)->size(), std::size_t(3));
    // A drive that was never seen gives an empty list, which is a success and not a failure.
    QVERIFY(h.runs(QStringLiteral("serial:none"), &why)->empty());
    // The user's own, readable by no one else: it names drives and folders.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("a/b")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    OtherWriter other(path);
    // SQLite reports 0 for a file whose version was never set, so starting from -1 keeps "no row
    // came back" apart from that.
    int version = -1;
    sqlite3_exec(
        other.db, "PRAGMA user_version",
        [](void *v, int, char **values, char **) {
            *static_cast<int *>(v) = std::atoi(values[0]);
            // Any other value would make sqlite3_exec stop the query and report an abort.
            return 0;
        },
        &version, nullptr);
    QCOMPARE(version, History::kSchema);
}

void TstHistory::driveKeys_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<QString>("model");
    // -1 stands for a size that is not known; driveKeys then leaves diskBytes unset instead of
    // storing a number.
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("key");
    // With a serial present, the make, size and source have no part in the key, so the drive keeps
    // its history wherever it is mounted.
    QTest::newRow("a serial names the drive") << "4C53"
                                              << "SanDisk"
                                              << "Ultra" << qint64(64) << "/dev/sdb1"
                                              << "serial:4C53";
    // Make and size are preferred to the mount source, which is given here too but does not appear
    // in the key.
    QTest::newRow("no serial: its make and size") << ""
                                                  << "SanDisk"
                                                  << "Ultra" << qint64(64) << "/dev/sdb1"
                                                  << "model:SanDisk Ultra 64";
    // With vendor and model both empty, one blank is still left before the size. Keys are compared
    // as text, so a change in spacing would cut a drive off from its earlier runs.
    QTest::newRow("only a size") << ""
                                 << ""
                                 << "" << qint64(64) << ""
                                 << "model: 64";
    // The mount source is the last resort, used when neither a serial, a make nor a size is known.
    QTest::newRow("only what was mounted") << ""
                                           << ""
                                           << "" << qint64(-1) << "/dev/loop0"
                                           << "source:/dev/loop0";
    // Nothing known gives an empty key. Passed to runs, that would select every drive, so it
    // cannot be used to look up this one.
    QTest::newRow("nothing told") << ""
                                  << ""
                                  << "" << qint64(-1) << ""
                                  << "";
}

void TstHistory::driveKeys()
{
    QFETCH(QString, serial);
    QFETCH(QString, vendor);
    QFETCH(QString, model);
    QFETCH(qint64, bytes);
    QFETCH(QString, source);
    DriveInfo d;
    d.serial = serial;
    d.vendor = vendor;
    d.model = model;
    if (bytes >= 0)
        d.diskBytes = static_cast<std::uint64_t>(bytes);
    d.source = source;
    // QTEST fetches the expected value from the named column itself, so key needs no QFETCH.
    QTEST(driveKey(d), "key");
}

void TstHistory::writersAtOnce()
{
    // Jobs in several folders, and the window, write at the same time,
    // the first of them to a history that is not there yet: every run is
    // kept. zfm itself is a second process writing meanwhile.
    QTemporaryDir dir;
    // The file is not created beforehand, so the threads also compete to set it up.
    const QString path = dir.filePath("history.sqlite");
    constexpr int kThreads = 4, kRuns = 25;
    // Each thread writes only to its own slot, so no lock is needed. The reasons are collected
    // because a QVERIFY inside the lambda would leave only the lambda, not the test.
    std::vector<QString> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                // A new History for each run makes opening the file part of the contest, not just
                // writing to it.
                History h(path);
                QString why;
                // The serials are T0 to T3, and the seconds run from 00 to 24, so no two runs
                // share both drive and start time.
                if (!h.add(runOn(QStringLiteral("T%1").arg(t),
                                 QStringLiteral("2026-12-21T10:00:%1.000Z").arg(i, 2, 10, QChar(u'0'))),
                           QStringLiteral("{\"i\":%1}\n").arg(i), &why))
                    failures[static_cast<std::size_t>(t)] = why;
            }
        });
    // All threads are joined before the first check. A failed check returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    for (std::thread &t : threads)
        t.join();
    for (const QString &f : failures)
        QVERIFY2(f.isEmpty(), qPrintable(f));
    History h(path);
    QString why;
    // 4 threads with 25 runs each must leave 100; a run lost without an error would show only
    // here.
    QCOMPARE(h.runs(QString(), &why)->size(), std::size_t(kThreads * kRuns));
    // The count for one serial shows that the runs were also kept under the right drive.
    QCOMPARE(h.runs(QStringLiteral("serial:T2"), &why)->size(), std::size_t(kRuns));
}

void TstHistory::cannotBeUsed_data()
{
    // What is done to the file before the run is kept, and what the run
    // is told.
    QTest::addColumn<QString>("state");
    // Only a part of the message; the test checks separately that it begins with the path of the
    // history.
    QTest::addColumn<QString>("reason");
    QTest::newRow("another program holds it locked") << "locked"
                                                     << "another program holds it locked";
    QTest::newRow("damaged") << "garbage"
                             << "it is damaged or no history at all";
    // The 99 is the version the test itself writes into the file.
    QTest::newRow("a later version's") << "later"
                                       << "was written by a later version of the program (schema 99";
    // This is the system's text for ELOOP, which open gives when it is told not to follow a link
    // and finds one.
    QTest::newRow("a link") << "link"
                            << "cannot be opened: Too many levels of symbolic links";
    // Opening a FIFO to read normally waits for a writer, so this row also guards against a hang.
    QTest::newRow("a FIFO") << "fifo"
                            << "is no regular file";
    QTest::newRow("another user's file") << "foreign"
                                         << "is another user's file";
    QTest::newRow("on a read-only file system") << "read-only"
                                                << "cannot be opened: Read-only file system";
    QTest::newRow("on a full drive") << "full"
                                     << "the drive it is on is full";
}

void TstHistory::cannotBeUsed()
{
    QFETCH(QString, state);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    std::unique_ptr<TmpfsMount> mount;
    if (state == u"read-only" || state == u"full") {
        // The full drive gets 256 KiB: enough for the small first run, too little for the large
        // one added later.
        mount = std::make_unique<TmpfsMount>(state == u"full" ? 256 << 10 : 1 << 20);
        ZFM_REQUIRE_MOUNT(*mount);
    }
    const QString path = (mount ? mount->path() : dir.path()) + "/history.sqlite";
    const QByteArray file = QFile::encodeName(path);
    {
        // A normal run is stored first, so the file is known to work and the later refusal is due
        // to the changed state alone. The block ends this History before the file is altered.
        History first(path);
        QString why;
        QVERIFY2(first.add(runOn("AA01", "2026-12-01T00:00:00.000Z"), "{}\n", &why), qPrintable(why));
    }
    // Declared out here so that the lock lasts beyond the branch that takes it, until the COMMIT
    // near the end.
    std::unique_ptr<OtherWriter> other;
    QByteArray before;
    if (state == u"locked") {
        other = std::make_unique<OtherWriter>(path);
        QCOMPARE(other->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    } else if (state == u"garbage") {
        // 8192 bytes of x do not start with the header every SQLite database has, so the file
        // cannot be read as one.
        QVERIFY(QFile::remove(path));
        writeFile(path, QByteArray(8192, 'x'));
    } else if (state == u"later") {
        // The temporary connection closes at the end of this statement, so only the changed
        // version stays behind and no lock.
        QCOMPARE(OtherWriter(path).exec("PRAGMA user_version = 99"), SQLITE_OK);
    } else if (state == u"link") {
        // The link leads to a perfectly good history, so only the link itself can be the reason
        // for the refusal.
        QVERIFY(QFile::rename(path, path + ".real"));
        QVERIFY(QFile::link(path + ".real", path));
    } else if (state == u"fifo") {
        // mkfifo fails where the name is already taken, so the database has to go first.
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(file.constData(), 0600), 0);
    } else if (state == u"foreign") {
        if (::geteuid() != 0)
            QSKIP("giving the file to another user needs root");
        QCOMPARE(::chown(file.constData(), 4321, 4321), 0);
    } else if (state == u"read-only") {
        // The remount comes only now, as the first run could not have been stored on a read-only
        // mount.
        QCOMPARE(QProcess::execute("mount", {"-o", "remount,ro", mount->path()}), 0);
    }
    // Reading the FIFO would block, as nothing writes to it.
    if (state != u"fifo" && state != u"link")
        before = readAll(path);
    // A run with more than the drive has room for.
    const QString records = state == u"full" ? QString(512 << 10, u'x') : QStringLiteral("{}\n");
    History h(path, 200);
    QString why;
    QVERIFY(!h.add(runOn("AA01", "2026-12-21T00:00:00.000Z"), records, &why));
    // Naming the file tells the user which history is meant; the reason comes after it.
    QVERIFY2(why.startsWith("the history " + path) && why.contains(reason), qPrintable(why));
    // What it could not use is left as it was.
    if (state != u"fifo" && state != u"link" && state != u"full")
        QCOMPARE(readAll(path), before);
    // The link must still be a link: replacing it with a new file would count as touching what was
    // refused.
    if (state == u"link")
        QVERIFY(QFileInfo(path).isSymLink());
    if (state == u"locked") {
        // Once the other program is done, the next run is kept.
        QCOMPARE(other->exec("COMMIT"), SQLITE_OK);
        // A History opened afresh, with the same records, shows that the earlier failure left
        // nothing behind that blocks later runs.
        History again(path, 200);
        QVERIFY2(again.add(runOn("AA01", "2026-12-22T00:00:00.000Z"), records, &why), qPrintable(why));
    }
}

void TstHistory::whereItLives()
{
    // As the XDG base directories have it; a relative XDG_DATA_HOME is
    // left aside.
    const QByteArray data = qgetenv("XDG_DATA_HOME"), home = qgetenv("HOME");
    qputenv("HOME", "/home/u");
    qputenv("XDG_DATA_HOME", "/data");
    QCOMPARE(defaultHistoryPath(), QStringLiteral("/data/zindrelfilemaker/history.sqlite"));
    // A relative path would depend on the folder the program was started in, so the default under
    // HOME is used, just as when the variable is unset.
    qputenv("XDG_DATA_HOME", "data");
    QCOMPARE(defaultHistoryPath(), QStringLiteral("/home/u/.local/share/zindrelfilemaker/history.sqlite"));
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(defaultHistoryPath(), QStringLiteral("/home/u/.local/share/zindrelfilemaker/history.sqlite"));
    qputenv("HOME", home);
    // A null value means the variable was not set before. It was unset above and stays so, as
    // putting back an empty value would not be the same.
    if (!data.isNull())
        qputenv("XDG_DATA_HOME", data);
    const QByteArray off = qgetenv("ZFM_NO_HISTORY");
    qputenv("ZFM_NO_HISTORY", "1");
    QVERIFY(historyOffByEnvironment());
    // The value counts, not just the presence of the variable: "0" leaves the history on.
    qputenv("ZFM_NO_HISTORY", "0");
    QVERIFY(!historyOffByEnvironment());
    qputenv("ZFM_NO_HISTORY", off);
}

// Creates a QCoreApplication but nothing graphical, so the tests run without a display.
QTEST_GUILESS_MAIN(TstHistory)
#include "tst_history.moc"
