// SPDX-License-Identifier: GPL-3.0-or-later
// Timed reads and writes of one open file at a queue depth: in order or at
// random places, for a time or a byte count, each operation's latency kept
// in a histogram. Through io_uring where the system allows it, else through
// one thread per operation in flight, each waiting on its own pread/pwrite.
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zfm {

// Latencies in nanoseconds: 16 buckets to each power of two (within 1/16 of
// the value, as a percentile is told), exact below 32 ns.
class LatencyHistogram {
public:
    void add(std::uint64_t ns);
    void merge(const LatencyHistogram &other);
    std::uint64_t count() const { return m_count; }
    std::uint64_t max() const { return m_max; }
    // The latency that a fraction q (0 to 1) of the operations took at most:
    // the top of the bucket the q-th operation falls in, never above the
    // longest; 0 with no operations.
    std::uint64_t percentile(double q) const;

private:
    static constexpr std::size_t kBuckets = 32 + 59 * 16;
    static std::size_t bucketOf(std::uint64_t ns);
    static std::uint64_t topOf(std::size_t bucket);
    std::array<std::uint64_t, kBuckets> m_buckets{};
    std::uint64_t m_count = 0, m_max = 0;
};

enum class IoEngine { Auto, IoUring, Threads };
QString ioEngineName(IoEngine e);   // "auto", "io_uring", "threads"

// One test's operations.
struct IoPlan {
    bool random = false;   // places spread over the file, none twice, or in order
    int readPercent = 100;   // 100 reads only, 0 writes only, 70 a mix
    std::size_t block = std::size_t(1) << 20;   // a multiple of 4096
    unsigned depth = 1;   // operations in flight, for each thread
    unsigned threads = 1;
    double seconds = 5;   // how long, unless `bytes` is set
    std::uint64_t bytes = 0;   // how much, then
};

struct IoResult {
    std::uint64_t reads = 0, writes = 0;   // operations done
    std::uint64_t bytes = 0;
    double seconds = 0;   // from the first operation started to the last done
    LatencyHistogram latency;
    IoEngine engine = IoEngine::Threads;   // the one that ran
    QString engineNote;   // why io_uring did not, where it was wanted
    int error = 0;   // the first failed operation's errno, 0 when none
    std::uint64_t errorAt = 0;
    bool stopped = false;   // ended by `stop` before its time
};

// The places (in blocks) a test's operations go to, over `blocks` blocks:
// every block once in the first `blocks` operations, in order, or each a
// golden-ratio stride from the one before, so that neighbours in time lie
// far apart on the drive.
class BlockPlaces {
public:
    BlockPlaces(std::uint64_t blocks, bool random);
    std::uint64_t operator()(std::uint64_t i) const;

private:
    std::uint64_t m_blocks, m_step;
};

// How a ring's thread waits for its next completion: asleep, or by asking
// again at once. Where the drive completes an operation every few
// microseconds, a sleep and a wake-up for each would cost more than the
// operation, and the thread, not the drive, would set the pace; where it is
// slower, the thread sleeps at once, and after asking for a while without
// an answer it sleeps too, so a drive that stalls never keeps a core busy.
class CompletionPace {
public:
    static constexpr std::uint64_t kQuickNs = 8000;   // completions this close together: asked again
    static constexpr std::uint64_t kAskNs = 50000;   // asked again this long at most, then asleep
    static constexpr std::uint64_t kWindow = 64;   // completions their spacing is taken over
    explicit CompletionPace(std::uint64_t nowNs) : m_since(nowNs) {}
    // Whether to ask again (true) or sleep until one completes (false).
    bool askAgain(std::uint64_t nowNs);
    // `n` operations seen completed at `nowNs`.
    void completed(std::uint64_t n, std::uint64_t nowNs);

private:
    std::uint64_t m_since, m_count = 0;
    std::uint64_t m_spacing = kQuickNs;   // ns between completions: not quick until seen to be
    std::uint64_t m_askingSince = 0;   // 0: not asking
};

// Runs `plan` on fd (open for reading and writing, `fileBytes` long; direct
// or not, as it was opened). `stop` is asked, from the test's threads, before
// each operation starts; a true answer ends the test once the operations in
// flight are done. Writes write random bytes, a buffer of their own for each
// operation in flight (so a drive that compresses gains nothing, though one
// that folds equal blocks could: as with fio's defaults).
IoResult runTimedIo(int fd, std::uint64_t fileBytes, const IoPlan &plan, IoEngine engine,
                    const std::function<bool()> &stop);

}   // namespace zfm
