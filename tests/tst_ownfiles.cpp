// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs write only into files they created themselves: links, FIFOs,
// devices, folders and other people's files put at a junk name, before a job
// or while it runs, are never written to, and nothing hangs on them.
#include "jobs/maker.h"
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
    Maker maker(host);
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
}

void TstOwnFiles::nothingPlantedStillWorks()
{
    // The same settings with no one else in the folder: both jobs succeed.
    Scene s;
    for (bool frag : {false, true}) {
        FakeHost host;
        Maker maker(host);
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

QTEST_APPLESS_MAIN(TstOwnFiles)
#include "tst_ownfiles.moc"
