// SPDX-License-Identifier: GPL-3.0-or-later
// The Make command's frame and the numbered-file job, driven through a fake
// window; Stop, Del Files and commands that arrive at event points.
#include "jobs/maker.h"
#include "storage/formats.h"
#include "storage/stamp.h"
#include "tests/support/asnobody.h"
#include "tests/support/fakehost.h"
#include "tests/support/readings.h"
#include "tests/support/testfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <dirent.h>
#include <sys/stat.h>

using namespace zfm;
using namespace zfm::test;

namespace {

// Holds one window and one maker for a test. The host is passed to the maker twice, once for each
// role it plays there, and has to stand before the maker, since members are built in the order
// they are declared. The readings come in through seams(), so a test can set r.free to answer the
// free-space question itself.
struct Rig : Readings {
    FakeHost host;
    Maker maker{host, host, nullptr, seams()};
    StopToken run;   // the running (or the last) job's
    // Make, as the window runs it: a stop of its own for each job.
    void make()
    {
        // A fresh token for each run means that a stop() asked for while idle is left behind on
        // the old one. It has to be replaced before make(), not after, so that stop() called from
        // an event hook reaches the job under way.
        run = StopToken();
        maker.make(run);
    }
    void stop() { run.request(); }
    explicit Rig(const QString &folder) { host.path = folder; }
    // The name is built from the path the host has now. Once a test has changed host.path, files
    // in the first folder need another way to be named.
    QString junk(int n) const { return junkName(host.path, n); }
};

}   // namespace

// Each test sets up its own Rig, runs make() on the test's own thread and looks at the folder and
// the host afterwards. What has to happen in the middle of a job goes into host.onEvent, which the
// job calls with the number of the event point it has reached.
class TstNumbered : public QObject {
    Q_OBJECT
private slots:
    void designedSettings();
    void frameOrder();
    void counts_data();
    void counts();
    void sizeOver();
    void refusedSettings_data();
    void refusedSettings();
    void stopAtNextFile();
    void rndData();
    void commandsAtEventPoints();
    void windowClosedAtEventPoint();
    void windowClosedWithinAFile_data();
    void windowClosedWithinAFile();
    void failsOnMissingFolder();
    void failsWithoutPermission();
    void failsWhenDriveFills();
    void delFiles();
    void delFilesSkipsOpenFile();
    void folderNameNotUtf8_data();
    void folderNameWithReplacementCharacter();
    void folderNameNotUtf8();
};

// Runs on the host's settings as they stand, which give one file of 1024 zero bytes. The small
// tmpfs makes the free reading predictable: 16 Mbyte less 4 KiB is about 15.996, which is shown as
// 16 and so is rounded, not cut.
void TstNumbered::designedSettings()
{
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path());
    r.make();
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(r.junk(1)), 1024);
    QVERIFY(allZero(r.junk(1)));
    QCOMPARE(r.host.lines.size(), 1);
    QVERIFY2(r.host.lines[0].startsWith("0001 : "), qPrintable(r.host.lines[0]));
    QVERIFY(r.host.lines[0].endsWith("Mbyte/S"));
    // While a file is written the count field shows its number over the count; at the end the
    // count alone is put back.
    QCOMPARE(r.host.text2History, (QStringList{"1/1", "1"}));
    QCOMPARE(r.host.colour, 0x0080FFu);   // flipped once for the one file
    QVERIFY(!r.host.shapeVisible);
    QVERIFY(!r.host.fsizeVisible);
    QVERIFY(r.host.time.endsWith("mSec"));
    QCOMPARE(r.host.free, QStringLiteral(" 16 Mbyte Free"));   // 1024 bytes take one 4 KiB page
    QVERIFY(r.host.messages.isEmpty());
    QVERIFY(!r.maker.running());
}

// Records what the window shows at each event point, to pin down the order of the frame's steps
// before the first file.
void TstNumbered::frameOrder()
{
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.lines << "old line";
    r.stop();   // a Stop while idle has no effect on the next Make
    QStringList seen;
    r.host.onEvent = [&](int n) {
        seen << QStringLiteral("%1:list=%2,shape=%3,fsize=%4/%5")
                    .arg(n)
                    .arg(r.host.lines.size())
                    .arg(r.host.shapeVisible)
                    .arg(r.host.fsizeVisible)
                    .arg(r.host.fsize);
    };
    r.make();
    // At point 1 the list is already empty and the shape shown, but the size label is still hidden
    // with its former 64. By point 2 it is visible and reads 0. Point 3 belongs to file 1 and
    // comes before its line is added, so the list is still empty there.
    QCOMPARE(seen,
             (QStringList{"1:list=0,shape=1,fsize=0/64", "2:list=0,shape=1,fsize=1/0", "3:list=0,shape=1,fsize=1/0"}));
    QCOMPARE(r.host.lines.size(), 1);
    QCOMPARE(r.maker.buffer().size(), std::size_t(2));
}

void TstNumbered::counts_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<int>("files");
    // The whole history of the count field in order, with the text put back at the end as its last
    // entry.
    QTest::addColumn<QStringList>("text2");
    QTest::addColumn<QString>("size");
    // A fractional size does not follow the rule for counts: 1500.5 gives 1501, where rounding to
    // even would give 1500.
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("decimalComma");
    // Zero, negative and unreadable counts are no error: no file is made, no message is expected,
    // and the field gets back the number as it was read, so "abc" turns into 0.
    QTest::newRow("zero") << "0" << 0 << QStringList{"0"} << "1024" << 1024 << false;
    QTest::newRow("negative") << "-3" << 0 << QStringList{"-3"} << "1024" << 1024 << false;
    QTest::newRow("no number") << "abc" << 0 << QStringList{"0"} << "1024" << 1024 << false;
    // A half goes to the even neighbour, so 2.5 gives 2 files and 3.5 gives 4. The progress text
    // keeps the fraction, which is why the last file of four reads 4/3.5.
    QTest::newRow("2.5 gives 2") << "2.5" << 2 << QStringList{"1/2.5", "2/2.5", "2.5"} << "1024" << 1024 << false;
    QTest::newRow("3.5 gives 4") << "3.5" << 4 << QStringList{"1/3.5", "2/3.5", "3/3.5", "4/3.5", "3.5"} << "1024"
                                 << 1024 << false;
    QTest::newRow("words after") << "2 files" << 2 << QStringList{"1/2", "2/2", "2"} << "1024" << 1024 << false;
    // A program started under LANG=de_DE.UTF-8 reads and writes the same numbers.
    QTest::newRow("decimal-comma locale")
        << "2.5" << 2 << QStringList{"1/2.5", "2/2.5", "2.5"} << "1500.5" << 1501 << true;
}

void TstNumbered::counts()
{
    QFETCH(QString, count);
    QFETCH(int, files);
    QFETCH(QStringList, text2);
    QFETCH(QString, size);
    QFETCH(int, bytes);
    QFETCH(bool, decimalComma);
    QString why;
    if (decimalComma && !useDecimalCommaLocale(&why))
        QSKIP(qPrintable(why));
    // A failed QCOMPARE returns from the test at once, so the locale is put back by a destructor.
    // A plain call at the end would be skipped, and the rows after it would run with the decimal
    // comma.
    struct Restore {
        ~Restore() { useCLocale(); }
    } restore;
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.text2 = count;
    r.host.text1 = size;
    r.make();
    QCOMPARE(entries(dir.path()).size(), files);
    QCOMPARE(r.host.lines.size(), files);
    QCOMPARE(r.host.text2History, text2);
    for (int i = 1; i <= files; ++i) {
        QCOMPARE(fileSize(r.junk(i)), bytes);
        QVERIFY(r.host.lines[i - 1].startsWith(padded(i, 4) + " : "));
        // A comma in the rate would mean that the number was formatted through the process locale.
        QVERIFY2(r.host.lines[i - 1].endsWith("Mbyte/S") && !r.host.lines[i - 1].contains(u','),
                 qPrintable(r.host.lines[i - 1]));
    }
    QVERIFY2(!r.host.free.contains(u','), qPrintable(r.host.free));
}

// Two files of 1024 bytes need 2048, and the drive is said to have 2047. The job is refused before
// any file is made, yet the frame has already cleared the list and still finishes with the time
// and the free reading.
void TstNumbered::sizeOver()
{
    QTemporaryDir dir;
    Rig r(dir.path());
    // The reading below captures this variable by reference, so assigning to it later changes what
    // the same Rig sees.
    double free = 2047;
    r.free = [&](const QString &) { return free; };
    r.host.text2 = "2";
    r.host.lines << "old";
    r.make();
    QCOMPARE(r.host.messages, QStringList{"Size Over"});
    QVERIFY(entries(dir.path()).isEmpty());
    QVERIFY(r.host.lines.isEmpty());
    QCOMPARE(r.host.text2, QStringLiteral("2"));
    // An empty history shows that the count field was not even rewritten with its own text, since
    // no file was begun.
    QVERIFY(r.host.text2History.isEmpty());
    QVERIFY(!r.host.shapeVisible && !r.host.fsizeVisible);
    QVERIFY(r.host.time.endsWith("mSec"));
    QCOMPARE(r.host.free, QStringLiteral(" 0 Mbyte Free"));

    free = 2048;   // exactly enough passes
    r.host.messages.clear();
    r.make();
    QVERIFY(r.host.messages.isEmpty());
    QCOMPARE(entries(dir.path()).size(), 2);
}

void TstNumbered::refusedSettings_data()
{
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative size") << "-5"
                                   << "1"
                                   << "The file size \"-5\" cannot be written: it must be 0 bytes or more.";
    // With a size of 0 the total is 0 bytes whatever the count, so lack of space cannot be the
    // reason for the refusal. The limit named is the largest value of a signed 32-bit integer.
    QTest::newRow("count beyond the counter")
        << "0"
        << "3000000000"
        << "The file count \"3000000000\" is too large: at most 2147483647 files can be numbered.";
}

// A setting that cannot be used gives exactly one message and no file. The time reading shows that
// the frame still ran to its finish.
void TstNumbered::refusedSettings()
{
    QFETCH(QString, size);
    QFETCH(QString, count);
    QFETCH(QString, message);
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.text1 = size;
    r.host.text2 = count;
    r.make();
    QCOMPARE(r.host.messages, QStringList{message});
    QVERIFY(entries(dir.path()).isEmpty());
    QCOMPARE(r.host.text2, count);
    QVERIFY(r.host.time.endsWith("mSec"));
}

void TstNumbered::stopAtNextFile()
{
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.text2 = "5";
    // Events 1 and 2 are the frame's; 3 is file 1's, before it is written.
    r.host.onEvent = [&](int n) {
        // The stop arrives before file 1 has any bytes, and file 1 is still written whole. It
        // takes effect only ahead of file 2.
        if (n == 3)
            r.stop();
    };
    r.make();
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(r.junk(1)), 1024);
    QCOMPARE(r.host.lines.size(), 1);
    // The field holds the full count again, not the 1/5 it showed when the job stopped.
    QCOMPARE(r.host.text2, QStringLiteral("5"));
    QVERIFY(r.maker.stopRequested());   // stays set until the next Make
    // Without this the hook could stop the second run as well, and that run has to show that the
    // earlier stop does not carry over.
    r.host.onEvent = nullptr;
    r.make();
    QCOMPARE(entries(dir.path()).size(), 5);
}

void TstNumbered::rndData()
{
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.text2 = "2";
    r.host.rnd = true;
    r.make();
    const QByteArray a = readAll(r.junk(1)), b = readAll(r.junk(2));
    QCOMPARE(a.size(), 1024);
    QVERIFY(a != QByteArray(1024, '\0'));
    QVERIFY(a != b);   // a new pattern for every file

    // The setting is changed in the host and the maker is told of it, both between runs. The next
    // run replaces the same two names, so zeros in them can only come from that run.
    r.host.rnd = false;
    r.maker.rndChanged(false);
    r.make();
    QVERIFY(allZero(r.junk(1)) && allZero(r.junk(2)));
}

// Points 1 and 2 are the frame's, and 3, 4 and 5 come before files 1, 2 and 3. The hook runs
// inside the job, so each command is given while a file is about to be made.
void TstNumbered::commandsAtEventPoints()
{
    QTemporaryDir dir, other;
    Rig r(dir.path());
    r.host.text2 = "3";
    r.host.onEvent = [&](int n) {
        if (n == 3)
            r.make();   // a second Make is ignored
        // Set at file 2's own point, the new folder already holds for file 2.
        if (n == 4)
            r.host.path = other.path();   // a new folder applies from the next file on
        if (n == 5) {
            r.host.text1 = "7";   // read once at the start: no effect now
            r.maker.delFiles();   // deletes what is there; the job goes on
        }
    };
    r.make();
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    // File 2 was written here and deleted at point 5, because Del Files works on the folder set at
    // that moment. That is also why file 1 is still in the first folder. File 3 was made after the
    // deletion.
    QCOMPARE(entries(other.path()), (QStringList{"ZindrelFile0003.junk"}));
    QCOMPARE(fileSize(junkName(other.path(), 3)), 1024);
    // The list keeps the line of file 2 although the file itself is gone.
    QCOMPARE(r.host.lines.size(), 3);
}

void TstNumbered::windowClosedAtEventPoint()
{
    QTemporaryDir dir;
    Rig r(dir.path());
    r.host.text2 = "4";
    r.host.onEvent = [&](int n) {
        // Point 4 comes before file 2, so file 1 is complete and file 2 is never created.
        if (n == 4)
            r.host.closed = true;
    };
    r.make();
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(r.host.time, QStringLiteral("Time"));   // nothing more is shown either
    QVERIFY(!r.maker.running());
}

void TstNumbered::windowClosedWithinAFile_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("first");   // the run's first file
    QTest::newRow("numbered, within its first file") << "make"
                                                     << "ZindrelFile0001.junk";
    QTest::newRow("Fill Disk, within its first file") << "fill"
                                                      << "ZindrelFile0001.junk";
    QTest::newRow("fragmented, between pieces") << "fragment"
                                                << "ZindrelFileflg001.junk";
}

void TstNumbered::windowClosedWithinAFile()
{
    // The window goes while the run's first file is still being written:
    // the head in that file says the run was stopped, so that a read-back
    // tells it from a run that never ended.
    QFETCH(QString, job);
    QFETCH(QString, first);
    // Room for the 128 MiB file of the numbered job, and more than one 64 MiB chunk, so that Fill
    // Disk also reaches an event point inside its first file.
    TmpfsMount m(160 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path());
    r.host.stamped = true;
    r.host.fill = job == "fill";
    r.host.frag = job == "fragment";
    r.host.text1 = job == "fragment" ? "65536" : "134217728";   // two chunks
    r.host.text2 = job == "fragment" ? "2" : "1";
    r.host.text3 = "4";
    const QString path = m.path() + u'/' + first;
    r.host.onEvent = [&](int) {
        // Waiting until the first file has bytes finds a point within it for all three jobs,
        // without counting events. Before the file exists its size reads as -1.
        if (fileSize(path) > 0)
            r.host.closed = true;
    };
    r.make();
    // Had no event point come while the file had bytes, the checks below would say nothing about
    // closing the window.
    QVERIFY(r.host.closed);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray sector = f.read(512);
    Stamp stamp{};
    const std::optional<RunHead> head =
        readHead(reinterpret_cast<const std::uint8_t *>(sector.constData()), std::size_t(sector.size()), &stamp);
    // Has to come before head->end is read, since looking into an empty optional is undefined.
    QVERIFY(head);
    QCOMPARE(head->end, std::uint64_t(RunHead::Stopped));
}

void TstNumbered::failsOnMissingFolder()
{
    {
        QTemporaryDir dir;
        // This folder is never created: the job must report it, not make it.
        Rig r(dir.path() + "/gone");
        r.host.text2 = "3";
        r.make();
        QCOMPARE(r.host.messages,
                 QStringList{"Cannot use the folder " + dir.path() + "/gone: No such file or directory"});
        QCOMPARE(r.host.text2, QStringLiteral("3"));
        QVERIFY(r.host.lines.isEmpty());
        QVERIFY(!r.host.shapeVisible && r.host.time.endsWith("mSec"));
    }
}

void TstNumbered::failsWithoutPermission()
{
    {
        QTemporaryDir dir;
        // Without write permission the folder can still be opened and listed, so the failure comes
        // when the first file is created and the message names that file.
        QVERIFY(QFile::setPermissions(dir.path(),
                                      QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                          | QFile::ReadOther | QFile::ExeOther));
        Rig r(dir.path());
        {
            // Mode bits do not hold root back, so the job runs under this guard. The inner block
            // ends it before the permissions are put back below.
            AsNobody nobody;
            // If a file can be created here after all, the expected failure cannot happen, so the
            // test cleans up and is skipped.
            if (QFile probe(dir.path() + "/probe"); probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                QSKIP("permissions are not enforced for this user here");
            }
            r.make();
        }
        // Done before the comparison, which returns from the test when it fails and would leave
        // the folder read-only.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(r.host.messages,
                 QStringList{"Cannot create " + dir.path() + "/ZindrelFile0001.junk: Permission denied"});
    }
}

void TstNumbered::failsWhenDriveFills()
{
    {   // The check at the start was passed; the drive fills up during the job.
        // Three files of 1 MiB fill this drive exactly, so the fourth of the five is the first
        // that cannot be written.
        TmpfsMount m(3 << 20);
        ZFM_REQUIRE_MOUNT(m);
        Rig r(m.path());
        // The true reading would have the job refused at the start, since 5 MiB do not fit on 3
        // MiB. A huge answer lets it go on to the failing write.
        r.free = [](const QString &) { return 1e12; };
        r.host.text1 = "1048576";
        r.host.text2 = "5";
        r.make();
        QCOMPARE(r.host.messages, QStringList{"Cannot write " + r.junk(4) + ": No space left on device"});
        QCOMPARE(r.host.lines.size(), 3);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(fileSize(r.junk(i)), 1048576);
        // A size of -1 means there is no such file: the job ends at the first failure and does not
        // try the next number.
        QCOMPARE(fileSize(r.junk(5)), -1);
        QCOMPARE(r.host.text2, QStringLiteral("5"));
        // Still usable afterwards.
        r.maker.delFiles();
        r.host.messages.clear();
        r.host.text2 = "1";
        r.make();
        QVERIFY(r.host.messages.isEmpty());
        QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    }
}

void TstNumbered::delFiles()
{
    QTemporaryDir base, outside;
    // Read as a wildcard pattern, this name would match the sibling dirX1, with * taking the X and
    // [1] the 1. Files lost from the sibling would show that the path was used as a pattern.
    const QString d = base.path() + "/dir*[1]";
    const QString sibling = base.path() + "/dirX1";
    // The last of these is a folder with a junk file's name, which Del Files has to leave alone.
    QVERIFY(QDir().mkpath(d) && QDir().mkpath(sibling) && QDir().mkpath(d + "/ZindrelFile0010.junk"));
    const QStringList junk{"ZindrelFile0001.junk", "ZindrelFile0002.junk", "ZindrelFile0003.junk",
                           "ZindrelFileflg001.junk", "ZindrelFileflg002.junk"};
    for (const QString &n : junk) {
        writeFile(d + '/' + n, "x");
        writeFile(sibling + '/' + n, "x");
    }
    writeFile(d + "/Readme.txt", "keep");
    writeFile(d + "/ZindrelFile0001.txt", "keep");
    writeFile(outside.path() + "/target.junk", "keep");
    QVERIFY(QFile::link(outside.path() + "/target.junk", d + "/ZindrelFile0009.junk"));

    Rig r(d);
    // A marker text, to show that Del Files does not refresh the free reading.
    r.host.free = "unchanged";
    r.maker.delFiles();
    QCOMPARE(entries(d), (QStringList{"Readme.txt", "ZindrelFile0001.txt", "ZindrelFile0010.junk"}));
    QCOMPARE(entries(sibling), junk);   // the folder text is no pattern
    QCOMPARE(readAll(outside.path() + "/target.junk"), QByteArray("keep"));   // the link went, not its target
    QVERIFY(r.host.messages.isEmpty());
    QCOMPARE(r.host.free, QStringLiteral("unchanged"));

    r.maker.delFiles();   // nothing left: nothing happens
    // A missing folder is passed over in silence here, whereas Make reports it.
    r.host.path = base.path() + "/missing";
    r.maker.delFiles();
    QVERIFY(r.host.messages.isEmpty());
}

void TstNumbered::delFilesSkipsOpenFile()
{
    TmpfsMount m(300 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path());
    // An older junk file that is not open. Its removal proves that Del Files did its work at that
    // moment and spared only the file being written.
    writeFile(r.junk(7), "old");
    r.host.text1 = QString::number(2 * 67108864);
    // The chunk event point comes while ZindrelFile0001.junk is open.
    r.host.onEvent = [&](int n) {
        // Points 1 and 2 are the frame's and 3 is the file's own, so 4 follows the first of the
        // two 64 MiB chunks.
        if (n == 4)
            r.maker.delFiles();
    };
    r.make();
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    // The second chunk was written after Del Files ran, so the full size shows that the job kept
    // its file and went on.
    QCOMPARE(fileSize(r.junk(1)), 2 * 67108864);
    QVERIFY(r.host.messages.isEmpty());
    QCOMPARE(r.host.fsizeHistory, (QStringList{"0", "64", "128"}));
}

void TstNumbered::folderNameNotUtf8_data()
{
    QTest::addColumn<QString>("job");
    // The text serves both as the row's name and as the value the test compares, so the two must
    // be changed together.
    for (const char *job : {"numbered", "Fill Disk", "fragmented", "Del Files"})
        QTest::newRow(job) << QString::fromLatin1(job);
}

// A folder whose name is valid UTF-8 holding U+FFFD itself (bytes EF BF BD)
// is a folder like any other.
void TstNumbered::folderNameWithReplacementCharacter()
{
    // Here no other folder decodes to the same text. In folderNameNotUtf8 a second one does, and
    // there the job has to refuse.
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/caf\uFFFD");
    QVERIFY(QDir().mkdir(folder));
    Rig r(folder);
    r.host.text2 = "2";
    r.make();
    QVERIFY2(r.host.messages.isEmpty(), qPrintable(r.host.messages.join(u'\n')));
    QCOMPARE(entries(folder), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk"}));
    QVERIFY(r.host.free.endsWith(" Mbyte Free"));
    r.maker.delFiles();
    QCOMPARE(entries(folder), QStringList{});
}

// A folder whose name is not UTF-8 reaches the program with U+FFFD in it. A
// sibling whose name really holds U+FFFD must not get the files instead.
void TstNumbered::folderNameNotUtf8()
{
    QFETCH(QString, job);
    QTemporaryDir dir;
    // The byte FF cannot occur in UTF-8, so the path is kept as raw bytes and the folder made with
    // mkdir(). The escape ends at ff because the n after it is no hex digit.
    const QByteArray raw = dir.path().toUtf8() + "/bad\xffname";
    QVERIFY(::mkdir(raw.constData(), 0777) == 0);
    const QString shown = dir.path() + QStringLiteral("/bad\uFFFDname");
    QVERIFY(QDir().mkdir(shown));
    // A numbered job or Fill Disk would replace a file of this name and Del Files would delete it,
    // so its old content is the proof that the sibling was not touched.
    writeFile(shown + "/ZindrelFile0001.junk", "a sibling's file");

    Rig r(shown);
    r.host.fill = job == u"Fill Disk";
    r.host.frag = job == u"fragmented";
    if (job == u"Del Files")
        r.maker.delFiles();
    else
        r.make();
    QCOMPARE(r.host.messages.size(), 1);
    QVERIFY2(r.host.messages.first().startsWith("Cannot use " + shown + ": the name is not valid UTF-8"),
             qPrintable(r.host.messages.first()));
    QCOMPARE(entries(shown), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(readAll(shown + "/ZindrelFile0001.junk"), QByteArray("a sibling's file"));
    // Opened by its raw bytes, since the text form of the path leads to the sibling.
    DIR *d = ::opendir(raw.constData());
    QVERIFY(d);
    int n = 0;
    while (::readdir(d))
        ++n;
    ::closedir(d);
    QCOMPARE(n, 2);   // only . and ..: nothing was written into the real folder either
}

// No application object is created, so a test here cannot count on an event loop.
QTEST_APPLESS_MAIN(TstNumbered)
#include "tst_numbered.moc"
