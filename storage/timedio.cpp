// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/timedio.h"

#include "storage/rawio.h"
#include "storage/storageerror.h"
#include "storage/writebuffer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#ifdef ZFM_HAVE_LIBURING
#include <liburing.h>
#include <sys/uio.h>
#endif

namespace zfm {

// Runs a timed or size-bound load of block reads and writes on an open file and measures how long
// each operation took. runTimedIo() picks the engine and starts the workers, which draw numbered
// operations from one Shared until time, bytes, the stop callback or an error ends the test.
// BlockPlaces turns a number into a block. Each worker fills a Tally of its own, merged after the
// join, so recording needs no lock. The histogram counts exactly below 32 ns and then in 16
// buckets per power of two, each at most a sixteenth of its values wide.
std::size_t LatencyHistogram::bucketOf(std::uint64_t ns)
{
    if (ns < 32)
        return static_cast<std::size_t>(ns);
    const int e = std::bit_width(ns) - 1;   // 5 and up
    return 32 + static_cast<std::size_t>(e - 5) * 16 + static_cast<std::size_t>((ns >> (e - 4)) & 15);
}

// The inverse of bucketOf(): the largest value that falls into the bucket. 1000 ns has e = 9 and
// lands in bucket 32 + 4 * 16 + 15 = 111, which covers 992 to 1023. The two must change together.
std::uint64_t LatencyHistogram::topOf(std::size_t bucket)
{
    if (bucket < 32)
        return bucket;
    const std::size_t e = (bucket - 32) / 16 + 5, sub = (bucket - 32) % 16;
    const std::uint64_t low = (std::uint64_t{16} + sub) << (e - 4);
    return low + (std::uint64_t{1} << (e - 4)) - 1;
}

void LatencyHistogram::add(std::uint64_t ns)
{
    ++m_buckets[bucketOf(ns)];
    ++m_count;
    m_max = std::max(m_max, ns);
}

void LatencyHistogram::merge(const LatencyHistogram &other)
{
    for (std::size_t i = 0; i < kBuckets; ++i)
        m_buckets[i] += other.m_buckets[i];
    m_count += other.m_count;
    m_max = std::max(m_max, other.m_max);
}

std::uint64_t LatencyHistogram::percentile(double q) const
{
    if (m_count == 0)
        return 0;
    // The rank of the wanted sample, rounded up: q = 0.5 of 5 samples asks for the third. At least
    // 1, so that q = 0 gives the first bucket in use and not an empty one.
    const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(m_count));
    const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += m_buckets[i];
        // Answers with the bucket's top, so a percentile is not understated, but no more than the
        // largest value seen: a single sample of 1000 ns gives 1000, not 1023.
        if (seen >= rank)
            return std::min(topOf(i), m_max);
    }
    return m_max;
}

bool CompletionPace::askAgain(std::uint64_t nowNs)
{
    if (m_spacing >= kQuickNs)
        return false;
    if (m_askingSince == 0) {
        m_askingSince = nowNs;
        return true;
    }
    return nowNs - m_askingSince < kAskNs;
}

void CompletionPace::completed(std::uint64_t n, std::uint64_t nowNs)
{
    if (n == 0)
        return;
    m_askingSince = 0;
    m_count += n;
    if (m_count >= kWindow) {
        m_spacing = (nowNs - m_since) / m_count;
        m_since = nowNs;
        m_count = 0;
    }
}

QString ioEngineName(IoEngine e)
{
    switch (e) {
    case IoEngine::Auto:
        return QStringLiteral("auto");
    case IoEngine::IoUring:
        return QStringLiteral("io_uring");
    case IoEngine::Threads:
        return QStringLiteral("threads");
    }
    return {};
}

BlockPlaces::BlockPlaces(std::uint64_t blocks, bool random) : m_blocks(std::max<std::uint64_t>(blocks, 1)), m_step(1)
{
    if (!random || m_blocks < 3)
        return;
    // A stride near the golden ratio of the whole that shares no factor with
    // it: every block once before any again.
    m_step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(m_blocks) * 0.6180339887));
    // For 10 blocks the stride starts at 6, shares 2 with 10 and moves to 7, giving 0, 7, 4, 1, 8,
    // 5, 2, 9, 6, 3. The search ends at m_blocks - 1 at the latest, which never shares a factor
    // with m_blocks.
    while (std::gcd(m_step, m_blocks) != 1)
        ++m_step;
}

std::uint64_t BlockPlaces::operator()(std::uint64_t i) const
{
    // The product of two 64-bit numbers can pass 2^64, and a wrapped product would break the rule
    // of each block once per round.
    __extension__ using Wide = unsigned __int128;
    const auto product = static_cast<Wide>(i % m_blocks) * m_step;
    return static_cast<std::uint64_t>(product % m_blocks);
}

namespace {

std::uint64_t nowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

using Buffer = AlignedBytes;

Buffer randomBuffer(std::size_t n, std::uint64_t seed)
{
    Buffer b = alignedBytes(4096, n);
    if (!b)
        throw std::bad_alloc();
    Random random;
    random.seed(seed);
    for (std::size_t at = 0; at + 8 <= n; at += 8) {
        const std::uint64_t word = random.bits();
        std::memcpy(b.get() + at, &word, 8);
    }
    return b;
}

// What every thread of one test shares: the next operation's number, and
// whether the test goes on.
class Shared {
public:
    // Keeps references to the plan and the callback, so both must outlive it. The division drops a
    // partial block at the file's end, so no operation reaches past the last whole one. The
    // deadline counts from here.
    Shared(const IoPlan &plan, std::uint64_t fileBytes, const std::function<bool()> &stop)
        : m_plan(plan), m_places(fileBytes / plan.block, plan.random), m_stop(stop),
          m_deadline(nowNs() + static_cast<std::uint64_t>(std::max(0.0, plan.seconds) * 1e9))
    {
    }
    struct Op {
        std::uint64_t at;
        bool write;
    };
    // The next operation, or none once the test is over.
    std::optional<Op> take()
    {
        if (m_over.load(std::memory_order_relaxed))
            return std::nullopt;
        // Called by every worker before each operation and without a lock, so the callback must
        // bear calls from several threads at once.
        if (m_stop && m_stop()) {
            m_stopped = true;
            m_over = true;
            return std::nullopt;
        }
        const std::uint64_t k = m_next.fetch_add(1, std::memory_order_relaxed);
        const bool timed = m_plan.bytes == 0;
        // A byte limit switches the deadline off and is kept in whole blocks: with 4096-byte
        // blocks and a limit of 10000, operations 0 and 1 run and number 2 ends the test, as it
        // would reach 12288.
        if ((timed && nowNs() >= m_deadline) || (!timed && (k + 1) * m_plan.block > m_plan.bytes)) {
            m_over = true;
            return std::nullopt;
        }
        // Writes spread evenly among the reads: op k writes where the count of
        // writes due so far steps up.
        const std::uint64_t w = static_cast<std::uint64_t>(100 - std::clamp(m_plan.readPercent, 0, 100));
        // With 70 percent reads w is 30, and k * 30 / 100 steps up at k = 3, 6 and 9: three writes
        // in every ten operations.
        const bool write = (k + 1) * w / 100 > k * w / 100;
        return Op{m_places(k) * m_plan.block, write};
    }
    void fail(int error, std::uint64_t at)
    {
        // Only the first error and its offset are kept. The code must not be 0, which stands for
        // no error; the other workers stop at their next take().
        std::lock_guard lock(m_mutex);
        if (m_error == 0) {
            m_error = error;
            m_errorAt = at;
        }
        m_over = true;
    }
    bool stopped() const { return m_stopped; }
    int error(std::uint64_t *at) const
    {
        std::lock_guard lock(m_mutex);
        *at = m_errorAt;
        return m_error;
    }

private:
    const IoPlan &m_plan;
    BlockPlaces m_places;
    const std::function<bool()> &m_stop;
    std::uint64_t m_deadline;
    std::atomic<std::uint64_t> m_next{0};
    std::atomic<bool> m_over{false}, m_stopped{false};
    mutable std::mutex m_mutex;
    int m_error = 0;
    std::uint64_t m_errorAt = 0;
};

// What one thread did.
struct Tally {
    std::uint64_t reads = 0, writes = 0, lastDone = 0;
    LatencyHistogram latency;
    void done(const Shared::Op &op, std::uint64_t started)
    {
        lastDone = nowNs();
        latency.add(lastDone - started);
        ++(op.write ? writes : reads);
    }
};

// One operation in flight at a time, waited for.
void blockingWorker(int fd, const IoPlan &plan, Shared &shared, Tally &tally, std::uint64_t seed)
{
    // Reads land in the same buffer, so in a mixed run a write sends whatever the last read left
    // there.
    const Buffer buf = randomBuffer(plan.block, seed);
    while (const std::optional<Shared::Op> op = shared.take()) {
        const std::uint64_t started = nowNs();
        const int error =
            op->write ? writeWhole(fd, buf.get(), plan.block, op->at) : readWhole(fd, buf.get(), plan.block, op->at);
        if (error != 0) {
            shared.fail(error, op->at);
            return;
        }
        tally.done(*op, started);
    }
}

#ifdef ZFM_HAVE_LIBURING
// A ring for one thread, whose completions it takes itself when it waits
// (no interrupt of another core for each): on older kernels, as they allow.
int ringSetUp(unsigned depth, io_uring *ring)
{
    // Newest flags first. -EINVAL means the kernel does not know them and the next set is tried;
    // any other result, success included, is final.
    for (const unsigned flags :
         {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN, 0U})
        if (const int r = io_uring_queue_init(std::max(depth, 1U), ring, flags); r != -EINVAL || flags == 0)
            return r;
    return -EINVAL;
}

// `depth` operations in flight through one ring.
void ringWorker(int fd, const IoPlan &plan, Shared &shared, Tally &tally, std::uint64_t seed)
{
    struct Slot {
        Buffer buf;
        Shared::Op op{};
        std::uint64_t started = 0;
    };
    io_uring ring{};
    if (const int r = ringSetUp(plan.depth, &ring); r < 0) {
        shared.fail(-r, 0);
        return;
    }
    std::vector<Slot> own(plan.depth);
    std::vector<iovec> buffers(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
        own[i].buf = randomBuffer(plan.block, seed * 131 + i);
        buffers[i] = iovec{own[i].buf.get(), plan.block};
    }
    // The buffers and the file handed to the ring once, so that no operation
    // pins its buffer's pages or looks its file up again. Where the system
    // refuses (a user's limit on locked memory), each operation does so.
    const bool fixedBuffers =
        io_uring_register_buffers(&ring, buffers.data(), static_cast<unsigned>(buffers.size())) == 0;
    const bool fixedFile = io_uring_register_files(&ring, &fd, 1) == 0;
    auto start = [&](Slot &s) {
        const std::optional<Shared::Op> op = shared.take();
        if (!op)
            return false;
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        const auto length = static_cast<unsigned>(plan.block);
        const int file = fixedFile ? 0 : fd;
        const int index = static_cast<int>(&s - own.data());
        if (op->write && fixedBuffers)
            io_uring_prep_write_fixed(sqe, file, s.buf.get(), length, op->at, index);
        else if (op->write)
            io_uring_prep_write(sqe, file, s.buf.get(), length, op->at);
        else if (fixedBuffers)
            io_uring_prep_read_fixed(sqe, file, s.buf.get(), length, op->at, index);
        else
            io_uring_prep_read(sqe, file, s.buf.get(), length, op->at);
        if (fixedFile)
            sqe->flags |= IOSQE_FIXED_FILE;
        io_uring_sqe_set_data(sqe, &s);
        s.op = *op;
        s.started = nowNs();
        return true;
    };
    unsigned inFlight = 0;
    for (Slot &s : own)
        inFlight += start(s) ? 1 : 0;
    // One system call submits what was started and waits for a completion
    // (or only looks, while completions come quickly); every completion
    // there is then is taken at once, and the operations that follow them go
    // with the next call.
    CompletionPace pace(nowNs());
    while (inFlight > 0) {
        const int r =
            pace.askAgain(nowNs()) ? io_uring_submit_and_get_events(&ring) : io_uring_submit_and_wait(&ring, 1);
        if (r < 0 && r != -EINTR) {
            shared.fail(-r, 0);
            break;
        }
        unsigned head = 0, seen = 0;
        io_uring_cqe *cqe = nullptr;
        io_uring_for_each_cqe(&ring, head, cqe)
        {
            ++seen;
            --inFlight;
            auto *s = static_cast<Slot *>(io_uring_cqe_get_data(cqe));
            if (cqe->res != static_cast<int>(plan.block)) {
                // A short read or write is the file's end or a drive that
                // gave up part way: as the blocking path, an I/O error.
                shared.fail(cqe->res < 0 ? -cqe->res : EIO, s->op.at);
                continue;
            }
            tally.done(s->op, s->started);
            inFlight += start(*s) ? 1 : 0;
        }
        io_uring_cq_advance(&ring, seen);
        if (seen > 0)
            pace.completed(seen, nowNs());
    }
    io_uring_queue_exit(&ring);
}

// Whether the system lets this process set up a ring (a seccomp profile or
// an old kernel may not): empty, or why not.
QString ringRefused(unsigned depth)
{
    io_uring ring{};
    const int r = ringSetUp(depth, &ring);
    if (r < 0)
        return QStringLiteral("io_uring is not available here (%1)").arg(systemReason(-r));
    io_uring_queue_exit(&ring);
    return {};
}
#endif

}   // namespace

IoResult runTimedIo(int fd, std::uint64_t fileBytes, const IoPlan &plan, IoEngine engine,
                    const std::function<bool()> &stop)
{
    IoResult result;
    IoPlan p = plan;
    p.depth = std::max(p.depth, 1U);
    p.threads = std::max(p.threads, 1U);
    // A block of 0 would divide by zero in Shared, and a file shorter than one block offers no
    // place to read or write.
    if (p.block == 0 || fileBytes < p.block) {
        result.error = EINVAL;
        return result;
    }
    result.engine = IoEngine::Threads;
#ifdef ZFM_HAVE_LIBURING
    // Even an explicit wish for io_uring falls back to threads when the ring is refused; the note
    // tells the caller why.
    if (engine != IoEngine::Threads) {
        result.engineNote = ringRefused(p.depth);
        if (result.engineNote.isEmpty())
            result.engine = IoEngine::IoUring;
    }
#else
    if (engine != IoEngine::Threads)
        result.engineNote = QStringLiteral("this build has no io_uring");
#endif
    const bool ring = result.engine == IoEngine::IoUring;
    // The same number of operations in flight either way: 2 threads at depth 8 are 2 rings of 8,
    // or 16 blocking threads.
    const unsigned workers = ring ? p.threads : p.threads * p.depth;
    // Full size from the start, because the workers hold references to its elements.
    std::vector<Tally> tallies(workers);
    const std::uint64_t began = nowNs();
    {
        Shared shared(p, fileBytes, stop);
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
#ifdef ZFM_HAVE_LIBURING
            if (ring) {
                threads.emplace_back(ringWorker, fd, std::cref(p), std::ref(shared), std::ref(tallies[i]), i + 1);
                continue;
            }
#endif
            threads.emplace_back(blockingWorker, fd, std::cref(p), std::ref(shared), std::ref(tallies[i]), i + 1);
        }
        // Tallies are read without a lock, and Shared ends with this block, so every worker must
        // have finished first.
        for (std::thread &t : threads)
            t.join();
        result.error = shared.error(&result.errorAt);
        result.stopped = shared.stopped();
    }
    // Time runs to the last completed operation, leaving out the teardown of the workers. Starting
    // from `began` gives 0 seconds when nothing completed.
    std::uint64_t last = began;
    for (const Tally &t : tallies) {
        result.reads += t.reads;
        result.writes += t.writes;
        result.latency.merge(t.latency);
        last = std::max(last, t.lastDone);
    }
    result.bytes = (result.reads + result.writes) * p.block;
    result.seconds = static_cast<double>(last - began) / 1e9;
    return result;
}

}   // namespace zfm
