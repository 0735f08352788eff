// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/speed.h"

#include "jobs/junkfiles.h"
#include "jobs/recordtext.h"
#include "storage/clock.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/rawio.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace zfm {

namespace {

// The test file is written in steps of 8 MiB, and its sustained rate is judged over 64 MiB, which
// is eight such steps. The buffers and block sizes keep to 4096 bytes because the file is opened
// with O_DIRECT where that works, and direct I/O wants aligned memory, offsets and lengths.
constexpr std::uint64_t kMebibyte = std::uint64_t(1) << 20;
constexpr std::size_t kWriteStep = std::size_t(8) << 20;
constexpr std::uint64_t kSustainedWindow = std::uint64_t(64) << 20;
constexpr std::size_t kPageAlign = 4096;

// Owns one file descriptor and closes it on leaving scope; -1 stands for none. Copying is deleted,
// since two owners would close the same number twice, and by then it could belong to another file.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

QString blockText(std::size_t block)
{
    // Whole MiB are shown as M and the rest as K: 1048576 gives "1M", 4096 gives "4K", and 1572864
    // gives "1536K" rather than a fraction.
    return block % kMebibyte == 0 ? QStringLiteral("%1M").arg(block / kMebibyte)
                                  : QStringLiteral("%1K").arg(block / 1024);
}

// Whether the page cache may answer the next reads: written pages pushed to
// the drive, then dropped.
void dropCache(int fd)
{
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

}   // namespace

QString speedGroupName(SpeedGroup g)
{
    switch (g) {
    case SpeedGroup::SeqQ8:
        return QStringLiteral("seq-q8");
    case SpeedGroup::SeqQ1:
        return QStringLiteral("seq-q1");
    case SpeedGroup::RndQ32:
        return QStringLiteral("rnd-q32");
    case SpeedGroup::RndQ1:
        return QStringLiteral("rnd-q1");
    case SpeedGroup::Mix:
        return QStringLiteral("mix");
    }
    return {};
}

std::optional<SpeedGroup> speedGroupNamed(const QString &name)
{
    // The match goes through speedGroupName, so the two directions cannot drift apart. The input
    // is trimmed and lowercased first: " SEQ-Q8 " finds SeqQ8, while an empty name finds none.
    for (const SpeedGroup g : kSpeedGroups)
        if (speedGroupName(g) == name.trimmed().toLower())
            return g;
    return std::nullopt;
}

std::vector<SpeedTestPlan> speedTestsOf(const SpeedOptions &options)
{
    // The caller's order is kept and a group listed twice is tested twice; an empty list stands
    // for the whole profile.
    std::vector<SpeedGroup> groups = options.groups;
    if (groups.empty())
        groups.assign(kSpeedGroups.begin(), kSpeedGroups.end());
    std::vector<SpeedTestPlan> tests;
    for (const SpeedGroup g : groups) {
        IoPlan p;
        p.random = g == SpeedGroup::RndQ32 || g == SpeedGroup::RndQ1 || g == SpeedGroup::Mix;
        p.block = p.random ? 4096 : kMebibyte;
        p.depth = g == SpeedGroup::SeqQ8 ? 8 : g == SpeedGroup::RndQ32 ? 32 : 1;
        // The overrides come after the group's defaults and before the name is built, so the name
        // tells what really runs: rnd-q32 with a depth of 4 is called "RND4K Q4T1".
        p.block = options.block.value_or(p.block);
        p.depth = options.depth.value_or(p.depth);
        p.threads = options.threads.value_or(p.threads);
        p.seconds = options.seconds;
        p.bytes = options.bytes;
        const QString name = QStringLiteral("%1%2 Q%3T%4")
                                 .arg(p.random ? QStringLiteral("RND") : QStringLiteral("SEQ"), blockText(p.block))
                                 .arg(p.depth)
                                 .arg(p.threads);
        // A mix is a single test of 70 % reads. The other groups push the same plan twice, with
        // the read share changed from 100 to 0, so the read test runs before the write test.
        if (g == SpeedGroup::Mix) {
            p.readPercent = 70;
            tests.push_back({name, QStringLiteral("mix"), p});
            continue;
        }
        p.readPercent = 100;
        tests.push_back({name, QStringLiteral("read"), p});
        p.readPercent = 0;
        tests.push_back({name, QStringLiteral("write"), p});
    }
    return tests;
}

MarkVerdict judgeMark(const ClassMark &mark, double sustainedMBps, const std::vector<SpeedTestRecord> &tests)
{
    MarkVerdict v;
    v.mark = mark;
    v.sequentialWrite = sustainedMBps;
    for (const SpeedTestRecord &t : tests) {
        // Random tests of 4096-byte blocks that ran to their end count here. A mix is passed over
        // because its operations are split between reads and writes, so its rate is neither
        // figure.
        if (!t.random || t.block != 4096 || t.stopped || t.kind == QStringLiteral("mix"))
            continue;
        // The reference picks which of the two figures this test may raise. Over several runs the
        // best stays: reads at 1500 and then 1620 a second leave 1620. With no matching test the
        // optional stays empty, which differs from a measured 0.
        std::optional<double> &best = t.kind == QStringLiteral("read") ? v.randomReads : v.randomWrites;
        best = std::max(best.value_or(0), t.iops());
    }
    return v;
}

double slowestStretchMBps(const std::vector<std::pair<std::uint64_t, double>> &steps, std::uint64_t window)
{
    std::uint64_t total = 0;
    for (const auto &s : steps)
        total += s.first;
    if (steps.empty() || steps.back().second <= 0)
        return 0;
    // A file no longer than the window is one stretch, rated over its whole time. Bytes per
    // millisecond divided by 1000 are decimal megabytes a second: 16777216 bytes in 200 ms give
    // about 83.9.
    if (total <= window)
        return static_cast<double>(total) / steps.back().second / 1000.0;
    // Each stretch that starts where a step does and holds at least `window`.
    double slowest = -1;
    std::size_t end = 0;
    std::uint64_t held = 0;
    for (std::size_t begin = 0; begin < steps.size(); ++begin) {
        // A sliding window: `held` is the sum of steps[begin, end), and `end` never moves back, so
        // the whole scan is linear. With 8 MiB steps and a 64 MiB window, begin 0 takes steps 0 to
        // 7; then step 0 is dropped, step 8 is added, and so on.
        while (end < steps.size() && held < window)
            held += steps[end++].first;
        // The steps have run out, and later starts would hold even less, so no full stretch is
        // left.
        if (held < window)
            break;
        // Step times are cumulative, so a stretch begins when the step before it ended. A stretch
        // that took no measurable time is skipped below, to avoid dividing by zero.
        const double from = begin == 0 ? 0 : steps[begin - 1].second;
        const double ms = steps[end - 1].second - from;
        if (ms > 0) {
            const double rate = static_cast<double>(held) / ms / 1000.0;
            slowest = slowest < 0 ? rate : std::min(slowest, rate);
        }
        held -= steps[begin].first;
    }
    return std::max(slowest, 0.0);
}

namespace {

// One speed run in one folder.
class SpeedRun {
public:
    // The view, options and token are held by reference and must outlive the run. The plans are
    // worked out once here, so the checks in run() see the same tests that runTests() performs.
    SpeedRun(JobView &view, const SpeedOptions &options, const StopToken &stop)
        : m_view(view), m_options(options), m_stop(stop), m_plans(speedTestsOf(options))
    {
    }
    SpeedRecord run();

private:
    bool stopped() const { return m_stop.requested() || m_view.ending(); }
    // Posts the failure and sets the status but does not end anything: the caller still has to
    // return or skip the remaining work.
    void fail(const QString &text, int error, SpeedRecord::Status status = SpeedRecord::Status::Failed)
    {
        m_view.post(ev::Failure{text, error});
        m_rec.status = status;
    }
    // The test file, written whole; false where the run ends there.
    bool writeFile(int fd, const QString &path);
    // Every test, each run; false where the run ends before the last.
    bool runTests(int fd, const QString &path);

    JobView &m_view;
    const SpeedOptions &m_options;
    const StopToken &m_stop;
    const std::vector<SpeedTestPlan> m_plans;   // every test, in the order they run
    SpeedRecord m_rec;
    std::vector<SpeedTestRecord> m_tests;
};

bool SpeedRun::writeFile(int fd, const QString &path)
{
    const AlignedBytes buf = alignedBytes(kPageAlign, kWriteStep);
    if (!buf)
        throw std::bad_alloc();
    const Stamp stamp{newRunId(), 1, m_rec.fileBytes, 1, 0};
    std::vector<std::pair<std::uint64_t, double>> steps;
    const double began = preciseMs();
    for (std::uint64_t at = 0; at < m_rec.fileBytes; at += kWriteStep) {
        // Asked before each step, so a stop waits for at most one 8 MiB write. The same buffer is
        // then refilled for the new offset.
        if (stopped() || !m_view.eventPoint()) {
            m_rec.status = SpeedRecord::Status::Stopped;
            return false;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteStep, m_rec.fileBytes - at));
        fillStamped(buf.get(), stamp, at, n);
        if (const int error = writeWhole(fd, buf.get(), n, at); error != 0) {
            fail(QStringLiteral("Cannot write the test file %1: %2").arg(shownText(path), systemReason(error)), error);
            return false;
        }
        // The time since the start, not the step's own duration, as slowestStretchMBps expects.
        steps.emplace_back(n, preciseMs() - began);
    }
    // To the last byte on the drive, inside the clock.
    if (const int error = flushData(fd); error != 0) {
        fail(QStringLiteral("Cannot write the test file %1: %2").arg(shownText(path), systemReason(error)), error);
        return false;
    }
    m_rec.writeMs = preciseMs() - began;
    // The flush belongs to the last step; otherwise the slowest stretch would miss data still on
    // its way to the drive. There is a last step, because run() refuses files under 16 MiB.
    steps.back().second = m_rec.writeMs;
    m_rec.sustainedMBps = slowestStretchMBps(steps, kSustainedWindow);
    m_view.post(ev::SpeedFileWritten{m_rec.fileBytes, m_rec.writeMs, m_rec.sustainedMBps, m_rec.io});
    return true;
}

bool SpeedRun::runTests(int fd, const QString &path)
{
    const bool buffered = m_rec.io == WriteIo::Buffered;
    const std::function<bool()> stopNow = [this] { return stopped(); };
    // The whole list of tests is repeated, rather than each test several times in a row. A run
    // count of 0 or less still gives one pass.
    for (int run = 1; run <= std::max(1, m_options.runs); ++run) {
        for (const SpeedTestPlan &t : m_plans) {
            if (stopped() || !m_view.eventPoint()) {
                m_rec.status = SpeedRecord::Status::Stopped;
                return false;
            }
            if (buffered && t.plan.readPercent > 0)
                dropCache(fd);   // reads from the drive, not from what the cache kept
            const double began = preciseMs();
            IoResult r = runTimedIo(fd, m_rec.fileBytes, t.plan, m_options.engine, stopNow);
            if (buffered && t.plan.readPercent < 100 && r.error == 0) {
                // Writes through the cache count once they are on the drive,
                // and a test whose writes never get there does not count.
                if (const int error = flushData(fd); error != 0) {
                    fail(QStringLiteral("The %1 %2 test's writes to %3 did not reach the drive: %4")
                             .arg(t.test, t.kind, shownText(path), systemReason(error)),
                         error);
                    return false;
                }
                // The flush is added to the test's time: 5 s of writes and a 1.2 s flush count as
                // 6.2 s. The latency figures stay those of the single operations.
                r.seconds = (preciseMs() - began) / 1000.0;
            }
            if (r.error != 0) {
                fail(QStringLiteral("The %1 %2 test of %3 failed at byte %4: %5")
                         .arg(t.test, t.kind, shownText(path))
                         .arg(r.errorAt)
                         .arg(systemReason(r.error)),
                     r.error);
                return false;
            }
            m_rec.engine = ioEngineName(r.engine);
            m_rec.engineNote = r.engineNote;
            SpeedTestRecord rec;
            rec.test = t.test;
            rec.kind = t.kind;
            rec.run = run;
            rec.random = t.plan.random;
            rec.readPercent = t.plan.readPercent;
            rec.block = t.plan.block;
            rec.depth = t.plan.depth;
            rec.threads = t.plan.threads;
            rec.engine = m_rec.engine;
            rec.io = m_rec.io;
            rec.ops = r.reads + r.writes;
            rec.bytes = r.bytes;
            rec.ms = r.seconds * 1000.0;
            rec.p50Us = static_cast<double>(r.latency.percentile(0.5)) / 1000.0;
            rec.p99Us = static_cast<double>(r.latency.percentile(0.99)) / 1000.0;
            rec.p999Us = static_cast<double>(r.latency.percentile(0.999)) / 1000.0;
            rec.maxUs = static_cast<double>(r.latency.max()) / 1000.0;
            rec.stopped = r.stopped;
            // A test cut short is still recorded and posted, marked as stopped, before the run
            // ends.
            m_tests.push_back(rec);
            m_view.post(ev::SpeedTestDone{rec});
            if (r.stopped) {
                m_rec.status = SpeedRecord::Status::Stopped;
                return false;
            }
        }
    }
    return true;
}

SpeedRecord SpeedRun::run()
{
    // Rounded down by whole-number division: 20.5 MiB becomes 20 MiB. The file's length is thus a
    // multiple of 4096, as are its write steps, the last one included.
    m_rec.fileBytes = m_options.size / kMebibyte * kMebibyte;
    const bool badBlock = std::any_of(m_plans.begin(), m_plans.end(), [&](const SpeedTestPlan &t) {
        // Zero needs its own test, since 0 is a multiple of 4096 too. A block of 6144 is refused;
        // one as large as the file is allowed.
        return t.plan.block == 0 || t.plan.block % kPageAlign != 0 || t.plan.block > m_rec.fileBytes;
    });
    if (m_rec.fileBytes < kSpeedFileMin)
        fail(QStringLiteral("The test file needs at least 16 MiB"), 0, SpeedRecord::Status::Refused);
    else if (badBlock)
        fail(QStringLiteral("A test's block must be a whole number of 4 KiB, no larger than the test file"), 0,
             SpeedRecord::Status::Refused);
    else if (m_options.seconds <= 0 && m_options.bytes == 0)
        fail(QStringLiteral("Each test needs a time or a byte count above 0"), 0, SpeedRecord::Status::Refused);
    // A refusal returns before the folder is touched, but ev::SpeedDone is still posted so that
    // the listener sees an end.
    if (m_rec.status == SpeedRecord::Status::Refused) {
        m_view.post(ev::SpeedDone{m_rec});
        return m_rec;
    }
    // Declared outside the try so that the cleanup after the catch can reach it; it stays empty if
    // the folder could not be opened.
    std::optional<Folder> folder;
    try {
        folder.emplace(m_options.folder);
        folder->lock();
        // A test file an earlier run left (killed, or kept) goes first.
        deleteJunk(*folder, kSpeedPrefix);
        // Read after the old test files are deleted, so their room counts as free. A 1 GiB file
        // needs 1040 MiB.
        if (const std::uint64_t free = folder->freeBytes(); free < m_rec.fileBytes + kMebibyte * 16) {
            fail(QStringLiteral("%1 has %2 free: the test file needs %3 and a margin of 16 MiB (a smaller --size fits)")
                     .arg(shownText(folder->path()), sizeText(free), sizeText(m_rec.fileBytes)),
                 ENOSPC, SpeedRecord::Status::Refused);
        } else {
            FileSlot slot = FileSlot::create(folder->place(speedLeaf()));
            Descriptor rw;
            rw.fd = slot.openAgain(O_RDWR | O_DIRECT);
            m_rec.io = WriteIo::Direct;
            if (rw.fd < 0) {
                // A file system that refuses direct I/O: through the cache,
                // dropped before each read test, and said so.
                rw.fd = slot.openAgain(O_RDWR);
                m_rec.io = WriteIo::Buffered;
            }
            if (rw.fd < 0)
                throw StorageError(QStringLiteral("Cannot open"), slot.path(), errno);
            // The tests start only after a whole file was written. When either call returns false,
            // the status it set is kept.
            if (writeFile(rw.fd, slot.path()) && runTests(rw.fd, slot.path()))
                m_rec.status = SpeedRecord::Status::Done;
        }
    } catch (const StorageError &e) {
        fail(e.message(), e.error());
    }
    // Reached after success, stop, failure or lack of space alike. The descriptor is already
    // closed, as its scope ended inside the try.
    if (folder && !m_options.keepFile)
        deleteJunk(*folder, kSpeedPrefix);
    // Marks are judged after a complete run only; a stopped or failed one leaves the list empty.
    if (m_rec.status == SpeedRecord::Status::Done)
        for (const ClassMark &mark : m_options.claims)
            m_rec.marks.push_back(judgeMark(mark, m_rec.sustainedMBps, m_tests));
    m_view.post(ev::SpeedDone{m_rec});
    return m_rec;
}

}   // namespace

SpeedRecord SpeedTester::run(const SpeedOptions &options, const StopToken &stop)
{
    return SpeedRun(m_view, options, stop).run();
}

}   // namespace zfm
