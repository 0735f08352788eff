// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/directwrites.h"

#include "storage/clock.h"
#include "storage/formats.h"
#include "storage/rawio.h"
#include "storage/reserve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace zfm {

// Writes ranges of a file through worker threads that share one queue, one mutex and one condition
// variable. A caller may try the first step with writeNow, then hand over ranges with queue; each
// worker cuts a step off the front, writes it with the lock released, and records the result under
// the lock. Those records drive the step size, the chunk that wait looks at and the merged ranges
// that writtenFrom reads. The first failed queued write or a cancel empties the queue, while
// writes already in flight run to their end.
std::optional<bool> folderTakesDirectWrites(const QByteArray &folder)
{
    // Opened only: nothing is written, so a slow drive keeps nobody waiting
    // (the window asks this as a job starts).
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EINVAL ? std::optional<bool>(false) : std::nullopt;
    ::close(fd);
    return true;
}

DirectWrites::DirectWrites(int fd, Data data, std::size_t step, std::size_t threads,
                           std::atomic<std::uint64_t> &progress)
    : m_fd(fd), m_data(std::move(data)), m_step(step), m_progress(progress), m_stepNow(std::min(kFirstStep, step))
{
    m_threads.reserve(threads);
    // m_limit is still 1 here, so one worker writes at a time until setInFlight raises it.
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

DirectWrites::~DirectWrites()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_cancelled = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

int DirectWrites::writeStep(const Step &s, std::uint8_t *own)
{
    const std::uint8_t *from = nullptr;
    if (m_data.stamp) {
        // Made here, by the thread that writes it.
        if (s.offset == 0 && m_data.head) {
            // The fill comes first because it covers the whole step; the other way round it would
            // overwrite the head.
            fillStamped(own, *m_data.stamp, 0, s.bytes);
            headSector(own, *m_data.stamp, *m_data.head);
        } else {
            fillStamped(own, *m_data.stamp, s.offset, s.bytes);
        }
        from = own;
    } else {
        from = m_data.fixed + s.offset % kChunkBytes;
    }
    return writeWhole(m_fd, from, s.bytes, s.offset);
}

int DirectWrites::writeNow(std::uint64_t number, std::uint64_t offset, std::size_t bytes)
{
    AlignedBytes own;
    if (m_data.stamp) {
        own = alignedBytes(kDirectAlign, m_step);
        if (!own)
            throw std::bad_alloc();
    }
    const Step s{number, offset, bytes};
    const double began = preciseMs();
    const int error = writeStep(s, own.get());
    const double took = (preciseMs() - began) / 1000.0;
    std::lock_guard lock(m_mutex);
    if (error == 0) {
        resize(bytes, took);
        m_progress.fetch_add(bytes, std::memory_order_relaxed);
        // Stored without merging, which holds only while nothing else is written; finished joins
        // later neighbours to it.
        m_written[offset] = offset + bytes;
        m_chunks[number].at = preciseMs();
    }
    return error;
}

void DirectWrites::queue(std::uint64_t number, std::uint64_t offset, std::size_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        // Cut into writes as they start, each as large as the drive's rate
        // then makes it.
        m_chunks[number].left += bytes;
        m_queue.push_back(Step{number, offset, bytes});
    }
    m_wake.notify_all();
}

void DirectWrites::setInFlight(std::size_t n)
{
    {
        std::lock_guard lock(m_mutex);
        // The inner max keeps the upper bound at 1 or more, as std::clamp needs even with no
        // threads. A lower limit stops no write in flight, it only delays the next.
        m_limit = std::clamp<std::size_t>(n, 1, std::max<std::size_t>(m_threads.size(), 1));
    }
    m_wake.notify_all();
}

void DirectWrites::resize(std::size_t bytes, double took)
{
    // The next write's size: smaller at once after a slow write, twice as
    // large after a quick one of the size now (whole MiB, kFirstStep up to
    // the largest step).
    if (took > kWriteSeconds) {
        // For example, 16 MiB in 0.6 s gives 6.67 MiB, cut down to 6 MiB. The min below keeps a
        // late, larger write from raising a size already reduced further.
        const auto fits = static_cast<std::size_t>(static_cast<double>(bytes) * kWriteSeconds / took);
        m_stepNow = std::min(m_stepNow, std::max(kFirstStep, fits / kFirstStep * kFirstStep));
    } else if (took < kWriteSeconds / 2 && bytes == m_stepNow) {
        // Several writes of one size finishing together double it once: after the first, their
        // bytes no longer equal m_stepNow. A short tail does not count either.
        m_stepNow = std::min(m_step, m_stepNow * 2);
    }
}

std::size_t DirectWrites::stepNow() const
{
    std::lock_guard lock(m_mutex);
    return m_stepNow;
}

DirectWrites::Step DirectWrites::takeStep()
{
    // The queue must not be empty. With a step of 4 MiB, a 10 MiB range goes out as 4, 4 and 2
    // MiB, its rest staying at the front.
    Step &front = m_queue.front();
    if (front.bytes <= m_stepNow) {
        const Step s = front;
        m_queue.pop_front();
        return s;
    }
    const Step s{front.chunk, front.offset, m_stepNow};
    front.offset += m_stepNow;
    front.bytes -= m_stepNow;
    return s;
}

void DirectWrites::work()
{
    AlignedBytes own;
    if (m_data.stamp)
        own = alignedBytes(kDirectAlign, m_step);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_quit || (!m_queue.empty() && m_inFlight < m_limit); });
        if (m_quit)
            return;
        const Step s = takeStep();
        ++m_inFlight;
        lock.unlock();
        const double began = preciseMs();
        // A buffer that could not be had becomes an ordinary write error, so that waiters learn of
        // it.
        const int error = m_data.stamp && !own ? ENOMEM : writeStep(s, own.get());
        const double took = (preciseMs() - began) / 1000.0;
        if (error == 0)
            m_progress.fetch_add(s.bytes, std::memory_order_relaxed);
        lock.lock();
        // Counted down under the same lock that records the range, so writtenFrom cannot see zero
        // in flight with a finished range still absent.
        --m_inFlight;
        finished(s, error, took);
        m_wake.notify_all();
    }
}

void DirectWrites::finished(const Step &s, int error, double took)
{
    ChunkState &c = m_chunks[s.chunk];
    if (error != 0) {
        // The first error is the one told; nothing more is started.
        if (m_error == 0)
            m_error = error;
        c.failed = true;
        m_cancelled = true;
        m_queue.clear();
        return;
    }
    // The bytes written, merged with their neighbours.
    std::uint64_t start = s.offset, end = s.offset + s.bytes;
    // Writes may finish out of order. With 0-4 and 8-12 stored, a step 4-8 first takes in the
    // range before it, then the one after, leaving 0-12.
    auto next = m_written.lower_bound(start);
    if (next != m_written.begin()) {
        auto before = std::prev(next);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            next = m_written.erase(before);
        }
    }
    while (next != m_written.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = m_written.erase(next);
    }
    m_written[start] = end;
    c.left -= s.bytes;
    if (c.left == 0)
        c.at = preciseMs();
    resize(s.bytes, took);
}

DirectWrites::Done DirectWrites::wait(std::uint64_t number, const std::function<bool()> &giveUp)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A number never queued gets a fresh entry with nothing left and so counts as whole: queue
        // the chunk before waiting for it.
        const ChunkState &c = m_chunks[number];
        if (c.left == 0 && !c.failed)
            return {true, c.at};
        if (m_error != 0 || (m_cancelled && m_inFlight == 0))
            return {false, preciseMs()};
        // Called with the mutex held, so giveUp must not call this object's locking methods.
        if (giveUp && giveUp()) {
            m_cancelled = true;
            m_queue.clear();
            return {false, preciseMs()};
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void DirectWrites::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_queue.clear();
}

std::uint64_t DirectWrites::writtenFrom(std::uint64_t from)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return m_inFlight == 0 && (m_queue.empty() || m_cancelled || m_error != 0); });
    // The last range starting at or before `from` is the only one that can hold it. With 0-8 and
    // 12-16 stored, 4 gives 4, 8 gives 0 and 14 gives 2.
    const auto it = m_written.upper_bound(from);
    if (it == m_written.begin())
        return 0;
    const auto &range = *std::prev(it);
    return range.first <= from && range.second > from ? range.second - from : 0;
}

int DirectWrites::firstError() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

}   // namespace zfm
