// SPDX-License-Identifier: GPL-3.0-or-later
// Fill Disk on small file systems of known size, and fragmented files.
#include "jobs/maker.h"
#include "jobs/recordlog.h"
#include "jobs/verify.h"
#include "storage/formats.h"
#include "tests/support/fakehost.h"
#include "tests/support/readings.h"
#include "tests/support/testfs.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace zfm;
using namespace zfm::test;

namespace {

constexpr double kG = 1073741824.0;
constexpr std::uint64_t kGiBu = 1ull << 30;

struct Rig : Readings {
    FakeHost host;
    Maker maker{host, host, nullptr, seams()};
    StopToken run;   // the running (or the last) job's
    // Make, as the window runs it: a stop of its own for each job.
    void make()
    {
        run = StopToken();
        maker.make(run);
    }
    void stop() { run.request(); }
    explicit Rig(const QString &folder, bool fill)
    {
        host.path = folder;
        host.fill = fill;
        host.frag = !fill;
    }
    QString junk(int n) const { return junkName(host.path, n); }
    QString frag(int n) const { return fragName(host.path, n); }
};

}   // namespace

class TstFillFrag : public QObject {
    Q_OBJECT
private slots:
    void fillPlanAndRest();
    void fillExactGiB();
    void fillBelowGiBWithRndDataWritesZeros();
    void fillNothingFree();
    void fillStopReplacesStoppedFile();
    void fillEndsAtFullDrive();
    void stampedFillVerifiesAtFullDrive();
    void fillReplacesOldJunk();

    void fragmentDesigned();
    void fragmentShapes_data();
    void fragmentShapes();
    void fragmentOrderAndEvents();
    void fragmentCountZeroStillDeletes();
    void fragmentStop();
    void fragmentMorePiecesThanBytes();
    void fragmentRefusesSplit_data();
    void fragmentRefusesSplit();
    void fragmentKeepsItsFolder();
    void fragmentGoesOnAfterDelFiles();

    void rndDataFollowsPatternRule_data();
    void rndDataFollowsPatternRule();
};

void TstFillFrag::fillPlanAndRest()
{
    TmpfsMount m(kGiBu + (kGiBu >> 1));
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    r.make();
    QCOMPARE(r.host.count4G, QStringLiteral("1"));
    QCOMPARE(r.host.fillD, QStringLiteral("536870912"));
    QCOMPARE(entries(m.path()), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk"}));
    QCOMPARE(fileSize(r.junk(1)), qint64(kG));
    QCOMPARE(fileSize(r.junk(2)), qint64(kG / 2));
    QCOMPARE(r.host.compHistory, (QStringList{"Start DiskFill", "1Files complete", "2Files complete"}));
    QCOMPARE(r.host.free, QStringLiteral(" 0 Mbyte Free"));
    QVERIFY(r.host.messages.isEmpty());
    QVERIFY(r.host.lines.isEmpty());
    QCOMPARE(r.host.fsizeHistory.mid(0, 3), (QStringList{"0", "64", "128"}));
    QCOMPARE(r.host.fsizeHistory.size(), 1 + 16 + 8);
    QCOMPARE(r.host.colour, 0xFF80FFu);   // 16 + 8 chunk flips end on the colour it began with
}

void TstFillFrag::fillExactGiB()
{
    TmpfsMount m(2 * kGiBu);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    r.make();
    QCOMPARE(entries(m.path()), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk"}));
    QCOMPARE(r.host.comp, QStringLiteral("2Files complete"));
    QCOMPARE(r.host.fillD, QStringLiteral("0"));
}

void TstFillFrag::fillBelowGiBWithRndDataWritesZeros()
{
    TmpfsMount m(5 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    r.host.rnd = true;
    r.make();
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(r.junk(1)), 5 << 20);
    QVERIFY(allZero(r.junk(1)));   // no pattern is made for the remainder file
    QCOMPARE(r.host.comp, QStringLiteral("1Files complete"));
    QCOMPARE(r.host.count4G, QStringLiteral("0"));
}

void TstFillFrag::fillNothingFree()
{
    QTemporaryDir dir;
    Rig r(dir.path(), true);
    r.free = [](const QString &) { return 0.0; };
    r.make();
    QVERIFY(entries(dir.path()).isEmpty());
    QCOMPARE(r.host.count4G, QStringLiteral("0"));
    QCOMPARE(r.host.fillD, QStringLiteral("0"));
    QCOMPARE(r.host.compHistory, (QStringList{"Start DiskFill", "0Files complete"}));
    QCOMPARE(r.host.free, QStringLiteral(" 0 Mbyte Free"));
}

void TstFillFrag::fillStopReplacesStoppedFile()
{
    TmpfsMount m(2 * kGiBu);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    // Plan: three 1 GiB files and 1 MiB. Stop during file 2 (its third chunk).
    r.free = [](const QString &) { return 3 * kG + 1048576; };
    r.host.onEvent = [&](int n) {
        if (n == 2 + 16 + 3)
            r.stop();
    };
    r.make();
    QCOMPARE(entries(m.path()), (QStringList{"ZindrelFile0001.junk", "ZindrelFile0002.junk"}));
    QCOMPARE(fileSize(r.junk(1)), qint64(kG));
    QCOMPARE(fileSize(r.junk(2)), 1048576);   // replaced by the remainder
    QCOMPARE(r.host.compHistory,
             (QStringList{"Start DiskFill", "1Files complete", "2Files complete", "2Files complete"}));
}

void TstFillFrag::fillEndsAtFullDrive()
{
    TmpfsMount m(100 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    r.free = [](const QString &) { return kG + 5; };   // more than there is
    r.make();
    QVERIFY(r.host.messages.isEmpty());
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(fileSize(r.junk(1)), 100 << 20);   // cut short and kept
    QCOMPARE(r.host.comp, QStringLiteral("1Files complete"));
    QCOMPARE(r.host.time.endsWith("mSec"), true);
}

void TstFillFrag::stampedFillVerifiesAtFullDrive()
{
    // A plan of two 1 GiB files and a rest on a drive that is full after
    // 16 MiB, as metadata takes what the free space did not count: the file
    // the full drive cut short, and the files never begun, are where Fill
    // Disk is meant to end, not data the drive lost.
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), true);
    r.host.stamped = true;
    r.free = [](const QString &) { return 2 * kG + 5; };
    r.make();
    QVERIFY(r.host.messages.isEmpty());
    QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});

    FakeHost view;
    RecordLog log;
    VerifyOptions options;
    options.folder = m.path();
    const VerifySummary s = Verifier(view, &log).run(options);
    QVERIFY2(view.messages.isEmpty(), qPrintable(view.messages.join(u'\n')));
    QCOMPARE(s.files, 1u);
    const auto &records = log.records();
    const auto file = std::find_if(records.begin(), records.end(),
                                   [](const Record &r) { return std::holds_alternative<FileRecord>(r); });
    QVERIFY(file != records.end());
    const FileRecord &f = std::get<FileRecord>(*file);
    QCOMPARE(verdictName(f.verdict), QStringLiteral("ok"));
    QCOMPARE(s.badFiles, 0u);
    QCOMPARE(f.okBytes, quint64(fileSize(r.junk(1))));
    QCOMPARE(jobStatus(std::get<JobRecord>(records.back())), QStringLiteral("ok"));
}

void TstFillFrag::fillReplacesOldJunk()
{
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    writeFile(m.path() + "/ZindrelFile0001.junk", QByteArray(1 << 20, 'x'));
    Rig r(m.path(), true);
    r.make();
    // The plan did not count the old file's space, which is free again at the end.
    QCOMPARE(fileSize(r.junk(1)), 7 << 20);
    QCOMPARE(r.host.free, QStringLiteral(" 1 Mbyte Free"));
}

void TstFillFrag::fragmentDesigned()
{
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    r.host.text2 = "2";   // what switching FlgmentFile on makes of the designed count
    std::int32_t now = 5000;
    r.clock = [&] { return now; };
    r.host.onEvent = [&](int) { now += 16; };
    r.make();
    QCOMPARE(entries(dir.path()), (QStringList{"ZindrelFileflg001.junk", "ZindrelFileflg002.junk"}));
    QCOMPARE(fileSize(r.frag(1)), 1024);
    QCOMPARE(fileSize(r.frag(2)), 1024);
    QCOMPARE(r.host.lines, QStringList{"0.00Mbyte X 2 : 0.1Mbyte/sec"});
    QCOMPARE(r.host.events, 1);   // no piece pass: only the frame's own event point
    QCOMPARE(r.host.colour, 0xFF80FFu);
    QVERIFY(!r.host.fsizeVisible);
}

void TstFillFrag::fragmentShapes_data()
{
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("split");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("bytes");
    QTest::newRow("1000 in 3") << "1000"
                               << "2"
                               << "3" << 2 << 1000;
    QTest::newRow("3 in 3: pieces of 1 byte") << "3"
                                              << "2"
                                              << "3" << 2 << 3;
    QTest::newRow("split 1") << "500"
                             << "3"
                             << "1" << 3 << 500;
    QTest::newRow("split 2.5") << "1000"
                               << "2"
                               << "2.5" << 2 << 800;
    QTest::newRow("count 2.5") << "100"
                               << "2.5"
                               << "2" << 2 << 100;
}

void TstFillFrag::fragmentShapes()
{
    QFETCH(QString, size);
    QFETCH(QString, count);
    QFETCH(QString, split);
    QFETCH(int, files);
    QFETCH(int, bytes);
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    r.host.text1 = size;
    r.host.text2 = count;
    r.host.text3 = split;
    r.make();
    QCOMPARE(entries(dir.path()).size(), files);
    for (int k = 1; k <= files; ++k)
        QCOMPARE(fileSize(r.frag(k)), bytes);
    QCOMPARE(r.host.lines.size(), 1);
    QVERIFY(r.host.lines[0].contains(" X " + count + " : "));
    QVERIFY(r.host.messages.isEmpty());
}

void TstFillFrag::fragmentOrderAndEvents()
{
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    r.host.text1 = "1000";
    r.host.text2 = "2";
    r.host.text3 = "3";
    QStringList order;
    r.free = [&](const QString &p) {
        order << QFileInfo(p).fileName() + ':' + QString::number(fileSize(p));
        return 1e12;
    };
    r.make();
    // Each piece is checked against the file's own drive right before it goes on.
    QCOMPARE(order.mid(0, 6),
             (QStringList{"ZindrelFileflg001.junk:-1", "ZindrelFileflg002.junk:-1", "ZindrelFileflg001.junk:333",
                          "ZindrelFileflg002.junk:333", "ZindrelFileflg001.junk:666", "ZindrelFileflg002.junk:666"}));
    QCOMPARE(r.host.events, 1 + 4);   // one after every piece of the two piece passes
    QCOMPARE(r.host.colour, 0xFF80FFu);   // four flips
    QCOMPARE(r.host.fsize, QStringLiteral("0"));
}

void TstFillFrag::fragmentCountZeroStillDeletes()
{
    QTemporaryDir dir;
    for (int k = 1; k <= 5; ++k)
        writeFile(fragName(dir.path(), k), "old");
    writeFile(junkName(dir.path(), 1), "numbered");
    Rig r(dir.path(), false);
    r.host.text2 = "0";
    r.host.text3 = "4";
    std::int32_t now = 100;
    r.clock = [&] { return now; };   // within one tick: the rate is taken over 1 ms
    r.make();
    QCOMPARE(entries(dir.path()), QStringList{"ZindrelFile0001.junk"});
    QCOMPARE(readAll(junkName(dir.path(), 1)), QByteArray("numbered"));
    QCOMPARE(r.host.lines, QStringList{"0.00Mbyte X 0 : 0.0Mbyte/sec"});
    QCOMPARE(r.host.events, 1);
}

void TstFillFrag::fragmentStop()
{
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    r.host.text1 = "3000";
    r.host.text2 = "2";
    r.host.text3 = "3";
    r.host.onEvent = [&](int n) {
        if (n == 2)   // after file 1's piece in pass 1
            r.stop();
    };
    r.make();
    QCOMPARE(fileSize(r.frag(1)), 2000);
    QCOMPARE(fileSize(r.frag(2)), 2000);
    QCOMPARE(r.host.lines.size(), 1);
    QVERIFY(r.host.lines[0].startsWith("0.00Mbyte X 2 : "));
}

void TstFillFrag::fragmentMorePiecesThanBytes()
{
    // 3 bytes in 4 pieces: the piece passes append nothing, and each file
    // gets its 3 bytes in the final pass.
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    r.host.text1 = "3";
    r.host.text2 = "2";
    r.host.text3 = "4";
    r.make();
    QVERIFY2(r.host.messages.isEmpty(), qPrintable(r.host.messages.join(u'\n')));
    QCOMPARE(fileSize(r.frag(1)), 3);
    QCOMPARE(fileSize(r.frag(2)), 3);
    // A split count past any file's bytes: its empty passes end at Stop.
    Rig huge(dir.path(), false);
    huge.host.text1 = "3";
    huge.host.text2 = "2";
    huge.host.text3 = "99999999999999999999";
    huge.host.onEvent = [&](int n) {
        if (n == 1000)
            huge.stop();
    };
    huge.make();
    QVERIFY2(huge.host.messages.isEmpty(), qPrintable(huge.host.messages.join(u'\n')));
    QCOMPARE(huge.host.lines.size(), 1);
    QVERIFY2(huge.host.lines[0].startsWith("0.00Mbyte X 2 : "), qPrintable(huge.host.lines[0]));
}

void TstFillFrag::fragmentRefusesSplit_data()
{
    QTest::addColumn<QString>("split");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("message");
    const QString split = QStringLiteral("The split count \"%1\" cannot be used: each file needs 1 piece or more.");
    QTest::newRow("zero") << "0"
                          << "2" << split.arg("0");
    QTest::newRow("no number") << "abc"
                               << "2" << split.arg("abc");
    QTest::newRow("below one") << "0.5"
                               << "2" << split.arg("0.5");
    QTest::newRow("negative") << "-2"
                              << "2" << split.arg("-2");
    QTest::newRow("pasted, cut in the message")
        << "-" + QString(400, u'9') << "2" << split.arg("-" + QString(39, u'9') + u'\u2026');
    QTest::newRow("negative count")
        << "1"
        << "-3"
        << "The file count \"-3\" cannot be used: fragmented files need a count of 0 or more.";
}

void TstFillFrag::fragmentRefusesSplit()
{
    QFETCH(QString, split);
    QFETCH(QString, count);
    QFETCH(QString, message);
    QTemporaryDir dir;
    writeFile(fragName(dir.path(), 1), "old");
    Rig r(dir.path(), false);
    r.host.text3 = split;
    r.host.text2 = count;
    r.make();
    QCOMPARE(r.host.messages, QStringList{message});
    QCOMPARE(readAll(fragName(dir.path(), 1)), QByteArray("old"));   // nothing deleted
    QVERIFY(r.host.lines.isEmpty());
}

void TstFillFrag::fragmentGoesOnAfterDelFiles()
{
    // Three files of 2000 bytes in four pieces; Del Files at the event point
    // after file 2's first piece deletes files 1 and 2, which the job then
    // begins again as its own; the records say what each file holds.
    QTemporaryDir dir;
    Rig r(dir.path(), false);
    RecordLog log;
    Maker maker(r.host, r.host, &log);
    r.host.text1 = "2000";
    r.host.text2 = "3";
    r.host.text3 = "4";
    r.host.onEvent = [&](int n) {
        if (n == 3)
            maker.delFiles();
    };
    maker.make();
    QVERIFY2(r.host.messages.isEmpty(), qPrintable(r.host.messages.join(u'\n')));
    QCOMPARE(r.host.lines.size(), 1);   // the summary
    QCOMPARE(fileSize(r.frag(1)), 1500);
    QCOMPARE(fileSize(r.frag(2)), 1500);
    QCOMPARE(fileSize(r.frag(3)), 2000);
    int files = 0;
    for (const Record &rec : log.records())
        if (const auto *f = std::get_if<FileRecord>(&rec)) {
            ++files;
            QCOMPARE(qint64(f->bytes), fileSize(f->path));
        }
    QCOMPARE(files, 3);
}

void TstFillFrag::fragmentKeepsItsFolder()
{
    QTemporaryDir dir, other;
    Rig r(dir.path(), false);
    r.host.text2 = "2";
    r.host.text3 = "3";
    r.host.onEvent = [&](int n) {
        if (n == 2) {
            r.host.path = other.path();
            r.host.text1 = "1";
        }
    };
    r.make();
    QVERIFY(entries(other.path()).isEmpty());
    QCOMPARE(fileSize(fragName(dir.path(), 1)), 1024);
    QCOMPARE(fileSize(fragName(dir.path(), 2)), 1024);
}

void TstFillFrag::rndDataFollowsPatternRule_data()
{
    QTest::addColumn<bool>("frag");
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("split");
    QTest::newRow("numbered, small files") << false << 1000.0 << 2 << 1;
    QTest::newRow("numbered, a chunk and a rest") << false << 67108864.0 + 10000 << 1 << 1;
    QTest::newRow("pieces over one period") << true << 30001.0 << 3 << 3;
    QTest::newRow("pieces under one period") << true << 3.0 * 4096 << 2 << 3;
    QTest::newRow("pieces of one byte") << true << 5.0 << 2 << 5;
}

// Each file, or each piece, holds a fresh pattern of its own: its first
// 8192 bytes (or all of it, when shorter) repeated to its end, and unlike the
// pattern written before it. The bytes themselves are the generator's.
void TstFillFrag::rndDataFollowsPatternRule()
{
    QFETCH(bool, frag);
    QFETCH(double, size);
    QFETCH(int, count);
    QFETCH(int, split);
    TmpfsMount m(256ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    Rig r(m.path(), false);
    r.host.frag = frag;
    r.host.rnd = true;
    r.host.text1 = plain(size);
    r.host.text2 = QString::number(count);
    r.host.text3 = QString::number(split);
    r.make();
    QVERIFY2(r.host.messages.isEmpty(), qPrintable(r.host.messages.join(u'\n')));

    // The stretches each pattern covers, in the order they were written.
    struct Stretch {
        int file;
        qint64 at, length;
    };
    QList<Stretch> written;
    if (!frag) {
        for (int k = 0; k < count; ++k)
            written.push_back({k, 0, qint64(size)});
    } else {
        const qint64 piece = qint64(size) / split, last = qint64(size) - (split - 1) * piece;
        for (int p = 0; p < split; ++p)
            for (int k = 0; k < count; ++k)
                written.push_back({k, p * piece, p + 1 < split ? piece : last});
    }
    QList<QByteArray> files;
    for (int k = 0; k < count; ++k) {
        files << readAll(frag ? r.frag(k + 1) : r.junk(k + 1));
        QCOMPARE(files.last().size(), qsizetype(size));
    }
    QByteArray before;
    for (const Stretch &w : written) {
        const QByteArray bytes = files[w.file].mid(w.at, w.length);
        const QByteArray period = bytes.left(qsizetype(WriteBuffer::kPattern));
        for (qsizetype at = 0; at < bytes.size(); at += period.size())
            QVERIFY2(
                bytes.mid(at, period.size()) == period.left(bytes.size() - at),
                qPrintable(QStringLiteral("file %1 at %2: not its pattern repeated").arg(w.file + 1).arg(w.at + at)));
        if (period.size() >= 64 && !before.isEmpty())
            QVERIFY2(period != before.left(period.size()), "a pattern written again");
        before = period;
    }
}

QTEST_APPLESS_MAIN(TstFillFrag)
#include "tst_fillfrag.moc"
