// SPDX-License-Identifier: GPL-3.0-or-later
// Free space, the write buffer and both writers, on real files.
#include "storage/directwrites.h"
#include "storage/driveinfo.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/parallel.h"
#include "storage/rawio.h"
#include "storage/reserve.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"
#include "storage/systemdrive.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"
#include "tests/support/testfs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace zfm;
using namespace zfm::test;

namespace {

// The chunk size as a double: the tests work out sizes with fractions, such as kC - 0.5, which
// integers would cut off before settingBytes sees them. 2^26 is far below 2^53, so whole and half
// values around it are exact.
constexpr double kC = double(kChunkBytes);
const std::thread::id kTestThread = std::this_thread::get_id();   // set before main, on its thread

// Counts chunks and presses Stop after a chosen one.
struct Chunks : ChunkEvents {
    long long stopAfter = -1;
    bool stop = false;
    QList<long long> seen;
    QList<std::pair<quint64, quint64>> onDrive;   // (offset, bytes) of each chunk, in order
    void chunkWritten(long long i) override
    {
        seen << i;
        if (i == stopAfter)
            stop = true;
    }
    bool stopRequested() const override { return stop; }
    void chunkOnDrive(std::uint64_t chunk, std::uint64_t offset, std::uint64_t bytes, double ms) override
    {
        // Chunk numbers start at 1 and go up by one without a gap. A check that fails here marks
        // the test as failed but returns from this callback alone, so the writer carries on.
        QCOMPARE(chunk, quint64(onDrive.size() + 1));
        QVERIFY(ms >= 0);
        // Told on the job's own thread, whatever thread watched the drive.
        QVERIFY(std::this_thread::get_id() == kTestThread);
        onDrive << std::pair<quint64, quint64>(offset, bytes);
    }
};

std::uint64_t unlimited()
{
    // Handed to fWrite as the answer to its question for free space: 2^60 bytes, more than any
    // piece in these tests, so nothing is skipped for lack of room.
    return std::uint64_t(1) << 60;
}

// Entries by their full paths, each in its folder held open until this goes:
// declare it after any mount its folders lie on.
struct Places {
    // A deque, because emplace_back at its end leaves the earlier elements where they are. A Place
    // given out before may still lead to its Folder, which a growing vector would have moved.
    std::deque<Folder> held;
    Place operator()(const QString &path)
    {
        // Splits at the last slash: /mnt/a.junk becomes the folder /mnt and the name a.junk. The
        // path must have a slash and a folder that exists; each call opens the folder once more,
        // even for a path asked for before.
        const qsizetype slash = path.lastIndexOf(u'/');
        held.emplace_back(path.left(slash));
        return held.back().place(path.mid(slash + 1));
    }
};

// The first byte where two files differ, or -1 when they hold the same.
qint64 firstDifference(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    // A file that does not open counts as a difference at byte 0, so a missing file cannot pass
    // for an equal one.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return 0;
    for (qint64 at = 0;; at += 8 << 20) {
        const QByteArray x = fa.read(8 << 20), y = fb.read(8 << 20);
        if (x != y) {
            // Runs to the end of the shorter part: if one file is 100 bytes and the other the same
            // 100 and more, the answer is 100. Two equal parts that are empty mean that both files
            // have ended.
            qint64 i = 0;
            while (i < x.size() && i < y.size() && x[i] == y[i])
                ++i;
            return at + i;
        }
        if (x.isEmpty())
            return -1;
    }
}

// What one file's writing told, and how it went.
struct Made {
    QList<long long> seen;
    QList<std::pair<quint64, quint64>> onDrive;
    std::size_t bufferAfter = 0;
    bool direct = false;
};

// Writes one file of `bytes` of zeros, the buffer's pattern or stamped data.
Made makeOne(const QString &path, std::uint64_t bytes, const QString &data, bool directOn)
{
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    if (data == "pattern") {
        // The fixed seed gives each call the same pattern, so that the file written straight to
        // the drive and the one written through the cache can be compared byte by byte.
        Random rng;
        rng.seed(7);
        b.makeRndData(rng);
    }
    if (data == "stamped")
        w.setStamp(Stamp{42, 1, bytes, 9});
    w.setDirectWrites(directOn);
    w.makeFile(bytes, place(path), ev);
    return Made{ev.seen, ev.onDrive, b.size(), w.lastFileDirect()};
}

bool repeatsPattern(const WriteBuffer &b)
{
    const auto *d = b.data();
    // Checks a sample: 4099 is odd and the pattern a power of two long, so successive steps land
    // on ever other places within the pattern instead of the same few.
    for (std::size_t n = WriteBuffer::kPattern; n < b.size(); n += 4099)
        if (d[n] != d[n % WriteBuffer::kPattern])
            return false;
    return std::memcmp(d, d + b.size() / 2, b.size() / 2) == 0;
}

}   // namespace

class TstStorage : public QObject {
    Q_OBJECT
private slots:
    void driveIdentity_data();
    void driveIdentity();
    void mountTable_data();
    void mountTable();
    void btrfsSubvolumes();
    void aLinkToAnUnmountedMountPoint();
    void systemDrive_data();
    void systemDrive();
    void freeSpaceOfMountedSize();
    void freeSpaceFailsLoudly();
    void bytesOfSettings_data();
    void bytesOfSettings();
    void bufferKeepsAndZeroes();
    void largeBuffersInHugePages();
    void pattern();
    void makeFileSizes_data();
    void makeFileSizes();
    void makeFileReplacesLongerFile();
    void makeFileStops();
    void makeFileContentFollowsBuffer();
    void makeFileErrors();
    void directWrites_data();
    void directWrites();
    void directWriteEndsWithinAFile();
    void directWriteErrorInFlight();
    void rndOffWaitsForOpenFile();
    void fWriteAppends();
    void fWriteSkipsWhatDoesNotFit();
    void fWriteLargePieces();
    void stampedSectors_data();
    void stampedSectors();
    void stampedPiecesMatchWholeFile();
    void stampedBytesKeepTheirForm();
    void piecesFromSeveralCallers();
    void extentsOfPunchedFiles();
};

void TstStorage::freeSpaceOfMountedSize()
{
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QCOMPARE(getFreeSpace(m.path()), 8388608.0);
    QCOMPARE(getFreeMB(m.path()), 8.0);
    // A file still to be made, and a folder that does not exist yet, give the
    // space of the file system they would be on.
    QCOMPARE(getFreeSpace(m.path() + "/ZindrelFileflg001.junk"), 8388608.0);
    QCOMPARE(getFreeSpace(m.path() + "/not/yet/there"), 8388608.0);
    // tmpfs counts space in whole pages and 3 MiB is a whole number of them, so free space falls
    // by exactly the bytes written: 8,388,608 - 3,145,728 = 5,242,880.
    writeFile(m.path() + "/a", QByteArray(3 << 20, 'x'));
    QCOMPARE(getFreeSpace(m.path()), 5242880.0);
    QCOMPARE(getFreeMB(m.path()), 5.0);
}

void TstStorage::freeSpaceFailsLoudly()
{
    for (const QString &p : {QString(), QStringLiteral("relative/path")}) {
        try {
            getFreeSpace(p);
            QFAIL("a path that names no file system must not give a number");
        } catch (const StorageError &e) {
            QVERIFY(e.message().startsWith("Cannot read the free space of"));
        }
    }
}

void TstStorage::bytesOfSettings_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<qulonglong>("length");
    QTest::newRow("whole") << 1024.0 << 1024ull;
    QTest::newRow("fraction down") << 1000.2 << 1000ull;
    // The lengths fit this rule: round size - 1, halves to the even number, and add 1. 1500.5
    // gives 1499.5, then 1500, then 1501; 1501.5 gives 1500.5, again 1500, and again 1501. A half
    // therefore ends on an odd length, and rounding the size itself would give other results.
    QTest::newRow("half to even 1500.5") << 1500.5 << 1501ull;
    QTest::newRow("half to even 1501.5") << 1501.5 << 1501ull;
    QTest::newRow("zero") << 0.0 << 0ull;
    QTest::newRow("under a half") << 0.4 << 0ull;
    QTest::newRow("negative") << -5.0 << 0ull;
    QTest::newRow("one chunk") << kC << qulonglong(kC);
    QTest::newRow("chunks and a rest 1000.2") << 3 * kC + 1000.2 << qulonglong(3 * kC + 1000);
    QTest::newRow("a half under a chunk, to even") << kC - 0.5 << qulonglong(kC - 1);
    QTest::newRow("0.4 under a chunk") << kC - 0.4 << qulonglong(kC);
    // Too large a setting stops at the largest 64-bit number. The limit has to be tested on the
    // double, since converting one that is out of range to an integer is undefined in C++.
    QTest::newRow("beyond 2^64") << 1e30 << qulonglong(UINT64_MAX);
    QTest::newRow("not a number") << std::nan("") << 0ull;
}

void TstStorage::bytesOfSettings()
{
    QFETCH(double, size);
    QFETCH(qulonglong, length);
    QCOMPARE(qulonglong(settingBytes(size)), length);
}

void TstStorage::bufferKeepsAndZeroes()
{
    Random rng;
    WriteBuffer b;
    b.makeRndData(rng);
    const QByteArray head(reinterpret_cast<const char *>(b.data()), 100);
    // Shrinking to 50 and growing to 200 must not bring back the old pattern in bytes 50 to 199.
    b.resizeKeep(50);
    b.resizeKeep(200);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(b.data()), 50), head.left(50));
    for (std::size_t i = 50; i < 200; ++i)
        QCOMPARE(int(b.data()[i]), 0);   // bytes added by growing are 0
    b.resetZero(1);
    QCOMPARE(b.size(), std::size_t(1));
    QCOMPARE(int(b.data()[0]), 0);
    // The same on a large scale: the buffer once held a full pattern, and after resetZero(1) none
    // of it may show again when it grows back to its largest size.
    b.resizeKeep(WriteBuffer::kMax);
    QVERIFY(std::all_of(b.data(), b.data() + b.size(), [](std::uint8_t c) { return c == 0; }));
}

namespace {

// Whether the mapping that holds p asks for huge pages (its VmFlags has
// "hg"); none where no mapping holds it.
std::optional<bool> asksForHugePages(const void *p)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const qsizetype dash = line.indexOf('-'), space = line.indexOf(' ');
        if (dash > 0 && space > dash && !line.startsWith("VmFlags")) {
            bool ok1 = false, ok2 = false;
            const auto begin = line.left(dash).toULongLong(&ok1, 16);
            const auto end = line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16);
            if (ok1 && ok2)
                inside = at >= begin && at < end;
        } else if (inside && line.startsWith("VmFlags:")) {
            return line.split(' ').contains("hg");
        }
    }
    return std::nullopt;
}

}   // namespace

void TstStorage::largeBuffersInHugePages()
{
    // The buffers direct writes and reads go from and to start on a huge page
    // and ask for them, so the kernel pins a few pages for each write, not one
    // for every 4 KiB; a small one is only aligned as asked.
    WriteBuffer b;
    b.resizeKeep(WriteBuffer::kMax);
    QCOMPARE(reinterpret_cast<std::uintptr_t>(b.data()) % kHugePage, std::uintptr_t(0));
    QCOMPARE(int(b.data()[0]) + int(b.data()[WriteBuffer::kMax - 1]), 0);
    const AlignedBytes big = alignedBytes(kDirectAlign, std::size_t(8) << 20);
    QVERIFY(big);
    QCOMPARE(reinterpret_cast<std::uintptr_t>(big.get()) % kHugePage, std::uintptr_t(0));
    const AlignedBytes small = alignedBytes(kDirectAlign, std::size_t(64) << 10);
    QVERIFY(small);
    QCOMPARE(reinterpret_cast<std::uintptr_t>(small.get()) % kDirectAlign, std::uintptr_t(0));
    if (!QFile::exists(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled")))
        QSKIP("this kernel has no transparent huge pages: the alignment is checked, not the request");
    QCOMPARE(asksForHugePages(b.data()), std::optional<bool>(true));
    QCOMPARE(asksForHugePages(big.get()), std::optional<bool>(true));
}

void TstStorage::pattern()
{
    Random rng;
    WriteBuffer b;
    b.makeRndData(rng);
    QCOMPARE(b.size(), WriteBuffer::kMax);
    QVERIFY(repeatsPattern(b));
    const QByteArray first(reinterpret_cast<const char *>(b.data()), WriteBuffer::kPattern);
    // Over many draws both ends of the range occur, and not every byte is alike.
    QVERIFY(first.count(first.at(0)) < first.size());
    b.makeRndData(rng);
    QVERIFY(repeatsPattern(b));
    QVERIFY(QByteArray(reinterpret_cast<const char *>(b.data()), WriteBuffer::kPattern) != first);

    // 0 and 255 take half a step each; no draw overflows a byte.
    const std::pair<std::uint32_t, int> bytes[] = {{0, 0},       {128, 0},     {129, 1},    {32768, 128},
                                                   {65407, 254}, {65408, 255}, {65535, 255}};
    // The expected bytes fit u x 255 / 65536, rounded: 128 gives 0.498 and so 0, 129 gives 0.502
    // and so 1, 65408 gives 254.502 and so 255. Some 128 draws round to either end, against about
    // 257 for a value in between.
    for (const auto &[u, want] : bytes)
        QCOMPARE(int(WriteBuffer::patternByte(u)), want);

    // Over many patterns every value comes as often as the others, 0 and
    // 255 half as often; a small piece's pattern is as random as a big one's.
    std::array<double, 256> seen{};
    double total = 0;
    for (int i = 0; i < 2048; ++i) {
        b.makeRndData(rng, i % 2 ? 4096 : WriteBuffer::kPattern);
        for (std::size_t k = 0; k < std::min(b.size(), WriteBuffer::kPattern); ++k)
            seen[b.data()[k]] += 1;
        total += double(std::min(b.size(), WriteBuffer::kPattern));
    }
    // There are 254 values with a full share and two with half a share, 255 shares in all. The 3
    // percent of tolerance is wide against the scatter of counts this large, and for 0 and 255 the
    // same absolute margin applies, which is 6 percent of their own count.
    const double each = total / 255;
    for (int v = 1; v < 255; ++v)
        QVERIFY2(std::abs(seen[v] - each) < each * 0.03,
                 qPrintable(QStringLiteral("%1: %2 of %3").arg(v).arg(seen[v]).arg(each)));
    for (const int v : {0, 255})
        QVERIFY2(std::abs(seen[v] - each / 2) < each * 0.03, qPrintable(QStringLiteral("%1: %2").arg(v).arg(seen[v])));
}

void TstStorage::makeFileSizes_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<qint64>("fileBytes");
    QTest::addColumn<qulonglong>("bufferAfter");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("timed");   // writes timed on the drive
    QTest::newRow("1024") << 1024.0 << qint64(1024) << 1024ull << 0 << 1;
    QTest::newRow("2^26 - 1") << kC - 1 << qint64(kC - 1) << qulonglong(kC - 1) << 0 << 1;
    QTest::newRow("2^26") << kC << qint64(kC) << qulonglong(kC) << 1 << 1;
    // One whole chunk is told and then a rest of 1000 is written: the buffer ends at the rest's
    // size, one chunk event comes, and both writes are timed. 67,108,864 + 1000 = 67,109,864.
    QTest::newRow("2^26 + 1000") << kC + 1000 << qint64(67109864) << 1000ull << 1 << 2;
    QTest::newRow("3 x 2^26") << 3 * kC << qint64(3 * kC) << qulonglong(kC) << 3 << 3;
    QTest::newRow("1000.2") << 1000.2 << qint64(1000) << 1000ull << 0 << 1;
    QTest::newRow("1500.5") << 1500.5 << qint64(1501) << 1501ull << 0 << 1;
    // Nothing is written or timed, yet the file has to exist: fileSize must give 0, where a
    // missing file gives -1.
    QTest::newRow("0 gives an empty file") << 0.0 << qint64(0) << 0ull << 0 << 0;
}

void TstStorage::makeFileSizes()
{
    QFETCH(double, size);
    QFETCH(qint64, fileBytes);
    QFETCH(qulonglong, bufferAfter);
    QFETCH(int, chunks);
    QFETCH(int, timed);
    QTemporaryDir dir;
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    const QString name = junkName(dir.path(), 1);
    QCOMPARE(qint64(settingBytes(size)), fileBytes);
    w.makeFile(settingBytes(size), place(name), ev);
    QCOMPARE(fileSize(name), fileBytes);
    QCOMPARE(qint64(w.fileBytes()), fileBytes);
    QCOMPARE(qulonglong(b.size()), bufferAfter);
    QCOMPARE(ev.seen.size(), chunks);
    // Every byte in exactly one timed chunk, in order.
    QCOMPARE(ev.onDrive.size(), timed);
    // Each timed write must start where the last one ended and the sum must be the file's size,
    // which leaves no gap, no overlap and no byte told twice.
    quint64 at = 0;
    for (const auto &[offset, bytes] : ev.onDrive) {
        QCOMPARE(offset, at);
        at += bytes;
    }
    QCOMPARE(qint64(at), fileBytes);
    QVERIFY(allZero(name));
    QVERIFY(!w.openFile());
}

void TstStorage::makeFileReplacesLongerFile()
{
    QTemporaryDir dir;
    const QString name = junkName(dir.path(), 1);
    writeFile(name, QByteArray(5000, 'x'));
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    w.makeFile(1024, place(name), ev);
    QCOMPARE(fileSize(name), 1024);
    QVERIFY(allZero(name));
}

void TstStorage::makeFileStops()
{
    TmpfsMount m(700ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    WriteBuffer b;
    Writer w(b);
    Places place;
    {   // Stop seen after chunk 3: the rest is still written.
        Chunks ev;
        // Stop drops the chunks still to come but not the rest of 5 bytes: 3 x 67,108,864 + 5 =
        // 201,326,597.
        ev.stopAfter = 3;
        w.makeFile(4 * kC + 5, place(m.path() + "/a.junk"), ev);
        QCOMPARE(fileSize(m.path() + "/a.junk"), 201326597);
        QCOMPARE(ev.seen, (QList<long long>{1, 2, 3}));
    }
    {   // Stop already set: one chunk and the rest.
        Chunks ev;
        // Stop is looked at after a chunk, not ahead of the first, so a run that is stopped
        // already still writes 67,108,864 + 7 = 67,108,871 bytes.
        ev.stop = true;
        w.makeFile(3 * kC + 7, place(m.path() + "/b.junk"), ev);
        QCOMPARE(fileSize(m.path() + "/b.junk"), 67108871);
    }
}

void TstStorage::makeFileContentFollowsBuffer()
{
    TmpfsMount m(200ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    Random rng;
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    b.makeRndData(rng);
    // Copied now, because makeFile cuts the buffer down to the 10000 bytes of the rest.
    const QByteArray pattern(reinterpret_cast<const char *>(b.data()), WriteBuffer::kPattern);
    const QString name = m.path() + "/p.junk";
    w.makeFile(kC + 10000, place(name), ev);
    const QByteArray got = readAll(name);
    QCOMPARE(got.size(), qsizetype(kC + 10000));
    // The ends of the first repeat, both sides of the chunk border and the last byte. A chunk is a
    // whole number of patterns, so the file goes on as one pattern: byte kC + 9999 equals pattern
    // byte 9999 - 8192 = 1807.
    for (qsizetype n :
         {qsizetype(0), qsizetype(8191), qsizetype(8192), qsizetype(kC - 1), qsizetype(kC), qsizetype(kC + 9999)})
        QCOMPARE(got.at(n), pattern.at(n % 8192));
}

void TstStorage::makeFileErrors()
{
    WriteBuffer b;
    Writer w(b);
    Chunks ev;
    QTemporaryDir dir;
    try {
        Folder missing(dir.path() + "/missing");
        QFAIL("a missing folder must not open");
    } catch (const StorageError &e) {
        QCOMPARE(e.message(), "Cannot use the folder " + dir.path() + "/missing: No such file or directory");
    }
    // 1 MiB of room for a chunk of 64 MiB: the write fails midway, after something has reached the
    // file.
    TmpfsMount small(1 << 20);
    ZFM_REQUIRE_MOUNT(small);
    Places place;
    try {
        w.makeFile(kC, place(small.path() + "/big.junk"), ev);
        QFAIL("a full drive must be reported");
    } catch (const StorageError &e) {
        QVERIFY(e.diskFull());
        QVERIFY(e.message().endsWith(": No space left on device"));
    }
    QVERIFY(fileSize(small.path() + "/big.junk") > 0);   // what was written stays
    QVERIFY(!w.openFile());
}

void TstStorage::directWrites_data()
{
    // Where the file system takes it, a file of 1 MiB or more goes straight
    // to the drive; through the cache otherwise. Either way it holds what
    // the same file written through the cache holds, told in the same chunks.
    QTest::addColumn<QString>("drive");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("direct");
    const auto c = qint64(kChunkBytes);
    // O_DIRECT on Linux works in aligned blocks, so an odd tail of 1234 bytes cannot go out as it
    // is; this row and the one with 100 bytes over cover that end of the file.
    QTest::newRow("ext4: chunks and an odd tail, stamped")
        << "ext4" << 3 * c + (qint64(3) << 20) + 1234 << "stamped" << true;
    QTest::newRow("ext4: whole chunks of zeros") << "ext4" << 2 * c << "zero" << true;
    QTest::newRow("ext4: under a chunk with an odd tail, pattern")
        << "ext4" << (qint64(5) << 20) + 100 << "pattern" << true;
    QTest::newRow("ext4: under 1 MiB") << "ext4" << qint64(1000 * 1000) << "stamped" << false;
    QTest::newRow("a file system that refuses O_DIRECT") << "no O_DIRECT" << 2 * c + 5 << "stamped" << false;
}

void TstStorage::directWrites()
{
    QFETCH(QString, drive);
    QFETCH(qint64, bytes);
    QFETCH(QString, data);
    QFETCH(bool, direct);
    std::unique_ptr<Ext4Image> image;
    std::unique_ptr<FakeFlash> fuse;
    QString folder;
    if (drive == "ext4") {
        image = std::make_unique<Ext4Image>(512ull << 20);
        ZFM_REQUIRE_MOUNT(*image);
        folder = image->path();
    } else {
        FakeFlashSetup setup;
        setup.claim = setup.keep = 512ull << 20;
        setup.noDirect = true;   // refused at the open, as some FUSE file systems do
        fuse = std::make_unique<FakeFlash>(setup);
        ZFM_REQUIRE_MOUNT(*fuse);
        folder = fuse->path();
    }
    TmpfsMount cached(320ull << 20);
    ZFM_REQUIRE_MOUNT(cached);
    const Made got = makeOne(folder + "/a.junk", std::uint64_t(bytes), data, true);
    // The same file again with direct writes off, on tmpfs, as the yardstick. Bytes, chunk events,
    // timed offsets and the buffer's last size must match, whichever way the data went.
    const Made want = makeOne(cached.path() + "/a.junk", std::uint64_t(bytes), data, false);
    QCOMPARE(got.direct, direct);
    QVERIFY(!want.direct);
    QCOMPARE(fileSize(folder + "/a.junk"), bytes);
    QCOMPARE(firstDifference(folder + "/a.junk", cached.path() + "/a.junk"), qint64(-1));
    QCOMPARE(got.seen, want.seen);
    QCOMPARE(got.onDrive, want.onDrive);
    QCOMPARE(got.bufferAfter, want.bufferAfter);
}

void TstStorage::directWriteEndsWithinAFile()
{
    // zfm's Ctrl-C within a chunk of a file going straight to the drive:
    // nothing more is written, and the file keeps what reached the drive
    // from its first byte, without a gap.
    Ext4Image image(256ull << 20);
    ZFM_REQUIRE_MOUNT(image);
    TmpfsMount cached(160ull << 20);
    ZFM_REQUIRE_MOUNT(cached);
    struct EndAt : Chunks {
        const Writer *writer = nullptr;
        // Asks the writer itself how far it is, so the request comes at 40 MiB, inside the first
        // chunk of 64 MiB, on a fast drive and a slow one alike.
        bool endRequested() const override { return writer->bytesWritten() >= (40ull << 20); }
    };
    const std::uint64_t bytes = 2 * kChunkBytes + 5;
    WriteBuffer b;
    Writer w(b);
    Places place;
    EndAt ev;
    ev.writer = &w;
    // Stamped data differs from sector to sector, so a gap or a shifted part would show in the
    // comparison at the end, where zeros would hide it.
    w.setStamp(Stamp{42, 1, bytes, 9});
    w.setPacing(WritePacing{std::size_t(1) << 20, 0, true});
    const QString path = image.path() + "/a.junk";
    w.makeFile(bytes, place(path), ev);
    QVERIFY(w.lastFileDirect());
    QVERIFY(w.stoppedWithin());
    // The request comes at 40 MiB, but writes in flight then may not join up; the file may keep as
    // little as 36 MiB and must stay short of the chunk's 64.
    QVERIFY2(w.fileBytes() >= (36ull << 20) && w.fileBytes() < kChunkBytes, qPrintable(QString::number(w.fileBytes())));
    QCOMPARE(quint64(fileSize(path)), quint64(w.fileBytes()));
    for (const auto &[offset, n] : ev.onDrive)   // no chunk told on the drive past what it holds
        QVERIFY(offset + n <= w.fileBytes());
    QVERIFY(!w.openFile());
    makeOne(cached.path() + "/a.junk", bytes, "stamped", false);
    QFile whole(cached.path() + "/a.junk");
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QVERIFY(readAll(path) == whole.read(qint64(w.fileBytes())));
}

void TstStorage::directWriteErrorInFlight()
{
    // A write refused while others are in flight: the job ends with the
    // system's reason, and the file keeps what reached the drive before the
    // failed write, without a gap.
    FakeFlashSetup setup;
    setup.claim = setup.keep = 256ull << 20;
    // The drive answers EIO for the write at 20 MiB. Later pieces may already be on their way or
    // even done, but the file is cut to the unbroken part ahead of the failure, so 20 MiB is the
    // most it may keep.
    setup.eioWrite = 20ull << 20;
    FakeFlash drive(setup);
    ZFM_REQUIRE_MOUNT(drive);
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    const QString path = drive.path() + "/a.junk";
    try {
        w.makeFile(kChunkBytes, place(path), ev);
        QFAIL("the write error must end the file");
    } catch (const StorageError &e) {
        QVERIFY2(e.message().contains("Cannot write " + path) && e.message().contains("Input/output error"),
                 qPrintable(e.message()));
    }
    QVERIFY(w.lastFileDirect());
    QVERIFY(w.fileBytes() <= (20ull << 20));
    QCOMPARE(quint64(fileSize(path)), quint64(w.fileBytes()));
    QVERIFY(!w.openFile());
}

void TstStorage::rndOffWaitsForOpenFile()
{
    TmpfsMount m(200ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    Random rng;
    WriteBuffer b;
    Writer w(b);
    Places place;
    b.makeRndData(rng);
    // RndData switched off at the event point after chunk 1 of 2: the file
    // keeps its full length and pattern; the buffer is reset once it is closed.
    struct Off : Chunks {
        WriteBuffer *buf;
        Writer *writer;
        bool sawOpen = false;
        void chunkWritten(long long i) override
        {
            Chunks::chunkWritten(i);
            // Proves that the reset was asked for while the file was open; otherwise the test
            // would pass without trying the delay.
            sawOpen = writer->openFile().has_value();
            // A reset at this moment would turn the second chunk and the rest of 3 bytes to zeros,
            // so resetZeroWhenIdle has to hold it back until the file is closed.
            buf->resetZeroWhenIdle(1);
        }
    } ev;
    ev.buf = &b;
    ev.writer = &w;
    const QString name = m.path() + "/r.junk";
    w.makeFile(2 * kC + 3, place(name), ev);
    QVERIFY(ev.sawOpen);
    QCOMPARE(fileSize(name), qint64(2 * kC + 3));
    QVERIFY(!allZero(name));
    QCOMPARE(b.size(), std::size_t(1));
    QCOMPARE(int(b.data()[0]), 0);
    b.resetZeroWhenIdle(1);   // idle: at once
    QCOMPARE(b.size(), std::size_t(1));
}

void TstStorage::fWriteAppends()
{
    QTemporaryDir dir;
    Random rng;
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    const QString name = fragName(dir.path(), 1);
    // The file's identity: empty until fWrite has made the file, then passed in again with each
    // further piece. Another file needs an optional of its own, as madeEmpty below.
    std::optional<FileId> made;
    w.fWrite(place(name), 1000, false, rng, unlimited, ev, made);
    QVERIFY(made);
    QCOMPARE(fileSize(name), 1000);
    QCOMPARE(b.size(), std::size_t(1000));
    w.fWrite(place(name), 1000, true, rng, unlimited, ev, made);
    QCOMPARE(fileSize(name), 2000);
    const QByteArray got = readAll(name);
    QVERIFY(std::all_of(got.begin(), got.begin() + 1000, [](char c) { return c == 0; }));
    QVERIFY(got.mid(1000) != QByteArray(1000, '\0'));   // the new piece after the old

    const QString empty = fragName(dir.path(), 2);
    std::optional<FileId> madeEmpty;
    w.fWrite(place(empty), 0, false, rng, unlimited, ev, madeEmpty);
    QCOMPARE(fileSize(empty), 0);   // a piece of 0 bytes still creates the file
    w.fWrite(place(name), 0, false, rng, unlimited, ev, made);
    QCOMPARE(fileSize(name), 2000);
}

void TstStorage::fWriteSkipsWhatDoesNotFit()
{
    QTemporaryDir dir;
    Random rng;
    WriteBuffer b;
    Writer w(b);
    Places place;
    Chunks ev;
    const QString name = fragName(dir.path(), 1);
    int asked = 0;
    // Free space is asked for through a callable, once for the first piece; 999 is one byte short
    // of that piece and just enough for the second.
    auto free = [&] {
        ++asked;
        return std::uint64_t(999);
    };
    std::optional<FileId> made;
    w.fWrite(place(name), 1000, false, rng, free, ev, made);
    QCOMPARE(asked, 1);
    QCOMPARE(fileSize(name), -1);
    QVERIFY(!made);
    QCOMPARE(b.size(), WriteBuffer::kMax);
    w.fWrite(place(name), 999, false, rng, free, ev, made);   // exactly as large as the room fits
    QCOMPARE(fileSize(name), 999);
}

void TstStorage::stampedSectors_data()
{
    // A 2000-byte file 7 stamped, read back with one kind of damage.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("state");
    QTest::newRow("as written") << "none" << 1 << int(SectorState::Ok);
    // Sector 3 starts at 1536 and has 464 of its 512 bytes in the file, so a stamp must be
    // checkable on a part of a sector.
    QTest::newRow("the last, cut-short sector") << "none" << 3 << int(SectorState::Ok);
    // The number is a byte offset within the sector. A change in the body, or in a field that does
    // not say where the sector belongs, gives Changed; if the magic or the place is hit, it can no
    // longer be told whose sector it is, and the state is Corrupt.
    QTest::newRow("a body byte flipped") << "flip 100" << 1 << int(SectorState::Changed);
    QTest::newRow("the length field changed") << "flip 32" << 1 << int(SectorState::Changed);
    QTest::newRow("the file count changed") << "flip 40" << 1 << int(SectorState::Changed);
    QTest::newRow("the flags changed") << "flip 48" << 1 << int(SectorState::Changed);
    QTest::newRow("the magic flipped") << "flip 0" << 1 << int(SectorState::Corrupt);
    QTest::newRow("its place flipped") << "flip 25" << 1 << int(SectorState::Corrupt);
    QTest::newRow("zeros") << "zero" << 1 << int(SectorState::Zero);
    QTest::newRow("all 0xFF") << "ones" << 1 << int(SectorState::Corrupt);
    // This row and the next two hold stamps that are whole but not the one expected. The state
    // tells what differs: the offset within the file, the file, or the run, which is 41 in place
    // of 42.
    QTest::newRow("sector 2 of the same file") << "other offset" << 1 << int(SectorState::Overwritten);
    QTest::newRow("sector 1 of file 8") << "other file" << 1 << int(SectorState::Swapped);
    QTest::newRow("sector 1 of file 7 of an earlier run") << "other run" << 1 << int(SectorState::Stale);
    // A foreign stamp counts just when the rest of the sector bears it out. With a flipped body
    // too, nothing says that it came whole from another file, so it is Corrupt and not Swapped.
    QTest::newRow("another file's sector with a flipped body")
        << "other file, flip 300" << 1 << int(SectorState::Corrupt);
}

void TstStorage::stampedSectors()
{
    QFETCH(QString, damage);
    QFETCH(int, sector);
    QFETCH(int, state);
    const Stamp stamp{42, 7, 2000, 9};
    std::vector<std::uint8_t> file(2000);
    fillStamped(file.data(), stamp, 0, file.size());
    const std::size_t at = std::size_t(sector) * kSector;
    const std::size_t n = std::min(kSector, file.size() - at);
    std::uint8_t *s = file.data() + at;
    if (damage.startsWith("other offset"))
        std::memcpy(s, file.data() + 2 * kSector, kSector);
    // startsWith and not ==, so that the row with a flip as well gets the foreign stamp first and
    // the flip below afterwards. In the other order the stamp would write over the flip.
    if (damage.startsWith("other file"))
        stampSector(s, Stamp{42, 8, 4096, 9}, at);
    if (damage == "other run")
        stampSector(s, Stamp{41, 7, 2000, 9}, at);
    if (damage == "zero")
        std::memset(s, 0, n);
    if (damage == "ones")
        std::memset(s, 0xff, n);
    // Reads the number after the word, 300 from "other file, flip 300", and turns one bit over. In
    // a row without a flip indexOf gives -1 and nothing happens.
    if (const qsizetype f = damage.indexOf("flip "); f >= 0)
        s[damage.mid(f + 5).toInt()] ^= 0x10;
    QCOMPARE(int(checkStampedSector(s, n, stamp, at)), state);
}

void TstStorage::stampedPiecesMatchWholeFile()
{
    // Pieces from any offset give the bytes a whole stamped file has, through
    // the buffer and through both writers.
    QTemporaryDir dir;
    const Stamp stamp{42, kFragmentStamp + 3, 5000, 3};
    // stampSector writes whole sectors, so ten of them, 5120 bytes, are made and then cut to 5000.
    std::vector<std::uint8_t> whole(10 * kSector);
    for (std::size_t i = 0; i < whole.size(); i += kSector)
        stampSector(whole.data() + i, stamp, i);
    whole.resize(5000);
    QByteArray expected(reinterpret_cast<const char *>(whole.data()), qsizetype(whole.size()));
    std::vector<std::uint8_t> pieces(5000);
    // Together the pieces cover 0 to 5000 without a hole: 0 to 1300, 700 to 2000, 1024 to 2324,
    // 2000 to 3300, 3300 to 4600, 3800 to 5000. Most start in mid-sector and several overlap, so a
    // byte must come out the same from whichever piece writes it.
    for (std::size_t at : {0, 1, 700, 1024, 2000, 3300, 3800, 4999})
        fillStamped(pieces.data() + at, stamp, at, std::min<std::size_t>(1300, 5000 - at));
    QCOMPARE(pieces, whole);

    WriteBuffer b;
    Writer w(b);
    Places place;
    Random rng;
    Chunks ev;
    w.setStamp(stamp);
    std::optional<FileId> made;
    const QString frag = dir.path() + "/f.junk";
    // 1666 + 1666 + 1668 = 5000. The joins at 1666 and 3332 fall inside sectors, so each piece
    // must go on from the file's length and not start a sector of its own.
    for (double piece : {1666.0, 1666.0, 1668.0})
        w.fWrite(place(frag), piece, false, rng, unlimited, ev, made);
    QCOMPARE(readAll(frag), expected);
    const QString file = dir.path() + "/w.junk";
    w.makeFile(5000, place(file), ev);
    QCOMPARE(readAll(file), expected);
}

void TstStorage::stampedBytesKeepTheirForm()
{
    // Files written by earlier versions of the program are read back by this
    // one: the stamped bytes of a few sectors, a cut-short end and a head
    // keep the digest they have always had.
    const Stamp stamp{0x1234'5678'9abc'def0ULL, kFragmentStamp + 5, 3000, 11, kStampFill};
    // 3000 bytes end inside a sector (3000 = 5 x 512 + 440), and the head is put right behind
    // them, so one digest covers both forms.
    std::vector<std::uint8_t> bytes(3000 + kSector);
    fillStamped(bytes.data(), stamp, 0, 3000);
    headSector(bytes.data() + 3000, stamp, RunHead{RunHead::Full, 11, 2999, "host-1"});
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256);
    // If this fails, the layout on the drive has changed and files written before would no longer
    // be read as whole. A new digest here would hide that.
    QCOMPARE(digest.toHex(), QByteArray("84b58bbffb37c67b711655b97ec6b65ad62a3e86360ec1be5d8bf61131c1664f"));
}

void TstStorage::fWriteLargePieces()
{
    TmpfsMount m(400ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    Random rng;
    WriteBuffer b;
    Writer w(b);
    Places place;
    {
        Chunks ev;
        const QString name = m.path() + "/a.junk";
        std::optional<FileId> made;
        w.fWrite(place(name), kC + 10, true, rng, unlimited, ev, made);
        const QByteArray got = readAll(name);
        QCOMPARE(got.size(), qsizetype(67108874));
        QCOMPARE(got.mid(qsizetype(kC)), got.left(10));   // the rest continues the pattern
        QCOMPARE(got.mid(8192, 8192), got.left(8192));
    }
    {
        Chunks ev;
        ev.stop = true;
        const QString name = m.path() + "/b.junk";
        std::optional<FileId> made;
        w.fWrite(place(name), 3 * kC + 7, false, rng, unlimited, ev, made);
        QCOMPARE(fileSize(name), 67108871);
    }
    {
        Chunks ev;
        const QString name = m.path() + "/c.junk";
        std::optional<FileId> made;
        w.fWrite(place(name), 2 * kC, false, rng, unlimited, ev, made);
        QCOMPARE(fileSize(name), qint64(2 * kC));
        QCOMPARE(b.size(), WriteBuffer::kMax);
    }
}

void TstStorage::mountTable_data()
{
    // Lines as the kernel writes /proc/self/mountinfo, and what a run
    // record tells of the folder from them.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("fsType");   // empty: no mount found
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("compression");
    // The third field is the device, the fifth the mount point. What follows the lone dash is the
    // file system type, the source and the options of the file system itself; compression is read
    // from there.
    const QString root = "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n";
    QTest::newRow("the root") << root << "/home/u"
                              << "ext4"
                              << "/dev/sda1"
                              << "none";
    QTest::newRow("btrfs, compressed") << root
            + "40 28 0:45 /@data /data rw,relatime shared:5 - btrfs /dev/sdb1 rw,compress=zstd:3,space_cache=v2\n"
                                       << "/data/x"
                                       << "btrfs"
                                       << "/dev/sdb1"
                                       << "zstd:3";
    QTest::newRow("btrfs, forced, the default algorithm")
        << "40 28 0:45 / /data rw - btrfs /dev/sdb1 rw,compress-force\n"
        << "/data"
        << "btrfs"
        << "/dev/sdb1"
        << "zlib";
    QTest::newRow("btrfs, not compressed") << "40 28 0:45 / /data rw - btrfs /dev/sdb1 rw,space_cache=v2\n"
                                           << "/data"
                                           << "btrfs"
                                           << "/dev/sdb1"
                                           << "none";
    // Empty, not "none": ZFS sets compression per dataset and does not show it among the mount
    // options, so nothing can be said.
    QTest::newRow("ZFS does not tell") << "40 28 0:45 / /tank rw - zfs tank/home rw,xattr\n"
                                       << "/tank"
                                       << "zfs"
                                       << "tank/home"
                                       << "";
    QTest::newRow("a mount point with a space") << "40 28 0:45 / /media/u/My\\040Disk rw - vfat /dev/sdc1 rw\n"
                                                << "/media/u/My Disk/x"
                                                << "vfat"
                                                << "/dev/sdc1"
                                                << "none";
    // Both lines have the same device and mount point, so neither of those decides; the later line
    // wins.
    QTest::newRow("the last mount over the same place is the one seen")
        << "40 28 0:45 / /mnt rw - ext4 /dev/sdd1 rw\n41 28 0:45 / /mnt rw - xfs /dev/sde1 rw\n"
        << "/mnt/a"
        << "xfs"
        << "/dev/sde1"
        << "none";
    // /mnt/ab begins with the text /mnt/a but does not lie under it. The match has to end at a
    // slash or at the path's end, even though the device agrees.
    QTest::newRow("a neighbour's name is not a parent") << "40 28 0:45 / /mnt/a rw - ext4 /dev/sdd1 rw\n"
                                                        << "/mnt/ab"
                                                        << ""
                                                        << ""
                                                        << "";
    QTest::newRow("a line cut short") << "40 28 0:45 / /mnt rw\n"
                                      << "/mnt"
                                      << ""
                                      << ""
                                      << "";
}

void TstStorage::driveIdentity_data()
{
    // Where the kernel keeps the device in its tree of devices, the files
    // there (PATH=TEXT, PATH relative to the disk's folder), and what udev's
    // database holds for the disk, as they are on real machines.
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("sysfs");
    QTest::addColumn<QString>("udev");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("serial");
    // The sysfs files belong to the disk sdb, while the device is its partition sdb1, so the
    // lookup has to step up one folder. dev=8:16 also names the disk's udev entry, b8:16.
    QTest::newRow("a USB stick's partition")
        << "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1"
        << QStringList{"dev=8:16", "device/vendor=SanDisk", "device/model=Ultra Fit", "size=60063744"}
        << "S:disk/by-id/usb-SanDisk_Ultra_Fit_4C530001-0:0\nE:ID_BUS=usb\nE:ID_SERIAL_SHORT=4C530001220528116345\n"
        << "sdb"
        << "usb"
        << "Ultra Fit"
        << "4C530001220528116345";
    QTest::newRow("NVMe: the serial in sysfs, no udev entry")
        << "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p2"
        << QStringList{"dev=259:0", "device/model=Samsung SSD 970 EVO Plus 1TB", "device/serial=S4EWNX0R123456A"} << ""
        << "nvme0n1"
        << "nvme"
        << "Samsung SSD 970 EVO Plus 1TB"
        << "S4EWNX0R123456A";
    QTest::newRow("an SD card in the machine's own slot: its name and serial")
        << "devices/platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1"
        << QStringList{"dev=179:0", "device/name=SD64G", "device/serial=0x1234abcd"} << ""
        << "mmcblk0"
        << "mmc"
        << "SD64G"
        << "0x1234abcd";
    QTest::newRow("a loop device") << "devices/virtual/block/loop0" << QStringList{"dev=7:0", "size=4194304"}
                                   << "E:ID_FS_TYPE=ext4\n"
                                   << "loop0"
                                   << "virtual"
                                   << ""
                                   << "";
    QTest::newRow("a SATA disk that tells no serial")
        << "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2"
        << QStringList{"dev=8:0", "device/vendor=ATA", "device/model=WDC WD40EFRX-68N"} << "E:ID_BUS=ata\n"
        << "sda"
        << "sata"
        << "WDC WD40EFRX-68N"
        << "";
    // udev writes the model with underscores for spaces, which are turned back. The serial's
    // escape character comes through unchanged, so whoever prints it has to deal with it.
    QTest::newRow("a model only udev tells, a serial with a control character")
        << "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc"
        << QStringList{"dev=8:32"} << "E:ID_MODEL=Card_Reader\nE:ID_SERIAL_SHORT=12\x1b[2J34\n"
        << "sdc"
        << "usb"
        << "Card Reader"
        << "12\x1b[2J34";
}

void TstStorage::driveIdentity()
{
    QFETCH(QString, device);
    QFETCH(QStringList, sysfs);
    QFETCH(QString, udev);
    // The machine given by ZFM_SYSTEM_ROOT: the folder's own device numbers
    // lead to the device above.
    QTemporaryDir root, folder;
    QVERIFY(root.isValid() && folder.isValid());
    // The real device number of the temporary folder is needed, as driveInfo will look the folder
    // up by it in the tree built below.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(folder.path()).constData(), &st), 0);
    const QString deviceDir = root.path() + "/sys/" + device;
    // A partition's folder is in its disk's: sdb/sdb1, nvme0n1/nvme0n1p2.
    const QString name = QFileInfo(deviceDir).fileName(), parent = QFileInfo(deviceDir).path();
    const QString parentName = QFileInfo(parent).fileName();
    // sdb1 starts with its parent's name sdb, so the parent is the disk. loop0 lies in a folder
    // named block and is a disk itself.
    const QString diskDir = name != parentName && name.startsWith(parentName) ? parent : deviceDir;
    QVERIFY(QDir().mkpath(deviceDir));
    if (diskDir != deviceDir)
        writeFile(deviceDir + "/partition", "1\n");
    for (const QString &entry : sysfs) {
        const QString path = diskDir + u'/' + entry.section(u'=', 0, 0);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        writeFile(path, entry.section(u'=', 1).toUtf8() + '\n');
    }
    // The kernel keeps a link per block device here, named MAJOR:MINOR and leading to its folder.
    // This one bears the temporary folder's numbers, whatever drive that is really on.
    QVERIFY(QDir().mkpath(root.path() + "/sys/dev/block"));
    QVERIFY(QFile::link(
        deviceDir, root.path() + QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev))));
    if (!udev.isEmpty()) {
        QVERIFY(QDir().mkpath(root.path() + "/run/udev/data"));
        // The pattern takes the dev= entry and passes over device/model and its like; mid(4) drops
        // "dev=", which leaves 8:16 for the file name b8:16.
        const QString disk = sysfs.filter(QRegularExpression("^dev=")).value(0).mid(4);
        writeFile(root.path() + "/run/udev/data/b" + disk, udev.toUtf8());
    }
    // The variable holds for the whole process. It is taken back right after the call, ahead of
    // the checks, since a check that fails returns at once and would leave it set for the tests
    // that follow.
    qputenv("ZFM_SYSTEM_ROOT", QFile::encodeName(root.path()));
    const DriveInfo info = driveInfo(folder.path());
    qunsetenv("ZFM_SYSTEM_ROOT");
    QTEST(info.disk, "disk");
    QTEST(info.bus, "bus");
    QTEST(info.model, "model");
    QTEST(info.serial, "serial");
}

void TstStorage::btrfsSubvolumes()
{
    // A file on a btrfs subvolume names a device (0:54) that no line of the
    // table has; the btrfs mount that holds it is its file system. Other
    // file systems are matched by their device alone.
    const QString table = QStringLiteral("40 28 0:53 / /data rw - btrfs /dev/sdb1 rw,compress=zstd:3\n"
                                         "41 28 0:60 / /data/x rw - ext4 /dev/sdc1 rw\n"
                                         "42 28 0:53 /home /home rw - btrfs /dev/sdb1 rw\n");
    const std::optional<MountEntry> sub = mountOf(table, 0, 54, QStringLiteral("/data/vol/a"));
    QVERIFY(sub.has_value());
    QCOMPARE(sub->fsType, QStringLiteral("btrfs"));
    QCOMPARE(sub->mountPoint, QStringLiteral("/data"));
    QCOMPARE(mountOf(table, 0, 55, QStringLiteral("/home/u"))->mountPoint, QStringLiteral("/home"));
    QVERIFY(!mountOf(table, 8, 33, QStringLiteral("/data/vol/a")).has_value());   // a block device of its own
    QVERIFY(!mountOf(table, 0, 54, QStringLiteral("/srv")).has_value());
}

void TstStorage::mountTable()
{
    QFETCH(QString, table);
    QFETCH(QString, folder);
    QFETCH(QString, fsType);
    QFETCH(QString, source);
    QFETCH(QString, compression);
    // Every line names its device; the folder's is the one of the last line.
    const QStringList lines = table.split(u'\n', Qt::SkipEmptyParts);
    // A line that does not parse has no device to give, so 0:45 is used, the one written in it;
    // the row then shows that the cut line is passed over, not that the device was wrong.
    const std::optional<MountEntry> last = parseMountLine(lines.last());
    const unsigned major = last ? last->major : 0, minor = last ? last->minor : 45;
    const std::optional<MountEntry> m = mountOf(table, major, minor, folder);
    QCOMPARE(m.has_value(), !fsType.isEmpty());
    if (!m)
        return;
    QCOMPARE(m->fsType, fsType);
    QCOMPARE(m->source, source);
    QCOMPARE(compressionOf(m->fsType, m->options), compression);
}

void TstStorage::systemDrive_data()
{
    // A folder on a machine whose / is device 1 (/dev/sda2) and whose home
    // folder is on device 2 (/dev/sda3); which a fill refuses, and why.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("device");
    QTest::addColumn<QString>("source");   // what the folder's file system was mounted from
    QTest::addColumn<bool>("empty");
    QTest::addColumn<QStringList>("mounted");
    QTest::addColumn<QStringList>("fstab");
    QTest::addColumn<QString>("refusal");   // the start of it; empty: none
    const QStringList mounted{"/", "/home", "/mnt/t", "/mnt/usb"}, fstab{"/", "/home", "/mnt/usb", "/mnt/stick"};
    const QString root = "/dev/sda2";
    QTest::newRow("/ itself") << "/" << 1 << root << false << mounted << fstab
                              << "refusing to fill the system drive (/dev/sda2 holds /)";
    QTest::newRow("a folder under / on its file system") << "/srv/scratch" << 1 << root << false << mounted << fstab
                                                         << "refusing to fill the system drive (/dev/sda2 holds /)";
    QTest::newRow("a separate /home") << "/home/u/junk" << 2 << "/dev/sda3" << false << mounted << fstab
                                      << "refusing to fill the system drive (/dev/sda3 holds /home/u)";
    QTest::newRow("a bind mount of a folder of /")
        << "/mnt/bound" << 1 << root << false << mounted << fstab << "refusing to fill the system drive";
    // btrfs gives each subvolume a device number of its own.
    QTest::newRow("a btrfs subvolume of /'s file system") << "/srv/snapshots" << 41 << root << false << mounted << fstab
                                                          << "refusing to fill the system drive (/dev/sda2 holds /)";
    // The source tmpfs is also that of /tmp, a system place, but it names no drive. Two tmpfs
    // mounts are not the same file system, so equal sources must not count here.
    QTest::newRow("a tmpfs, where /tmp is one too") << "/mnt/t" << 7 << "tmpfs" << true << mounted << fstab << "";
    QTest::newRow("a stick, mounted") << "/mnt/usb" << 8 << "/dev/sdb1" << true << mounted << fstab << "";
    // An empty mount point on the drive of / would also fit the system drive refusal; the more
    // exact reason has to come first.
    QTest::newRow("a stick's mount point, the stick not mounted")
        << "/mnt/stick" << 1 << root << true << mounted << fstab
        << "/mnt/stick is not mounted: /etc/fstab mounts a drive there";
    QTest::newRow("an unmounted mount point that holds files: the system drive")
        << "/mnt/stick" << 1 << root << false << mounted << fstab << "refusing to fill the system drive";
}

void TstStorage::systemDrive()
{
    QFETCH(QString, folder);
    QFETCH(int, device);
    QFETCH(QString, source);
    QFETCH(bool, empty);
    QFETCH(QStringList, mounted);
    QFETCH(QStringList, fstab);
    QFETCH(QString, refusal);
    SystemDriveFacts f;
    f.folder = folder;
    f.folderDevice = std::uint64_t(device);
    f.folderEmpty = empty;
    f.systemPlaces = {{"/", 1}, {"/home/u", 2}, {"/var", 1}, {"/tmp", 3}, {"/usr", 1}};
    f.systemSources = {
        {"/", "/dev/sda2"}, {"/home/u", "/dev/sda3"}, {"/var", "/dev/sda2"}, {"/tmp", "tmpfs"}, {"/usr", "/dev/sda2"}};
    f.mountPoints = mounted;
    f.fstabMountPoints = fstab;
    f.folderSource = source;
    const QString got = fillRefusal(f);
    QVERIFY2(refusal.isEmpty() ? got.isEmpty() : got.startsWith(refusal), qPrintable(got));
    if (got.startsWith("refusing"))
        QVERIFY(got.endsWith("give --system-drive to fill it anyway"));
}

void TstStorage::aLinkToAnUnmountedMountPoint()
{
    // usblink -> usb, where /etc/fstab mounts a drive that is not mounted:
    // the link leads to the empty mount point, and is refused as it is.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("usb"));
    QVERIFY(QFile::link(dir.path() + "/usb", dir.path() + "/usblink"));
    // An fstab line in the usual six fields, while mountinfo below has / alone, so usb counts as
    // not mounted.
    writeFile(dir.path() + "/fstab", ("/dev/sdz1 " + dir.path() + "/usb ext4 defaults,nofail 0 2\n").toUtf8());
    writeFile(dir.path() + "/mountinfo", "25 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    // Both names must be told as the path ending in /usb: the link has to be followed before the
    // path is looked for in fstab, where usblink does not stand.
    for (const QString name : {"usb", "usblink"}) {
        const QString why =
            fillRefusal(systemDriveFacts(dir.path() + '/' + name, dir.path() + "/mountinfo", dir.path() + "/fstab"));
        QVERIFY2(why.contains(dir.path() + "/usb is not mounted"), qPrintable(name + ": " + why));
    }
}

// Makes a main without a QCoreApplication, so nothing in these tests may count on one or on its
// event loop. The two tests defined after it are reached all the same, being slots of the class.
QTEST_APPLESS_MAIN(TstStorage)
// Several writers stamp at once, each cutting its buffer into pieces for
// the same few workers: every piece of every caller runs once, a caller
// returns only when its own have run, a piece inside a piece does not wait
// for itself, and a piece's exception reaches its own caller only.
void TstStorage::piecesFromSeveralCallers()
{
    constexpr std::size_t kCallers = 4, kRounds = 200, kPieces = 8;
    std::array<std::array<std::atomic<int>, kPieces>, kCallers> ran{};
    std::atomic<int> early = 0;
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (std::size_t round = 1; round <= kRounds; ++round) {
                // runPieces takes a plain function and a void pointer, so the lambda captures
                // nothing and reaches the counters through this struct. It lies on the caller's
                // stack, which holds because runPieces returns after the last piece.
                struct Context {
                    std::array<std::atomic<int>, kPieces> *ran;
                } context{&ran[c]};
                zfm::runPieces(
                    kPieces,
                    [](void *p, std::size_t k) {
                        auto *ctx = static_cast<Context *>(p);
                        (*ctx->ran)[k].fetch_add(1);
                        // If a piece waited for a free worker to run these inner pieces, the
                        // workers could end up waiting for each other; the test would then hang.
                        if (k == 3)   // a piece that cuts its own work again
                            zfm::runPieces(
                                2, [](void *, std::size_t) {}, nullptr);
                    },
                    &context);
                // After round 5 each counter must stand at 5. Less means that the call came back
                // before its pieces had run, more that one ran twice. Misses are counted and
                // judged after the join, on the test's own thread.
                for (const std::atomic<int> &n : ran[c])
                    if (n.load() != static_cast<int>(round))
                        early.fetch_add(1);
            }
        });
    for (std::thread &t : callers)
        t.join();
    QCOMPARE(early.load(), 0);
    for (const auto &caller : ran)
        for (const std::atomic<int> &n : caller)
            QCOMPARE(n.load(), static_cast<int>(kRounds));

    // A piece that throws: its caller gets the exception once every piece
    // has run; the pieces' ends are multiples of the alignment.
    std::vector<std::pair<std::size_t, std::size_t>> spans(8);
    bool threw = false;
    try {
        zfm::inParallel(std::size_t(64) << 20, std::size_t(4) << 20, 512,
                        [&](std::size_t k, std::size_t begin, std::size_t end) {
                            // Each piece writes its own slot, so no lock is needed. The span is
                            // noted before the throw, and k must stay below the 8 slots.
                            spans[k] = {begin, end};
                            if (k == 1)
                                throw std::runtime_error("piece 1");
                        });
    } catch (const std::runtime_error &e) {
        threw = QByteArray(e.what()) == "piece 1";
    }
    const std::size_t parts = zfm::partsFor(std::size_t(64) << 20, std::size_t(4) << 20);
    // Where the work is not divided there is no piece 1, hence nothing thrown; the expectation
    // follows the number of parts instead of assuming several.
    QCOMPARE(threw, parts > 1);
    std::size_t at = 0;
    // Each span begins where the last ended and ends on a multiple of 512, and the last reaches 64
    // MiB: no gap and no overlap, even after the exception.
    for (std::size_t k = 0; k < parts; ++k) {
        QCOMPARE(spans[k].first, at);
        QVERIFY(spans[k].second % 512 == 0);
        at = spans[k].second;
    }
    QCOMPARE(at, std::size_t(64) << 20);
}

// Where a file's bytes lie, once parts of it are freed again: a file freed
// whole lies nowhere (no extent, and still told), one freed at its start
// lies where the rest is; a file system that does not tell says so.
void TstStorage::extentsOfPunchedFiles()
{
    Ext4Image image(64ull << 20);
    ZFM_REQUIRE_MOUNT(image);
    constexpr std::uint64_t kFile = 8ull << 20, kHalf = kFile / 2;
    auto reserved = [](const QString &path) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && zfm::reserveSpace(fd, kFile) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int whole = reserved(image.path() + "/whole.junk"), half = reserved(image.path() + "/half.junk");
    QVERIFY(whole >= 0 && half >= 0);
    const auto before = zfm::placedExtents(whole, kFile);
    QVERIFY(before && !before->empty());
    QCOMPARE(zfm::releaseRange(whole, 0, kFile), 0);
    QCOMPARE(zfm::releaseRange(half, 0, kHalf), 0);
    // Two kinds of nothing: an empty optional says that the file system does not tell, an empty
    // list that the file has no bytes on the drive. A caller has to be able to part them.
    const auto none = zfm::placedExtents(whole, kFile);
    QVERIFY2(none.has_value(), "a file freed whole is told as lying nowhere, not as untold");
    QVERIFY(none->empty());
    const auto rest = zfm::placedExtents(half, kFile);
    QVERIFY(rest && !rest->empty());
    std::uint64_t held = 0;
    for (const zfm::Extent &e : *rest) {
        // With the first 4 MiB freed, no extent may start below that, and the lengths must add up
        // to the other 4 MiB, in however many extents they lie.
        QVERIFY(e.offset >= kHalf);
        held += e.length;
    }
    QCOMPARE(held, kHalf);
    ::close(whole);
    ::close(half);

    TmpfsMount memory(16 << 20);
    ZFM_REQUIRE_MOUNT(memory);
    const int inMemory = reserved(memory.path() + "/a.junk");
    QVERIFY(inMemory >= 0);
    QVERIFY(!zfm::placedExtents(inMemory, kFile));
    ::close(inMemory);
}

#include "tst_storage.moc"
