// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs write only into files they created themselves: links, FIFOs,
// devices, folders and other people's files put at a junk name, before a job
// or while it runs, are never written to, and nothing hangs on them.
#include "jobs/maker.h"
#include "jobs/verify.h"
#include "storage/fileslot.h"
#include "storage/formats.h"
#include "tests/support/fakehost.h"
#include "tests/support/testfs.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace zfm;
using namespace zfm::test;

namespace {

enum class Entry { LinkToFile, LinkToDevNull, LinkToLoopDevice, Fifo, Folder, OtherFile };
enum class Moment { BeforeJob, BetweenFiles, ReplaceGap, BetweenPieces };

const QByteArray kVictimBytes = "someone else's 25 bytes.\n";

struct Fingerprint {
    QByteArray bytes;
    qint64 mtimeNs = -1;
    bool operator==(const Fingerprint &) const = default;
};

Fingerprint fingerprintOf(const QString &path)
{
    struct stat st {};
    if (::stat(path.toUtf8().constData(), &st) != 0)
        return {};
    QFile f(path);
    Fingerprint s;
    if (f.open(QIODevice::ReadOnly))
        s.bytes = f.read(1 << 20);
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// A loop device over a small image of known bytes, detached again at the end.
class LoopDevice {
public:
    explicit LoopDevice(const QString &image)
    {
        writeFile(image, QByteArray(1 << 20, 'L'));
        QProcess p;
        p.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image});
        if (p.waitForFinished(10000) && p.exitCode() == 0)
            m_dev = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    ~LoopDevice()
    {
        if (!m_dev.isEmpty())
            QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), m_dev});
    }
    QString device() const { return m_dev; }

private:
    QString m_dev;
};

struct Scene {
    QTemporaryDir tmp;
    QString folder, victim, image;
    std::unique_ptr<LoopDevice> loop;

    Scene()
    {
        folder = tmp.path() + "/shared";
        QDir().mkpath(folder);
        ::chmod(folder.toUtf8().constData(), 0777);
        victim = tmp.path() + "/victim";
        writeFile(victim, kVictimBytes);
    }

    // The file whose bytes must not change for this kind of entry.
    QString watched(Entry e) const
    {
        switch (e) {
        case Entry::LinkToFile:
        case Entry::OtherFile:
            return victim;
        case Entry::LinkToLoopDevice:
            return image;
        default:
            return {};
        }
    }

    // Puts the entry at `path` in place of whatever is there.
    void plant(Entry e, const QString &path)
    {
        const QByteArray p = path.toUtf8();
        const QByteArray staged = (path + ".staged").toUtf8();
        ::unlink(staged.constData());
        switch (e) {
        case Entry::LinkToFile:
            QVERIFY(::symlink(victim.toUtf8().constData(), staged.constData()) == 0);
            break;
        case Entry::LinkToDevNull:
            QVERIFY(::symlink("/dev/null", staged.constData()) == 0);
            break;
        case Entry::LinkToLoopDevice:
            QVERIFY(::symlink(loop->device().toUtf8().constData(), staged.constData()) == 0);
            break;
        case Entry::OtherFile:
            // Someone else's file under the junk name: a second name of it.
            QVERIFY(::link(victim.toUtf8().constData(), staged.constData()) == 0);
            break;
        case Entry::Fifo:
            ::unlink(p.constData());
            QVERIFY(::mkfifo(p.constData(), 0666) == 0);
            return;
        case Entry::Folder:
            ::unlink(p.constData());
            QVERIFY(::mkdir(p.constData(), 0777) == 0);
            return;
        }
        // rename() swaps the entry in with no moment where the name is free.
        QVERIFY(::rename(staged.constData(), p.constData()) == 0);
    }
};

bool removableByReplace(Entry e)
{
    // The replace step, and the removal of old fragment files, take away a
    // regular file or a link of a junk name; a FIFO or a folder stays.
    return e != Entry::Fifo && e != Entry::Folder;
}

}   // namespace

class TstOwnFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A job that blocks on an entry must fail this test, not hang the run.
        std::signal(SIGALRM, SIG_DFL);
        ::alarm(120);
    }
    void plantedEntries_data();
    void plantedEntries();
    void nothingPlantedStillWorks();
    void folderSwapped_data();
    void folderSwapped();
    void oneJobPerFolder_data();
    void oneJobPerFolder();
    void otherUsersFiles_data();
    void otherUsersFiles();
};

void TstOwnFiles::plantedEntries_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("moment");
    const std::pair<Entry, const char *> entries[] = {{Entry::LinkToFile, "link to a file outside"},
                                                      {Entry::LinkToDevNull, "link to /dev/null"},
                                                      {Entry::LinkToLoopDevice, "link to a loop device"},
                                                      {Entry::Fifo, "FIFO"},
                                                      {Entry::Folder, "folder"},
                                                      {Entry::OtherFile, "someone else's file"}};
    const std::pair<Moment, const char *> moments[] = {{Moment::BeforeJob, "before the job"},
                                                       {Moment::BetweenFiles, "between two numbered files"},
                                                       {Moment::ReplaceGap, "inside the replace step"},
                                                       {Moment::BetweenPieces, "between two pieces"}};
    for (const auto &[e, en] : entries)
        for (const auto &[m, mn] : moments)
            QTest::addRow("%s, %s", en, mn) << int(e) << int(m);
}

void TstOwnFiles::plantedEntries()
{
    QFETCH(int, entry);
    QFETCH(int, moment);
    const auto e = Entry(entry);
    const auto m = Moment(moment);

    Scene s;
    if (e == Entry::LinkToLoopDevice) {
        if (::geteuid() != 0)
            QSKIP("a loop device needs root");
        s.image = s.tmp.path() + "/device.img";
        s.loop = std::make_unique<LoopDevice>(s.image);
        if (s.loop->device().isEmpty())
            QSKIP("losetup cannot attach a loop device here");
    }

    FakeHost host;
    Maker maker(host, host);
    host.path = s.folder;
    host.text1 = QStringLiteral("3000");
    host.text2 = QStringLiteral("2");
    const bool fragmentJob = m == Moment::BeforeJob || m == Moment::BetweenPieces;
    host.frag = fragmentJob;
    host.text3 = QStringLiteral("3");
    const QString target = fragmentJob ? fragName(s.folder, 1) : junkName(s.folder, 2);

    switch (m) {
    case Moment::BeforeJob:
        s.plant(e, target);
        break;
    case Moment::BetweenFiles:
        // Event point 4 is the one before file 2 (after the frame's two).
        host.onEvent = [&](int n) {
            if (n == 4)
                s.plant(e, target);
        };
        break;
    case Moment::ReplaceGap:
        // An older junk file of the job's own at the name: the replace step
        // takes it away, and the entry appears before the new one is made.
        writeFile(target, "old");
        maker.writer().setReplaceGapHook([&](const QString &name) {
            if (name == target)
                s.plant(e, target);
        });
        break;
    case Moment::BetweenPieces:
        // Event point 2 follows the first piece of file 1.
        host.onEvent = [&](int n) {
            if (n == 2)
                s.plant(e, target);
        };
        break;
    }
    if (QTest::currentTestFailed())
        return;

    const QString watched = s.watched(e);
    const Fingerprint before = watched.isEmpty() ? Fingerprint{} : fingerprintOf(watched);
    maker.make();

    if (!watched.isEmpty())
        QVERIFY2(fingerprintOf(watched) == before, "the planted entry's target was written to");
    if (e == Entry::Folder)
        QVERIFY(QDir(target).isEmpty());

    const bool replacedByDesign = (m == Moment::BeforeJob || m == Moment::BetweenFiles) && removableByReplace(e);
    if (replacedByDesign) {
        // The entry was taken away as an old junk file is, and the job made its own file.
        QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join(u'\n')));
        const QFileInfo made(target);
        QVERIFY(made.isFile() && !made.isSymLink());
        QCOMPARE(made.size(), qint64(3000));
        return;
    }
    QCOMPARE(host.messages.size(), 1);
    const QString &msg = host.messages.first();
    QVERIFY2(msg.contains(target + ": "), qPrintable(msg));
    QVERIFY2(msg.startsWith("Cannot create ") || msg.startsWith("Cannot write "), qPrintable(msg));
    // No line claims a rate for a job that failed.
    QVERIFY2(host.lines.size() <= (fragmentJob ? 0 : 1), qPrintable(host.lines.join(u'\n')));
    QCOMPARE(host.shapeVisible, false);   // the frame's finish ran: the program goes on
    if (m == Moment::BetweenPieces && removableByReplace(e) && e != Entry::OtherFile)
        QVERIFY2(msg.endsWith(": it is a symbolic link, not a file this program made"), qPrintable(msg));
    if (m == Moment::BetweenPieces && e == Entry::OtherFile)
        QVERIFY2(msg.endsWith(": the file was replaced"), qPrintable(msg));
    // What stands at the name is named, never a bare "File exists".
    QVERIFY2(!msg.endsWith("File exists"), qPrintable(msg));
    if (e == Entry::Fifo)
        QVERIFY2(msg.endsWith(": it is a FIFO, not a file this program made"), qPrintable(msg));
    if (e == Entry::Folder)
        QVERIFY2(msg.endsWith(": it is a folder, not a file this program made"), qPrintable(msg));
}

void TstOwnFiles::nothingPlantedStillWorks()
{
    // The same settings with no one else in the folder: both jobs succeed.
    Scene s;
    for (bool frag : {false, true}) {
        FakeHost host;
        Maker maker(host, host);
        host.path = s.folder;
        host.text1 = QStringLiteral("3000");
        host.text2 = QStringLiteral("2");
        host.text3 = QStringLiteral("3");
        host.frag = frag;
        maker.make();
        QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join(u'\n')));
        QCOMPARE(host.lines.size(), frag ? 1 : 2);
        const QString name = frag ? fragName(s.folder, 2) : junkName(s.folder, 2);
        QCOMPARE(fileSize(name), qint64(3000));
    }
}

void TstOwnFiles::folderSwapped_data()
{
    // Someone who may write to the folder's parent renames the folder while
    // a job runs and puts a link to another folder, or a new folder, in its
    // place: nothing is written there, and the job never goes on silently.
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("moment");
    QTest::addColumn<bool>("link");
    for (const bool link : {true, false}) {
        const char *by = link ? "a link" : "a new folder";
        QTest::addRow("numbered, between files, %s", by) << "make"
                                                         << "event" << link;
        QTest::addRow("numbered, inside the replace step, %s", by) << "make"
                                                                   << "gap" << link;
        QTest::addRow("fragmented, between pieces, %s", by) << "fragment"
                                                            << "event" << link;
        QTest::addRow("Fill Disk, inside the last replace step, %s", by) << "fill"
                                                                         << "gap" << link;
    }
}

void TstOwnFiles::folderSwapped()
{
    QFETCH(QString, job);
    QFETCH(QString, moment);
    QFETCH(bool, link);
    // Fill Disk on a drive of 1 GiB and 64 KiB: one 1 GiB file and the rest.
    TmpfsMount m(job == "fill" ? (1ull << 30) + (64 << 10) : 16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QTemporaryDir elsewhere;
    const QString folder = m.path() + "/shared", moved = m.path() + "/shared.old";
    QVERIFY(QDir().mkpath(folder));
    auto swap = [&] {
        QVERIFY(::rename(folder.toUtf8().constData(), moved.toUtf8().constData()) == 0);
        if (link)
            QVERIFY(::symlink(elsewhere.path().toUtf8().constData(), folder.toUtf8().constData()) == 0);
        else
            QVERIFY(::mkdir(folder.toUtf8().constData(), 0777) == 0);
    };
    FakeHost host;
    Maker maker(host, host);
    host.path = folder;
    host.text1 = QStringLiteral("3000");
    host.text2 = QStringLiteral("3");
    host.text3 = QStringLiteral("3");
    host.frag = job == "fragment";
    host.fill = job == "fill";
    bool swapped = false;
    if (moment == "event") {
        // Before numbered file 2 (after the frame's two), or after the first piece.
        host.onEvent = [&](int n) {
            if (n == (host.frag ? 2 : 4) && !swapped) {
                swapped = true;
                swap();
            }
        };
    } else {
        const QString target = junkName(folder, 2);
        writeFile(target, "old");   // an older junk file, which the replace step takes away
        maker.writer().setReplaceGapHook([&, target](const QString &name) {
            if (name == target && !swapped) {
                swapped = true;
                swap();
            }
        });
    }
    maker.make();
    QVERIFY(swapped);

    QCOMPARE(entries(elsewhere.path()), QStringList{});
    if (!link)
        QCOMPARE(entries(folder), QStringList{});
    if (job == "fill") {
        // The last file went where the job held, and nothing follows it.
        QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join(u'\n')));
        QCOMPARE(entries(moved), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk"}));
        return;
    }
    QCOMPARE(host.messages,
             QStringList{QStringLiteral("The folder %1 was moved or replaced while the job ran; the job stopped "
                                        "rather than write somewhere else.")
                             .arg(folder)});
    if (job == "make")   // file 2 is where the job held the folder when the swap came inside its replace step
        QCOMPARE(entries(moved).size(), moment == "gap" ? 2 : 1);
    QVERIFY(host.lines.size() <= 2);
}

void TstOwnFiles::oneJobPerFolder_data()
{
    // A second job in a folder where a job is writing is refused at once;
    // the first goes on to its end.
    QTest::addColumn<QString>("second");
    QTest::newRow("numbered files") << "make";
    QTest::newRow("fragmented files") << "fragment";
    QTest::newRow("Del Files") << "delete";
    QTest::newRow("verify") << "verify";
}

void TstOwnFiles::oneJobPerFolder()
{
    QFETCH(QString, second);
    Scene s;
    FakeHost host;
    Maker maker(host, host);
    host.path = s.folder;
    host.text1 = QStringLiteral("3000");
    host.text2 = QStringLiteral("3");
    FakeHost otherHost;
    otherHost.path = s.folder;
    otherHost.frag = second == "fragment";
    Maker other(otherHost, otherHost);
    // At the event point before file 2, from a second job of its own.
    host.onEvent = [&](int n) {
        if (n != 4)
            return;
        if (second == "verify") {
            VerifyOptions options;
            options.folder = s.folder;
            Verifier(otherHost).run(options);
        }
        if (second == "delete")
            other.delFiles();
        if (second == "make" || second == "fragment")
            other.make();
    };
    maker.make();
    QCOMPARE(otherHost.messages,
             QStringList{QStringLiteral("Cannot start: another job is writing junk files in %1").arg(s.folder)});
    QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join(u'\n')));
    QCOMPARE(entries(s.folder), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk", "ZindrelFile0003.junk"}));
    // Once the job is done, the folder is free again.
    otherHost.messages.clear();
    other.delFiles();
    QVERIFY2(otherHost.messages.isEmpty(), qPrintable(otherHost.messages.join(u'\n')));
    QCOMPARE(entries(s.folder), QStringList{});
}

void TstOwnFiles::otherUsersFiles_data()
{
    QTest::addColumn<QString>("job");
    QTest::newRow("numbered files") << "make";
    QTest::newRow("fragmented files") << "fragment";
    QTest::newRow("Del Files") << "delete";
}

void TstOwnFiles::otherUsersFiles()
{
    // As root in a folder others may write to: a junk name that holds
    // another user's file is never replaced or deleted.
    QFETCH(QString, job);
    Scene s;
    const bool frag = job == "fragment";
    const QString theirs = frag ? fragName(s.folder, 2) : junkName(s.folder, 2);
    writeFile(theirs, kVictimBytes);
    writeFile(junkName(s.folder, 7), "mine");
    if (::geteuid() != 0 || ::chown(theirs.toUtf8().constData(), 65534, 65534) != 0)
        QSKIP("giving a file to another user needs root");
    const Fingerprint before = fingerprintOf(theirs);
    FakeHost host;
    Maker maker(host, host);
    host.path = s.folder;
    host.text1 = QStringLiteral("3000");
    host.text2 = QStringLiteral("3");
    host.text3 = QStringLiteral("3");
    host.frag = frag;
    if (job == "delete")
        maker.delFiles();
    else
        maker.make();
    QVERIFY2(fingerprintOf(theirs) == before, "another user's file was written to");
    struct stat st {};
    QVERIFY(::lstat(theirs.toUtf8().constData(), &st) == 0 && st.st_uid == 65534);
    if (job == "delete") {
        QCOMPARE(entries(s.folder), QStringList{QFileInfo(theirs).fileName()});
        QCOMPARE(host.messages,
                 QStringList{QStringLiteral("1 junk file in %1 belongs to another user and was left.").arg(s.folder)});
        return;
    }
    const Place place{-1, QByteArray(), theirs};
    QCOMPARE(host.messages, QStringList{notYoursMessage(place, 65534)});
    QVERIFY2(host.messages.first().contains(": it belongs to "), qPrintable(host.messages.first()));
    if (job == "make") {   // file 1 was written; nothing after the other user's file
        QCOMPARE(fileSize(junkName(s.folder, 1)), 3000);
        QCOMPARE(fileSize(junkName(s.folder, 3)), -1);
    } else {   // the fragmented job stops before its first piece
        QCOMPARE(fileSize(fragName(s.folder, 1)), -1);
    }
}

QTEST_APPLESS_MAIN(TstOwnFiles)
#include "tst_ownfiles.moc"
