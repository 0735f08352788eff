// SPDX-License-Identifier: GPL-3.0-or-later
// The speed test: latencies told within a bucket, places that cover a file
// once, the timed reads and writes through both engines (the ring with its
// buffers registered and without), Stop within a test, the class marks
// judged on known figures, and the job on a drive of its own.
#include "jobs/recordfields.h"
#include "jobs/report.h"
#include "jobs/speed.h"
#include "storage/formats.h"
#include "storage/storageerror.h"
#include "storage/timedio.h"
#include "tests/support/testfs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zfm;
using zfm::test::FakeFlash;
using zfm::test::FakeFlashSetup;
using zfm::test::TmpfsMount;

// Row values travel through QVariant, so the enum is declared to Qt's metatype system ahead of
// addColumn<IoEngine> and QFETCH, which carry it from the data slots to the tests.
Q_DECLARE_METATYPE(IoEngine)

namespace {

// The events of a job, as they came.
struct EventLog : JobView {
    std::vector<JobEvent> events;
    void post(const JobEvent &e) override { events.push_back(e); }
    template <class E>
    std::vector<E> all() const
    {
        // get_if gives null for an event of another alternative, so this picks out one kind and
        // keeps its order. The result is a copy, which a caller may hold while further events are
        // posted.
        std::vector<E> out;
        for (const JobEvent &e : events)
            if (const E *x = std::get_if<E>(&e))
                out.push_back(*x);
        return out;
    }
};

// A file of `bytes` in `dir`, open for reading and writing.
int testFile(const QString &dir, std::uint64_t bytes)
{
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/t.junk"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so the file is full size at once and its
    // unwritten parts read as zeros. When it fails the descriptor is closed here, and the caller
    // has just the -1 to check.
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a ring of this process may lock a buffer in memory to register
// it; no, where the process may lock none (or has no ring at all).
bool ringMayLockBuffers()
{
    io_uring_params params{};
    const auto ring = static_cast<int>(::syscall(__NR_io_uring_setup, 1, &params));
    if (ring < 0)
        return false;
    std::vector<char> buf(4096);
    iovec one{buf.data(), buf.size()};
    const long r = ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_BUFFERS, &one, 1);
    ::close(ring);
    return r == 0;
}

// While it lives, this process may lock no memory, as a user whose limit is
// spent: the limit at 0, and CAP_IPC_LOCK, which would lift it for root,
// out of the calling thread's effective set (threads started meanwhile take
// that on). A ring set up there cannot register its buffers.
class NoLockedMemory {
public:
    NoLockedMemory()
    {
        if (::getrlimit(RLIMIT_MEMLOCK, &m_limit) != 0 || ::syscall(SYS_capget, &m_header, m_caps) != 0)
            return;
        __user_cap_data_struct fewer[2] = {m_caps[0], m_caps[1]};
        fewer[CAP_IPC_LOCK / 32].effective &= ~(1U << (CAP_IPC_LOCK % 32));
        const rlimit none{0, m_limit.rlim_max};
        m_dropped = ::syscall(SYS_capset, &m_header, fewer) == 0;
        m_ok = m_dropped && ::setrlimit(RLIMIT_MEMLOCK, &none) == 0;
    }
    ~NoLockedMemory()
    {
        ::setrlimit(RLIMIT_MEMLOCK, &m_limit);
        if (m_dropped)
            ::syscall(SYS_capset, &m_header, m_caps);
    }
    NoLockedMemory(const NoLockedMemory &) = delete;
    NoLockedMemory &operator=(const NoLockedMemory &) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_limit{};
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_caps[2]{};
    bool m_dropped = false, m_ok = false;
};

SpeedTestRecord randomTest(const QString &kind, double iops, std::uint64_t block = 4096)
{
    // With ms fixed at 1000 the operations done equal the rate: iops 2000 gives 2000 ops and
    // 8,192,000 bytes. A fraction of iops is cut off by the cast. The test name stays RND4K
    // whatever the block, so a record made with 8192 can be told apart by its block, not by its
    // name.
    SpeedTestRecord r;
    r.test = QStringLiteral("RND4K Q1T1");
    r.kind = kind;
    r.random = true;
    r.block = block;
    r.ms = 1000;
    r.ops = static_cast<std::uint64_t>(iops);
    r.bytes = r.ops * block;
    return r;
}

}   // namespace

class TstSpeed : public QObject {
    Q_OBJECT
private slots:
    void latencyPercentiles_data();
    void latencyPercentiles();
    void placesCoverTheFileOnce_data();
    void placesCoverTheFileOnce();
    void completionPace_data();
    void completionPace();
    void timedIo_data();
    void timedIo();
    void stopWithinATest_data();
    void stopWithinATest();
    void failedOperationIsTold();
    void slowestStretch_data();
    void slowestStretch();
    void marks_data();
    void marks();
    void speedJob();
    void speedJobRefuses();
    void flushThatFails_data();
    void flushThatFails();
    void modelledCards_data();
    void modelledCards();
    void reportRow();
};

void TstSpeed::latencyPercentiles_data()
{
    // Samples in ns, and the true p50, p99, p99.9 of them.
    QTest::addColumn<QList<quint64>>("samples");
    QTest::addColumn<QList<quint64>>("expected");
    // The expected figures are samples picked by rank. Of the 1000 uniform ones p50 is the 500th,
    // 500 µs, and p99.9 the 999th. Of the clusters 990 of 1000 are fast, so p99 is the 990th, the
    // last fast one, while p99.9, the 999th, falls in the slow ten.
    QList<quint64> uniform, clusters, small;
    for (quint64 us = 1; us <= 1000; ++us)
        uniform << us * 1000;
    for (int i = 0; i < 990; ++i)
        clusters << 100'000;
    for (int i = 0; i < 10; ++i)
        clusters << 10'000'000;
    for (quint64 ns = 0; ns < 32; ++ns)
        small << ns;
    QTest::newRow("none") << QList<quint64>{} << QList<quint64>{0, 0, 0};
    // The ten samples are alike, so the lower bound (the value) and the upper one (the longest
    // sample) meet: the histogram must tell exactly 123'456, whatever the width of its bucket.
    QTest::newRow("one value") << QList<quint64>(10, 123'456) << QList<quint64>{123'456, 123'456, 123'456};
    QTest::newRow("1 to 1000 µs") << uniform << QList<quint64>{500'000, 990'000, 999'000};
    QTest::newRow("a slow tail of 1 %") << clusters << QList<quint64>{100'000, 100'000, 10'000'000};
    QTest::newRow("below 32 ns, exact") << small << QList<quint64>{15, 31, 31};
}

void TstSpeed::latencyPercentiles()
{
    QFETCH(QList<quint64>, samples);
    QFETCH(QList<quint64>, expected);
    // Samples at odd indices go to first, those at even ones to second. Merged, the halves must
    // give the same percentiles and longest value as one histogram fed with everything, so
    // histograms may be kept apart and joined at the end.
    LatencyHistogram whole, first, second;
    for (qsizetype i = 0; i < samples.size(); ++i) {
        whole.add(samples[i]);
        (i % 2 ? first : second).add(samples[i]);
    }
    first.merge(second);
    const double qs[] = {0.5, 0.99, 0.999};
    for (int k = 0; k < 3; ++k) {
        const std::uint64_t told = whole.percentile(qs[k]), want = expected[k];
        // At the value or above it, by less than a sixteenth, never above the longest.
        QVERIFY2(told >= want && double(told) <= double(want) * (1 + 1.0 / 16),
                 qPrintable(QStringLiteral("p%1: %2 for %3").arg(qs[k] * 100).arg(told).arg(want)));
        QVERIFY(told <= whole.max());
        QCOMPARE(first.percentile(qs[k]), told);
    }
    QCOMPARE(whole.count(), std::uint64_t(samples.size()));
    QCOMPARE(first.max(), whole.max());
}

void TstSpeed::placesCoverTheFileOnce_data()
{
    QTest::addColumn<quint64>("blocks");
    QTest::addColumn<bool>("random");
    QTest::newRow("one block") << quint64(1) << true;
    QTest::newRow("two blocks") << quint64(2) << true;
    QTest::newRow("in order") << quint64(1000) << false;
    QTest::newRow("1000 blocks") << quint64(1000) << true;
    QTest::newRow("a power of two (1 GiB of 4 KiB)") << quint64(262144) << true;
    QTest::newRow("a prime") << quint64(7919) << true;
}

void TstSpeed::placesCoverTheFileOnce()
{
    QFETCH(quint64, blocks);
    QFETCH(bool, random);
    const BlockPlaces places(blocks, random);
    // Each of `blocks` steps gives a place below `blocks`, and none comes twice; by count, then,
    // every block has come up once.
    std::vector<bool> seen(blocks);
    std::uint64_t near = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t p = places(i);
        QVERIFY(p < blocks);
        QVERIFY2(!seen[p], qPrintable(QStringLiteral("block %1 twice").arg(p)));
        seen[p] = true;
        if (i > 0) {
            const std::uint64_t before = places(i - 1);
            // The smaller is taken from the larger because the numbers are unsigned and a step
            // backwards would wrap. For 1000 blocks a step counts as near when it is under 125.
            near += (p > before ? p - before : before - p) < blocks / 8 ? 1 : 0;
        }
    }
    // Places drawn independently would fall within an eighth of the file of the one before about
    // 23 times in 100. Under 1 in 100 therefore asks for a sequence that leaps far at nearly every
    // step. The rows of one and two blocks stay out: blocks / 100 is 0 there, which no count is
    // below.
    if (random && blocks >= 1000)
        QVERIFY2(near < blocks / 100, "neighbours in time lie near each other on the drive");
    if (!random)
        QCOMPARE(places(5), std::uint64_t(5));
    QCOMPARE(places(blocks + 3), places(3));   // and again, once every block has had its turn
}

void TstSpeed::completionPace_data()
{
    QTest::addColumn<quint64>("spacingNs");   // between completions
    QTest::addColumn<quint64>("batch");   // completions seen at once
    QTest::addColumn<bool>("asks");   // asked again rather than asleep, once a window is seen
    QTest::newRow("every microsecond, one at a time") << quint64(1000) << quint64(1) << true;
    QTest::newRow("every 2 us, 32 at once") << quint64(2000) << quint64(32) << true;
    QTest::newRow("just under the bound") << quint64(7999) << quint64(4) << true;
    QTest::newRow("at the bound") << quint64(8000) << quint64(1) << false;
    QTest::newRow("every 50 us (a queue of one)") << quint64(50000) << quint64(1) << false;
    QTest::newRow("every 2 ms (a card)") << quint64(2'000'000) << quint64(8) << false;
}

void TstSpeed::completionPace()
{
    QFETCH(quint64, spacingNs);
    QFETCH(quint64, batch);
    QFETCH(bool, asks);
    std::uint64_t now = 1'000'000;
    CompletionPace pace(now);
    QVERIFY2(!pace.askAgain(now), "asleep until the drive is seen to be quick");
    for (std::uint64_t seen = 0; seen < CompletionPace::kWindow; seen += batch) {
        now += spacingNs * batch;
        pace.completed(batch, now);
        if (seen + batch < CompletionPace::kWindow)
            QVERIFY2(!pace.askAgain(now), "asleep before a whole window is seen");
    }
    QCOMPARE(pace.askAgain(now), asks);
    if (!asks)
        return;
    // Asked again for a while, then asleep: a drive that stalls keeps no core busy.
    QVERIFY(pace.askAgain(now + CompletionPace::kAskNs - 1));
    QVERIFY(!pace.askAgain(now + CompletionPace::kAskNs));
    QVERIFY(!pace.askAgain(now + 10 * CompletionPace::kAskNs));
    // A completion while asleep: asked again from there on.
    now += 10 * CompletionPace::kAskNs;
    pace.completed(1, now);
    QVERIFY(pace.askAgain(now));
    // Completions that slow down put it to sleep at the next window.
    for (std::uint64_t seen = 1; seen < CompletionPace::kWindow; ++seen)
        pace.completed(1, now += 100'000);
    QVERIFY(!pace.askAgain(now));
}

void TstSpeed::timedIo_data()
{
    QTest::addColumn<IoEngine>("engine");
    QTest::addColumn<bool>("random");
    QTest::addColumn<int>("readPercent");
    QTest::addColumn<unsigned>("depth");
    QTest::addColumn<quint64>("reads");
    QTest::addColumn<quint64>("writes");
    QTest::addColumn<bool>("noLockedMemory");   // the ring's buffers not registered
    // 64 operations of 64 KiB: 4 MiB.
    QTest::newRow("io_uring, in order, reads at depth 8")
        << IoEngine::IoUring << false << 100 << 8U << quint64(64) << quint64(0) << false;
    QTest::newRow("io_uring, random writes at depth 32")
        << IoEngine::IoUring << true << 0 << 32U << quint64(0) << quint64(64) << false;
    QTest::newRow("io_uring, the 70/30 mix")
        << IoEngine::IoUring << true << 70 << 1U << quint64(45) << quint64(19) << false;
    QTest::newRow("io_uring, no locked memory, random writes at depth 32")
        << IoEngine::IoUring << true << 0 << 32U << quint64(0) << quint64(64) << true;
    QTest::newRow("io_uring, no locked memory, the 70/30 mix at depth 4")
        << IoEngine::IoUring << true << 70 << 4U << quint64(45) << quint64(19) << true;
    QTest::newRow("threads, random reads at depth 4")
        << IoEngine::Threads << true << 100 << 4U << quint64(64) << quint64(0) << false;
    QTest::newRow("threads, the 70/30 mix")
        << IoEngine::Threads << true << 70 << 2U << quint64(45) << quint64(19) << false;
}

void TstSpeed::timedIo()
{
    QFETCH(IoEngine, engine);
    QFETCH(bool, random);
    QFETCH(int, readPercent);
    QFETCH(unsigned, depth);
    QFETCH(quint64, reads);
    QFETCH(quint64, writes);
    QFETCH(bool, noLockedMemory);
    QTemporaryDir dir;
    const int fd = testFile(dir.path(), 16 << 20);
    QVERIFY(fd >= 0);
    IoPlan plan;
    plan.random = random;
    plan.readPercent = readPercent;
    plan.block = 64 << 10;
    plan.depth = depth;
    plan.bytes = 4 << 20;
    std::optional<NoLockedMemory> noLock;
    if (noLockedMemory) {
        noLock.emplace();
        const char *why = !noLock->ok() ? "this process may not give up locking memory"
            : ringMayLockBuffers()      ? "this system lets a ring lock its buffers even with no locked memory allowed"
                                        : nullptr;
        if (why) {
            ::close(fd);
            QSKIP(why);
        }
    }
    const IoResult r = runTimedIo(fd, 16 << 20, plan, engine, [] { return false; });
    noLock.reset();
    // Each write lands whole where it was meant: every block once, random
    // bytes through its whole length; the file's other blocks untouched.
    if (readPercent == 0) {
        std::uint64_t written = 0;
        std::vector<std::uint8_t> block(plan.block);
        for (std::uint64_t at = 0; at < (16 << 20); at += plan.block) {
            QCOMPARE(::pread(fd, block.data(), block.size(), static_cast<off_t>(at)),
                     static_cast<ssize_t>(block.size()));
            const auto zeros = static_cast<std::size_t>(std::count(block.begin(), block.end(), 0));
            QVERIFY2(zeros == block.size() || zeros < block.size() / 64, "a block written only in part");
            written += zeros < block.size() ? 1 : 0;
        }
        QCOMPARE(written, writes);
    }
    ::close(fd);
    QCOMPARE(r.error, 0);
    QCOMPARE(r.reads, reads);
    QCOMPARE(r.writes, writes);
    QCOMPARE(r.bytes, std::uint64_t(4) << 20);
    QCOMPARE(r.latency.count(), reads + writes);
    QVERIFY(r.seconds > 0);
    QVERIFY(r.latency.percentile(0.5) <= r.latency.percentile(0.99));
    QVERIFY(r.latency.percentile(0.999) <= r.latency.max());
    // io_uring where asked, unless this system refuses it: then the threads, and why.
    QVERIFY(r.engine == engine || (r.engine == IoEngine::Threads && !r.engineNote.isEmpty()));
}

void TstSpeed::stopWithinATest_data()
{
    QTest::addColumn<IoEngine>("engine");
    QTest::newRow("io_uring") << IoEngine::IoUring;
    QTest::newRow("threads") << IoEngine::Threads;
}

void TstSpeed::stopWithinATest()
{
    QFETCH(IoEngine, engine);
    QTemporaryDir dir;
    const int fd = testFile(dir.path(), 8 << 20);
    QVERIFY(fd >= 0);
    IoPlan plan;
    plan.random = true;
    plan.block = 4096;
    plan.depth = 16;
    // No byte count is set here, just a time far longer than the test may take, so a run that ends
    // soon has ended by the stop and not by its plan.
    plan.seconds = 600;
    std::atomic<bool> stop = false;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    QElapsedTimer clock;
    clock.start();
    const IoResult r = runTimedIo(fd, 8 << 20, plan, engine, [&] { return stop.load(); });
    // Joined before the first check: a failed QVERIFY returns from the function, and destroying a
    // thread that is still joinable ends the whole program. The thread also holds stop by
    // reference.
    stopper.join();
    ::close(fd);
    QVERIFY(r.stopped);
    QVERIFY(r.reads > 0);
    QVERIFY2(clock.elapsed() < 60'000, "a test of ten minutes ends at the stop");   // a generous bound
}

void TstSpeed::failedOperationIsTold()
{
    // A descriptor that cannot write: the first failure, and where.
    QTemporaryDir dir;
    int fd = testFile(dir.path(), 1 << 20);
    QVERIFY(fd >= 0);
    ::close(fd);
    // testFile opens for reading and writing, so it serves to make the file at its full size; the
    // same file is then opened again read-only, and a write to it must fail with EBADF.
    fd = ::open(QFile::encodeName(dir.path() + QStringLiteral("/t.junk")).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    IoPlan plan;
    plan.readPercent = 0;
    plan.block = 4096;
    plan.bytes = 1 << 20;
    for (const IoEngine engine : {IoEngine::IoUring, IoEngine::Threads}) {
        const IoResult r = runTimedIo(fd, 1 << 20, plan, engine, [] { return false; });
        QCOMPARE(r.error, EBADF);
        QCOMPARE(r.writes, std::uint64_t(0));
    }
    ::close(fd);
}

void TstSpeed::slowestStretch_data()
{
    // Steps of 8 MiB, each with the ms it took.
    QTest::addColumn<QList<double>>("stepMs");
    QTest::addColumn<double>("mbPerSecond");
    // Bytes over milliseconds over 1000 gives millions of bytes a second: 8,388,608 / 10 / 1000 is
    // about 839 MB/s.
    const double step = 8 << 20;
    QTest::newRow("even") << QList<double>(16, 10.0) << step / 10 / 1000;
    // A cache of 128 MiB, then a twentieth of the speed: the slowest 64 MiB
    // lie past it.
    QList<double> cached(16, 5.0);
    cached << QList<double>(16, 100.0);
    // Eight steps of 8 MiB make the 64 MiB; past the cache they take 8 x 100 = 800 ms, about 84
    // MB/s, against some 1678 within it.
    QTest::newRow("a cache runs out") << cached << step * 8 / 800 / 1000;
    QTest::newRow("smaller than 64 MiB: the whole file") << QList<double>{5, 15} << step * 2 / 20 / 1000;
}

void TstSpeed::slowestStretch()
{
    QFETCH(QList<double>, stepMs);
    QFETCH(double, mbPerSecond);
    std::vector<std::pair<std::uint64_t, double>> steps;
    // Each pair holds the step's own bytes but the time since the start, so the times are summed
    // on the way: steps of 5 and 15 ms become 5 and 20.
    double at = 0;
    for (const double ms : stepMs)
        steps.emplace_back(std::uint64_t(8) << 20, at += ms);
    QCOMPARE(slowestStretchMBps(steps, std::uint64_t(64) << 20), mbPerSecond);
}

void TstSpeed::marks_data()
{
    QTest::addColumn<QString>("mark");
    QTest::addColumn<double>("sustained");
    QTest::addColumn<double>("randomReads");   // 0: no random read test ran
    QTest::addColumn<double>("randomWrites");
    QTest::addColumn<bool>("met");
    // A card that meets A1 and misses A2.
    QTest::newRow("A1 met") << "A1" << 12.0 << 2000.0 << 800.0 << true;
    // The name is given in lower case here, so classMarkNamed must take either. A2 asks for 4000
    // random reads and 2000 random writes a second: 2500 writes would do, 2000 reads do not.
    QTest::newRow("A2 missed on its reads") << "a2" << 12.0 << 2000.0 << 2500.0 << false;
    QTest::newRow("A2 missed on its writes") << "A2" << 12.0 << 4500.0 << 800.0 << false;
    // A card whose cache takes bursts at 90 MB/s, and then 18: its slowest
    // stretch is what V30 is judged on.
    QTest::newRow("V30 met only in bursts") << "V30" << 18.0 << 0.0 << 0.0 << false;
    QTest::newRow("V10 met") << "V10" << 18.0 << 0.0 << 0.0 << true;
    // A figure equal to the bar meets it: Class 10 asks for 10 MB/s and the card keeps up just 10.
    QTest::newRow("C10 met at its bar") << "C10" << 10.0 << 0.0 << 0.0 << true;
    QTest::newRow("A1 with no random test") << "A1" << 50.0 << 0.0 << 0.0 << false;
}

void TstSpeed::marks()
{
    QFETCH(QString, mark);
    QFETCH(double, sustained);
    QFETCH(double, randomReads);
    QFETCH(double, randomWrites);
    QFETCH(bool, met);
    const std::optional<ClassMark> m = classMarkNamed(mark);
    QVERIFY(m);
    std::vector<SpeedTestRecord> tests;
    SpeedTestRecord burst;   // a fast sequential write test, which marks are not judged on
    burst.kind = QStringLiteral("write");
    burst.block = 1 << 20;
    burst.ms = 1000;
    // 90,000,000 bytes in 1000 ms are 90 MB/s, enough for V30 if it counted. The V30 row, with 18
    // sustained, would then be judged as met.
    burst.bytes = 90'000'000;
    tests.push_back(burst);
    if (randomReads > 0) {
        tests.push_back(randomTest(QStringLiteral("read"), randomReads / 2));   // Q1: the slower
        tests.push_back(randomTest(QStringLiteral("read"), randomReads));   // Q32: the best counts
        tests.push_back(randomTest(QStringLiteral("write"), randomWrites));
        tests.push_back(randomTest(QStringLiteral("mix"), 1e6));   // a mix is no figure of a mark
        tests.push_back(randomTest(QStringLiteral("read"), 1e6, 8192));   // nor a block of 8 KiB
    }
    const MarkVerdict v = judgeMark(*m, sustained, tests);
    QCOMPARE(v.met(), met);
    QCOMPARE(v.sequentialWrite, sustained);
    // A missing figure becomes -1, so a verdict without random reads fails here. In the A1 row the
    // read records of 4 KiB hold 1000 and 2000 operations; the verdict must carry 2000.
    if (randomReads > 0)
        QCOMPARE(v.randomReads.value_or(-1), randomReads);
    QVERIFY(!classMarkNamed(QStringLiteral("V45")));
}

void TstSpeed::speedJob()
{
    TmpfsMount m(96 << 20);
    ZFM_REQUIRE_MOUNT(m);
    for (const bool keep : {false, true}) {
        EventLog log;
        SpeedOptions o;
        o.folder = m.path();
        o.size = 24 << 20;
        o.seconds = 0.1;
        o.groups = {SpeedGroup::SeqQ1, SpeedGroup::Mix};
        o.claims = {*classMarkNamed(QStringLiteral("C10"))};
        o.keepFile = keep;
        const SpeedRecord rec = SpeedTester(log).run(o);
        QCOMPARE(speedStatusName(rec.status), QStringLiteral("done"));
        QCOMPARE(rec.fileBytes, std::uint64_t(24) << 20);
        const auto tests = log.all<ev::SpeedTestDone>();
        QCOMPARE(tests.size(), std::size_t(3));   // SEQ1M read and write, the mix
        QCOMPARE(tests[0].record.test, QStringLiteral("SEQ1M Q1T1"));
        QCOMPARE(tests[2].record.kind, QStringLiteral("mix"));
        QCOMPARE(tests[2].record.readPercent, 70);
        QVERIFY(tests[0].record.ops > 0);
        QCOMPARE(log.all<ev::SpeedFileWritten>().size(), std::size_t(1));
        QCOMPARE(log.all<ev::SpeedDone>().size(), std::size_t(1));
        QCOMPARE(rec.marks.size(), std::size_t(1));
        QVERIFY(rec.sustainedMBps > 0);
        QCOMPARE(QDir(m.path()).entryList(QDir::Files), keep ? QStringList{speedLeaf()} : QStringList{});
    }
    // A stop before it begins: nothing is written, nothing stays.
    EventLog log;
    SpeedOptions o;
    o.folder = m.path();
    o.size = 24 << 20;
    StopToken stop;
    stop.request();
    QCOMPARE(speedStatusName(SpeedTester(log).run(o, stop).status), QStringLiteral("stopped"));
    QVERIFY(log.all<ev::SpeedTestDone>().empty());
    // The last pass above kept its file in this folder, so an empty listing means that the stopped
    // run has cleared that one away as well as leaving none of its own.
    QCOMPARE(QDir(m.path()).entryList(QDir::Files), QStringList{});
}

void TstSpeed::speedJobRefuses()
{
    // 24 MiB alone would fit in these 32 MiB; the last case is refused because a margin must stay
    // free beside the file.
    TmpfsMount m(32 << 20);
    ZFM_REQUIRE_MOUNT(m);
    struct Case {
        std::uint64_t size;
        std::optional<std::size_t> block;
        int error;
    };
    // Too small a file, a block not of whole 4 KiB, more than the drive has
    // free beside a margin.
    for (const Case &c : {Case{8 << 20, {}, 0}, Case{16 << 20, 6000, 0}, Case{24 << 20, {}, ENOSPC}}) {
        EventLog log;
        SpeedOptions o;
        o.folder = m.path();
        o.size = c.size;
        o.block = c.block;
        QCOMPARE(speedStatusName(SpeedTester(log).run(o).status), QStringLiteral("refused"));
        const auto failures = log.all<ev::Failure>();
        QCOMPARE(failures.size(), std::size_t(1));
        QCOMPARE(failures[0].error, c.error);
        QCOMPARE(QDir(m.path()).entryList(QDir::Files), QStringList{});
    }
}

void TstSpeed::flushThatFails_data()
{
    // A drive whose flushes fail after the first few: writes it took, never
    // on it. The run fails where that is found, and no test after it counts.
    QTest::addColumn<bool>("direct");
    QTest::addColumn<quint64>("goodFlushes");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("done");
    QTest::newRow("the test file's") << true << quint64(0) << "Cannot write the test file" << QStringList{};
    // Through the cache: flushed after the file, before the read test (to
    // drop what the cache holds), after the write test.
    QTest::newRow("the write test's, through the cache")
        << false << quint64(2) << "The RND4K Q1T1 write test's writes to " << QStringList{"read"};
}

void TstSpeed::flushThatFails()
{
    QFETCH(bool, direct);
    QFETCH(quint64, goodFlushes);
    QFETCH(QString, failure);
    QFETCH(QStringList, done);
    FakeFlashSetup setup;
    setup.claim = setup.keep = 64 << 20;
    setup.noDirect = !direct;
    setup.flushesBeforeEio = goodFlushes;
    FakeFlash card(setup);
    if (!card.ok())
        QSKIP(qPrintable(card.why()));
    EventLog log;
    SpeedOptions o;
    o.folder = card.path();
    o.size = 16 << 20;
    o.seconds = 0.2;
    o.groups = {SpeedGroup::RndQ1};
    const SpeedRecord rec = SpeedTester(log).run(o);
    QCOMPARE(speedStatusName(rec.status), QStringLiteral("failed"));
    const auto failures = log.all<ev::Failure>();
    QCOMPARE(failures.size(), std::size_t(1));
    QVERIFY2(failures[0].text.startsWith(failure) && failures[0].text.endsWith(systemReason(EIO)),
             qPrintable(failures[0].text));
    QCOMPARE(failures[0].error, EIO);
    QStringList kinds;
    for (const ev::SpeedTestDone &t : log.all<ev::SpeedTestDone>())
        kinds << t.record.kind;
    QCOMPARE(kinds, done);
    QCOMPARE(QDir(card.path()).entryList(QDir::Files), QStringList{});
}

void TstSpeed::modelledCards_data()
{
    // A card modelled on FUSE: its write rate past a cache, its access time,
    // and whether it takes direct I/O; the test file, the tests run, and the
    // marks it claims with the verdict each should get.
    QTest::addColumn<quint64>("writeRate");
    // Bytes taken at full speed before writeRate applies. In the row with bursts the second 64 MiB
    // of the file take 4 s at 16 MiB/s, about 16.8 MB/s: over V10's bar of 10 and under V30's of
    // 30, though the average over the whole file is higher.
    QTest::addColumn<quint64>("burst");
    QTest::addColumn<quint64>("latencyUs");
    QTest::addColumn<bool>("direct");
    QTest::addColumn<quint64>("fileBytes");
    QTest::addColumn<QString>("tests");
    QTest::addColumn<QStringList>("met");
    QTest::addColumn<QStringList>("missed");
    constexpr quint64 MiB = 1 << 20;
    // The bars lie well away from the card's figures, which a loaded machine
    // (and a sanitizer build) brings down.
    QTest::newRow("40 MiB/s: V10 met, V60 missed") << 40 * MiB << quint64(0) << quint64(0) << true << 32 * MiB
                                                   << "seq-q1" << QStringList{"V10", "C10"} << QStringList{"V60"};
    // 64 MiB at full speed, then 16 MiB/s: 30 MB/s on average over the
    // file, but not kept up.
    QTest::newRow("fast only in bursts: V30 missed on its slowest 64 MiB")
        << 16 * MiB << 64 * MiB << quint64(0) << true << 128 * MiB << "seq-q1" << QStringList{"V10"}
        << QStringList{"V30"};
    // With one operation at a time, 2 ms each allow at most 500 reads a second, well under the
    // 1500 that A1 asks for. The write rate of 0 sets no limit, which is why C10 can be met.
    QTest::newRow("an access time of 2 ms: A1 missed on its random 4K")
        << quint64(0) << quint64(0) << quint64(2000) << true << 16 * MiB << "rnd-q1" << QStringList{"C10"}
        << QStringList{"A1"};
    QTest::newRow("no direct I/O: through the cache, said so")
        << 40 * MiB << quint64(0) << quint64(0) << false << 32 * MiB << "seq-q1,rnd-q1" << QStringList{"V10"}
        << QStringList{"V60"};
}

void TstSpeed::modelledCards()
{
    QFETCH(quint64, writeRate);
    QFETCH(quint64, burst);
    QFETCH(quint64, latencyUs);
    QFETCH(bool, direct);
    QFETCH(quint64, fileBytes);
    QFETCH(QString, tests);
    QFETCH(QStringList, met);
    QFETCH(QStringList, missed);
    FakeFlashSetup setup;
    setup.claim = setup.keep = fileBytes + (64 << 20);
    setup.writeRate = writeRate;
    setup.burst = burst;
    setup.latencyUs = latencyUs;
    setup.noDirect = !direct;
    FakeFlash card(setup);
    if (!card.ok())
        QSKIP(qPrintable(card.why()));
    EventLog log;
    SpeedOptions o;
    o.folder = card.path();
    o.size = fileBytes;
    o.seconds = 0.3;
    for (const QString &t : tests.split(u','))
        o.groups.push_back(*speedGroupNamed(t));
    for (const QString &mark : met + missed)
        o.claims.push_back(*classMarkNamed(mark));
    const SpeedRecord rec = SpeedTester(log).run(o);
    QCOMPARE(speedStatusName(rec.status), QStringLiteral("done"));
    // A card that refuses direct I/O is still tested, through the cache, and that has to show in
    // the run's record and in each test's.
    QCOMPARE(rec.io, direct ? WriteIo::Direct : WriteIo::Buffered);
    for (const ev::SpeedTestDone &t : log.all<ev::SpeedTestDone>())
        QCOMPARE(t.record.io, rec.io);
    for (const MarkVerdict &v : rec.marks)
        QVERIFY2(v.met() == met.contains(v.mark.mark),
                 qPrintable(QStringLiteral("%1: sustained %2 MB/s, random reads %3 a second")
                                .arg(v.mark.mark)
                                .arg(v.sequentialWrite)
                                .arg(v.randomReads.value_or(-1))));
    // Each row has at least one mark that is missed, and one miss is enough for the run as a whole
    // to fall short.
    QVERIFY(!rec.marksMet());
    QCOMPARE(QDir(card.path()).entryList(QDir::Files), QStringList{});
}

void TstSpeed::reportRow()
{
    // A speed run's records, as zfm writes them, make one row of the report:
    // the file written and its rate, the sequential reads, the marks.
    RunRecord run;
    run.job = Job::Speed;
    run.folder = QStringLiteral("/mnt/card");
    run.host = QStringLiteral("bench");
    SpeedTestRecord seq;
    seq.test = QStringLiteral("SEQ1M Q8T1");
    seq.kind = QStringLiteral("read");
    // 100 MiB in 1000 ms. The report row tells rates in MiB/s, so the median read below is 100,
    // where MB/s would give 104.9; likewise 64 MiB written in 2000 ms are 32.
    seq.bytes = 100 << 20;
    seq.ms = 1000;
    SpeedTestRecord rnd = randomTest(QStringLiteral("read"), 1e6);   // not a sequential rate
    SpeedRecord done;
    done.status = SpeedRecord::Status::Done;
    done.fileBytes = 64 << 20;
    done.writeMs = 2000;
    done.marks.push_back(MarkVerdict{*classMarkNamed(QStringLiteral("V30")), 40, {}, {}});
    done.marks.push_back(MarkVerdict{*classMarkNamed(QStringLiteral("A1")), 40, 900, 900});
    const QString text = QStringList{jsonLine(run), jsonLine(seq), jsonLine(rnd), jsonLine(done)}.join(u'\n');
    std::vector<ReportRow> rows;
    QString why;
    QVERIFY2(readReport(text, QStringLiteral("-"), rows, &why), qPrintable(why));
    QCOMPARE(rows.size(), std::size_t(1));
    const ReportRow &r = rows[0];
    QCOMPARE(r.job, QStringLiteral("speed"));
    QCOMPARE(r.status, QStringLiteral("done"));
    QCOMPARE(r.written, std::uint64_t(64) << 20);
    QCOMPARE(r.verdict, QStringLiteral("V30 met; A1 missed"));
    QVERIFY(r.write && std::abs(r.write->median - 32) < 0.01);
    QVERIFY(r.read && std::abs(r.read->median - 100) < 0.01);
}

QTEST_GUILESS_MAIN(TstSpeed)
#include "tst_speed.moc"
