// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/writers.h"

#include "storage/clock.h"
#include "storage/directwrites.h"
#include "storage/formats.h"
#include "storage/storageerror.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zfm {

namespace {

// Marks the slot open for the buffer and for Del Files, and undoes that on
// every way out.
class OpenGuard {
public:
    OpenGuard(WriteBuffer &buf, std::optional<FileId> &open, const FileSlot &slot) : m_buf(buf), m_open(open)
    {
        m_open = slot.id();
        m_buf.beginFile();
    }
    ~OpenGuard()
    {
        m_open.reset();
        m_buf.endFile();
    }

private:
    WriteBuffer &m_buf;
    std::optional<FileId> &m_open;
};

// Times every write of the buffer until it is on the drive. Each chunk is
// started on its way as soon as it is written. With `watched`, a second
// thread waits for each chunk in turn and notes the moment it is on the drive
// while the program copies the next one; the program goes on to chunk k+1
// only once chunk k-1 is there, so at most two chunks wait in the cache. A
// chunk's time runs from the moment the one before it was on the drive (or
// the file was created) to the moment it is; the last one's ends with the
// file's flush. Without `watched` (a file of one write) the one chunk is
// timed to the flush. Every report comes from the program's own thread.
//
// The drive is waited for a step at a time, so that End (and Stop where it
// acts within a chunk) is seen within a step however slow the drive is: the
// watcher and the program then give up waiting, and what is still in the
// cache goes to the drive without them.
class DriveClock {
public:
    DriveClock(FileSlot &slot, ChunkEvents *events, bool watched, const WritePacing &pacing)
        : m_slot(slot), m_events(events), m_last(preciseMs()), m_waitStep(pacing.step > 0 ? pacing.step : kWaitStep),
          m_stopWithin(pacing.stopWithin)
    {
        if (watched)
            m_watcher = std::thread([this] { watch(); });
    }
    ~DriveClock() { stopWatching(); }
    DriveClock(const DriveClock &) = delete;
    DriveClock &operator=(const DriveClock &) = delete;

    // Returns false when Stop or End came while it waited for the drive.
    bool written(std::uint64_t offset, std::size_t bytes)
    {
        if (bytes == 0)
            return true;   // an empty file has no chunk
        const Chunk chunk{++m_count, offset, bytes};
        if (!m_watcher.joinable()) {
            // A file of one write: its flush follows at once, and puts it on
            // the drive and out of the cache; nothing to start before it.
            m_unwatched = chunk;
            return true;
        }
        m_slot.startWriteback(static_cast<off_t>(offset), bytes);
        std::unique_lock lock(m_mutex);
        m_queue.push_back(chunk);
        m_wake.notify_all();
        // Chunk k-1 on the drive before chunk k+1 is copied.
        if (!waitUntil(lock, [&] { return m_reported + m_done.size() + 1 >= m_count; }))
            return false;
        reportDone(lock, m_count - 1);
        return true;
    }
    // Ends the watcher and waits until its thread is gone: after this no
    // thread but the caller's touches the file, which may then be closed.
    // The watcher leaves within the step it waits for.
    void stopWatching()
    {
        if (!m_watcher.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_watcher.join();
    }
    // Waits until every chunk is on the drive, so that the file's flush has
    // only the rest to do; false when Stop or End came meanwhile.
    bool allOnDrive()
    {
        if (!m_watcher.joinable()) {
            if (!m_unwatched || m_unwatched->bytes <= m_waitStep)
                return true;   // the flush takes it, within a step
            return waitInSteps(*m_unwatched);
        }
        std::unique_lock lock(m_mutex);
        return waitUntil(lock, [&] { return m_reported + m_done.size() == m_count; });
    }
    // After the flush of the whole file.
    void flushed()
    {
        const double end = preciseMs();
        if (!m_watcher.joinable()) {
            if (m_unwatched)
                report(*m_unwatched, end);
            return;
        }
        std::unique_lock lock(m_mutex);
        if (m_done.empty())
            return;
        m_done.back().at = end;   // the file's flush is part of its last chunk
        reportDone(lock, m_count);
    }

private:
    static constexpr std::size_t kWaitStep = std::size_t(4) << 20;

    struct Chunk {
        std::uint64_t number, offset;
        std::size_t bytes;
    };
    struct Done {
        Chunk chunk;
        double at;
    };

    bool stopped() const
    {
        return m_events && (m_events->endRequested() || (m_stopWithin && m_events->stopRequested()));
    }
    // Waits for `ready`, or until Stop or End comes.
    template <class Ready>
    bool waitUntil(std::unique_lock<std::mutex> &lock, Ready ready)
    {
        while (!ready()) {
            if (stopped()) {
                m_quit = true;
                m_wake.notify_all();
                return false;
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }
    // On the drive a step at a time; false when told to quit, or Stop or
    // End came.
    bool waitInSteps(const Chunk &chunk)
    {
        for (std::size_t at = 0; at < chunk.bytes; at += m_waitStep) {
            if (stopped())
                return false;
            {
                std::lock_guard lock(m_mutex);
                if (m_quit)
                    return false;
            }
            m_slot.waitWritten(static_cast<off_t>(chunk.offset + at), std::min(m_waitStep, chunk.bytes - at));
        }
        return true;
    }
    void watch()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_quit || !m_queue.empty(); });
            if (m_quit)
                return;
            const Chunk chunk = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            std::exception_ptr error;
            bool there = false;
            try {
                there = waitInSteps(chunk);
            } catch (...) {
                error = std::current_exception();
            }
            const double at = preciseMs();
            if (there)
                m_slot.dropCache(static_cast<off_t>(chunk.offset), chunk.bytes);
            lock.lock();
            if (error && !m_error)
                m_error = error;
            if (!there && !error)
                return;   // given up: the program is told by stopped()
            m_done.push_back(Done{chunk, at});
            m_wake.notify_all();
        }
    }
    // Reports the chunks up to `last` that the watcher has seen on the drive,
    // or throws the first error it met. Called with the lock held. The file's
    // last chunk waits for the flush, whose time is part of it.
    void reportDone(std::unique_lock<std::mutex> &lock, std::uint64_t last)
    {
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
        std::vector<Done> done;
        while (!m_done.empty() && m_done.front().chunk.number <= last) {
            done.push_back(m_done.front());
            m_done.pop_front();
        }
        m_reported += done.size();
        lock.unlock();
        for (const Done &d : done)
            report(d.chunk, d.at);
    }
    void report(const Chunk &chunk, double at)
    {
        if (m_events)
            m_events->chunkOnDrive(chunk.number, chunk.offset, chunk.bytes, at - m_last);
        m_last = at;
    }

    FileSlot &m_slot;
    ChunkEvents *m_events;
    double m_last;
    const std::size_t m_waitStep;
    const bool m_stopWithin;
    std::uint64_t m_count = 0;
    std::optional<Chunk> m_unwatched;   // the one write of a file without a watcher

    std::thread m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Chunk> m_queue;   // written, not yet waited for
    std::deque<Done> m_done;   // on the drive, not yet reported
    std::uint64_t m_reported = 0;
    std::exception_ptr m_error;
    bool m_quit = false;
};

// A whole file's end: on the drive and timed, unless Stop came within it or
// End came, when what is in the cache is left to the system. The watcher is
// gone before the file is closed, so it never syncs a closed descriptor, or
// one whose number the system has since given to another file. Returns
// whether the file was left to the system.
bool finishFile(FileSlot &slot, DriveClock &drive, bool stoppedWithin)
{
    const bool flushed = !stoppedWithin && drive.allOnDrive();
    if (flushed) {
        slot.flushToDrive();
        drive.flushed();
    }
    drive.stopWatching();
    slot.close();
    return !flushed;
}

}   // namespace

// A file cut short by a full drive is kept: what it holds goes to the drive
// too, and a flush that fails then is reported instead of the full drive.
template <class Writes>
void Writer::keepingWhatFits(FileSlot &slot, Writes &&writes)
{
    try {
        writes();
    } catch (const StorageError &e) {
        if (e.diskFull()) {
            slot.flushToDrive();
            m_fileBytes = static_cast<std::uint64_t>(slot.length());
        }
        throw;
    }
}

FileSlot Writer::replaceAndCreate(const Place &name)
{
    m_lastDirect = false;
    m_fileBytes = 0;
    m_created = false;
    m_stoppedWithin = false;
    // Where the name is free the creation is its own check (O_EXCL), with no
    // look at the name first. Where something stands there, the replace step
    // takes away an older junk file of this user (or a link) and creates
    // again; whatever appears at the name meanwhile makes that fail.
    std::optional<FileSlot> slot = FileSlot::createIfFree(name);
    if (!slot) {
        removeFileIfPresent(name);
        if (m_replaceGap)
            m_replaceGap(name.path);
        slot.emplace(FileSlot::create(name));
    }
    m_created = true;
    m_lastCreated = slot->id();
    return std::move(*slot);
}

void Writer::stampBuffer(std::uint64_t at, std::size_t n)
{
    if (m_head && at == 0)
        m_buf.makeStampedHead(*m_stamp, *m_head, n);
    else
        m_buf.makeStamped(*m_stamp, at, n);
}

void Writer::rewriteHead(const Place &name, FileId made, const Stamp &stamp, const RunHead &head)
{
    FileSlot slot = FileSlot::reopen(name, made);
    const off_t length = slot.length();
    if (length <= 0)
        return;
    std::uint8_t sector[kSector];
    headSector(sector, stamp, head);
    slot.writeAt(sector, std::min<std::size_t>(kSector, static_cast<std::size_t>(length)), 0);
    slot.flushToDrive();
    slot.close();
}

void Writer::setPacing(const WritePacing &pacing)
{
    m_pacing = pacing;
    // Under a low cap, steps of at most a second's worth (whole 4 KiB
    // blocks), so that no write runs ahead of the rate.
    if (m_pacing.maxBytesPerSecond > 0) {
        const std::size_t second =
            std::max(kDirectAlign, static_cast<std::size_t>(m_pacing.maxBytesPerSecond) / kDirectAlign * kDirectAlign);
        m_pacing.step = m_pacing.step > 0 ? std::min(m_pacing.step, second) : second;
    }
    m_paceStartMs = preciseMs();
    m_pacedBytes = 0;
}

bool Writer::stopNow(const ChunkEvents *events) const
{
    return events && (events->endRequested() || (m_pacing.stopWithin && events->stopRequested()));
}

// Under a rate cap, waits until the bytes written so far are due; Stop ends
// the wait.
void Writer::keepPace(const ChunkEvents *events)
{
    if (m_pacing.maxBytesPerSecond <= 0)
        return;
    const double due = m_paceStartMs + static_cast<double>(m_pacedBytes) / m_pacing.maxBytesPerSecond * 1000.0;
    for (double now = preciseMs(); now < due && !stopNow(events); now = preciseMs())
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min(due - now, 20.0)));
}

std::size_t Writer::writeSteps(FileSlot &slot, std::size_t n, std::uint64_t at, const ChunkEvents *events)
{
    const std::size_t step = m_pacing.step > 0 ? m_pacing.step : n;
    std::size_t done = 0;
    while (done < n) {
        if (stopNow(events)) {
            m_stoppedWithin = true;
            break;
        }
        const std::size_t k = std::min(step, n - done);
        slot.writeAt(m_buf.data() + done, k, static_cast<off_t>(at + done));
        done += k;
        m_pacedBytes += k;
        m_progress.fetch_add(k, std::memory_order_relaxed);
        // Every write is held until its bytes are due, from the job's start:
        // a small file and a file's first step too.
        keepPace(events);
    }
    return done;
}

std::size_t Writer::writeChunk(FileSlot &slot, std::size_t n, std::uint64_t at, const ChunkEvents *events)
{
    if (m_stamp)
        stampBuffer(at, n);
    else
        m_buf.resizeKeep(n);
    const std::size_t done = writeSteps(slot, n, at, events);
    m_fileBytes = at + done;
    return done;
}

namespace {

constexpr std::uint64_t kDirectAtLeast = std::uint64_t{1} << 20;   // smaller files go through the cache
// Bytes a direct write at most, unless held to a rate in smaller steps.
constexpr std::size_t kDirectStep = std::size_t{8} << 20;
// Writes in flight: as many as reach the drive in this time at its rate so
// far (one at first, up to the writer's threads), so that Stop and End wait
// for little more than this on a slow drive, and a fast one is kept busy.
// Each write is sized to the drive as well (DirectWrites).
constexpr double kInFlightSeconds = DirectWrites::kWriteSeconds;

}   // namespace

std::size_t Writer::directStep() const
{
    if (m_pacing.maxBytesPerSecond > 0 && m_pacing.step >= kDirectAlign)
        return std::min(kDirectStep, m_pacing.step / kDirectAlign * kDirectAlign);
    return kDirectStep;
}

DirectWrites::Data Writer::directData() const
{
    DirectWrites::Data data;
    if (m_stamp) {
        data.stamp = m_stamp;
        data.head = m_head;
    } else {
        data.fixed = m_buf.data();   // the same bytes in every chunk: zeros, or the file's pattern
    }
    return data;
}

bool Writer::writeDirect(FileSlot &slot, std::uint64_t bytes, ChunkEvents *events, bool chunked)
{
    const std::uint64_t aligned = bytes / kDirectAlign * kDirectAlign;
    if (!m_directWrites || aligned < kDirectAtLeast || !slot.setDirect(true))
        return false;
    const std::size_t step = directStep();
    double last = preciseMs();
    DirectWrites writes(slot.directFd(), directData(), step, m_inFlight, m_progress);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(writes.stepNow(), aligned));
    if (const int error = writes.writeNow(1, 0, first); error != 0) {
        slot.setDirect(false);
        if (error == EINVAL)
            return false;   // refused after all: the cache takes the file
        throw StorageError(QStringLiteral("Cannot write"), slot.path(), error);
    }
    m_lastDirect = true;
    m_pacedBytes += first;
    keepPace(events);

    // The chunks as they are queued: whole ones of 64 MiB, then the rest
    // right after the last whole one written (also after the window's Stop,
    // as through the cache); a file written as one is all rest.
    struct Span {
        std::uint64_t offset, bytes;
    };
    std::vector<Span> chunks;
    const auto giveUp = [&] { return stopNow(events); };
    // Chunks are told in order, each once it and every one before it are on
    // the drive: one whose writes all ended while a write of the chunk
    // before it was still in flight took no time of its own.
    const auto report = [&](std::uint64_t number, double at) {
        at = std::max(at, last);
        const std::uint64_t bytes = chunks[number - 1].bytes;
        if (events)
            events->chunkOnDrive(number, chunks[number - 1].offset, bytes, at - last);
        if (at > last)
            writes.setInFlight(static_cast<std::size_t>(static_cast<double>(bytes) / ((at - last) / 1000.0)
                                                        * kInFlightSeconds / static_cast<double>(writes.stepNow())));
        last = at;
    };
    // Queues the chunk's steps that lie before a multiple of 4 KiB; false
    // when Stop or End came within it.
    const auto queueChunk = [&](std::uint64_t offset, std::uint64_t length) {
        chunks.push_back({offset, length});
        const std::uint64_t number = chunks.size();
        const std::uint64_t end = (offset + length) / kDirectAlign * kDirectAlign;
        for (std::uint64_t at = number == 1 ? first : offset; at < end; at += step) {
            if (stopNow(events))
                return false;
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(step, end - at));
            writes.queue(number, at, k);
            m_pacedBytes += k;
            keepPace(events);
        }
        return true;
    };
    const std::uint64_t whole = chunked ? bytes / kChunkBytes : 0;
    const std::uint64_t rest = chunked ? bytes % kChunkBytes : bytes;
    std::uint64_t reported = 0;
    bool broken = false;
    for (std::uint64_t i = 1; i <= whole; ++i) {
        if (!queueChunk((i - 1) * kChunkBytes, kChunkBytes)) {
            m_stoppedWithin = true;
            break;
        }
        // Chunk k on the drive before chunk k+2 is queued.
        if (i >= 2) {
            const DirectWrites::Done done = writes.wait(i - 1, giveUp);
            if (!done.whole) {
                broken = true;
                break;
            }
            report(i - 1, done.at);
            reported = i - 1;
        }
        if (events)
            events->chunkWritten(static_cast<long long>(i));
        if (events && events->stopRequested())
            break;   // the window's Stop: after the chunk, which is written whole
    }
    if (rest > 0 && !m_stoppedWithin && !broken && !stopNow(events))
        m_stoppedWithin = !queueChunk(chunks.size() * kChunkBytes, rest);
    for (std::uint64_t n = reported + 1; n <= chunks.size() && !m_stoppedWithin && !broken; ++n) {
        const DirectWrites::Done done = writes.wait(n, giveUp);
        broken = !done.whole;
        if (!broken && n < chunks.size())
            report(n, done.at);   // the last one waits for the flush
    }
    const std::uint64_t fileEnd = chunks.back().offset + chunks.back().bytes;
    if (!endDirect(slot, writes, fileEnd, broken))
        return true;
    // The buffer's length as the last write left it, as through the cache.
    m_buf.resizeKeep(static_cast<std::size_t>(chunks.back().bytes));
    // The drive's own cache emptied too: the last chunk's time includes it.
    slot.flushToDrive();
    report(chunks.size(), preciseMs());
    slot.close();
    return true;
}

bool Writer::endDirect(FileSlot &slot, DirectWrites &writes, std::uint64_t fileEnd, bool broken)
{
    const int error = writes.firstError();
    writes.cancel();
    m_fileBytes = writes.writtenFrom(0);
    if (m_stoppedWithin || broken) {
        // What is on the drive from the start stays, without a gap.
        slot.truncate(static_cast<off_t>(m_fileBytes));
        if (error == ENOSPC || error == EDQUOT) {
            // A full drive: the rest through the cache, as far as it fits
            // (the file cut short is kept).
            slot.setDirect(false);
            writeBufferedFrom(slot, m_fileBytes, fileEnd);
        } else if (error != 0) {
            throw StorageError(QStringLiteral("Cannot write"), slot.path(), error);
        } else {
            m_stoppedWithin = true;   // Stop or End within the file: nothing more is waited for
            slot.close();
            return false;
        }
    }
    // A last chunk that ends past a multiple of 4 KiB: its tail through the cache.
    if (m_fileBytes < fileEnd) {
        slot.setDirect(false);
        writeBufferedFrom(slot, m_fileBytes, fileEnd);
    }
    return true;
}

void Writer::writeBufferedFrom(FileSlot &slot, std::uint64_t from, std::uint64_t end)
{
    // Within one chunk at a time, as the buffer holds a chunk's bytes.
    for (std::uint64_t at = from; at < end;) {
        const std::size_t n = static_cast<std::size_t>(std::min(kChunkBytes - at % kChunkBytes, end - at));
        if (m_stamp) {
            m_buf.makeStamped(*m_stamp, at, n);
            slot.writeAt(m_buf.data(), n, static_cast<off_t>(at));
        } else {
            slot.writeAt(m_buf.data() + at % kChunkBytes, n, static_cast<off_t>(at));
        }
        m_progress.fetch_add(n, std::memory_order_relaxed);
        at += n;
        m_fileBytes = at;
    }
}

void Writer::makeFile(std::uint64_t bytes, const Place &name, ChunkEvents &events)
{
    if (bytes < kChunkBytes)
        makeLess64(bytes, name, &events);
    else
        makeUP64(bytes, name, events);
}

void Writer::makeUP64(std::uint64_t bytes, const Place &name, ChunkEvents &events)
{
    const std::uint64_t chunks = bytes / kChunkBytes;
    const std::size_t rest = static_cast<std::size_t>(bytes % kChunkBytes);
    m_buf.resizeKeep(kChunkBytes);
    FileSlot slot = replaceAndCreate(name);
    OpenGuard guard(m_buf, m_open, slot);
    bool direct = false;
    keepingWhatFits(slot, [&] { direct = writeDirect(slot, bytes, &events, true); });
    if (direct)
        return;
    DriveClock drive(slot, &events, true, m_pacing);
    keepingWhatFits(slot, [&] {
        for (std::uint64_t i = 1; i <= chunks; ++i) {
            const std::uint64_t at = m_fileBytes;
            const std::size_t wrote = writeChunk(slot, kChunkBytes, at, &events);
            if (!drive.written(at, wrote) || m_stoppedWithin) {
                m_stoppedWithin = true;
                return;
            }
            events.chunkWritten(static_cast<long long>(i));
            if (events.stopRequested())
                break;
        }
        if (rest > 0 && !stopNow(&events)) {
            const std::uint64_t at = m_fileBytes;
            const std::size_t wrote = writeChunk(slot, rest, at, &events);
            if (!drive.written(at, wrote))
                m_stoppedWithin = true;
        }
    });
    m_stoppedWithin = finishFile(slot, drive, m_stoppedWithin);
}

void Writer::makeLess64(std::uint64_t bytes, const Place &name, ChunkEvents *events)
{
    const std::size_t n = WriteBuffer::bytesUsedBy(bytes);
    m_buf.resizeKeep(n);
    FileSlot slot = replaceAndCreate(name);
    OpenGuard guard(m_buf, m_open, slot);
    bool direct = false;
    keepingWhatFits(slot, [&] { direct = writeDirect(slot, bytes, events, false); });
    if (direct)
        return;
    DriveClock drive(slot, events, false, m_pacing);
    keepingWhatFits(slot, [&] { drive.written(0, writeChunk(slot, n, 0, events)); });
    m_stoppedWithin = finishFile(slot, drive, m_stoppedWithin);
}

std::uint64_t Writer::fWrite(const Place &name, std::uint64_t bytes, bool rnd, Random &rng,
                             const PieceRoomFn &freeSpace, const ChunkEvents &events, std::optional<FileId> &made)
{
    // A fresh pattern over just the bytes this piece writes: a small piece
    // costs in proportion to its size.
    if (rnd)
        m_buf.makeRndData(rng, WriteBuffer::bytesUsedBy(bytes));
    else
        m_buf.resizeKeep(kChunkBytes);
    m_pieceCreated = false;
    m_stoppedWithin = stopNow(&events);
    if (m_stoppedWithin || freeSpace() < bytes)
        return 0;
    const std::uint64_t chunks = bytes / kChunkBytes;
    const std::size_t rest = static_cast<std::size_t>(bytes % kChunkBytes);
    // A later piece goes only into the file the first one created; when that
    // file is gone (Del Files at an event point), it is created again as
    // this job's own. A file someone put in its place is never written.
    std::optional<FileSlot> opened;
    if (made) {
        try {
            opened.emplace(FileSlot::reopen(name, *made));
        } catch (const StorageError &e) {
            if (e.error() != ENOENT)
                throw;
        }
    }
    if (!opened) {
        opened.emplace(FileSlot::create(name));
        m_pieceCreated = true;
    }
    FileSlot &slot = *opened;
    made = slot.id();
    OpenGuard guard(m_buf, m_open, slot);
    // Every piece goes at the end as the file stands right before the write:
    // the first as it was just opened, later ones as read again.
    bool first = true;
    auto end = [&] {
        const off_t len = first ? slot.lengthAtOpen() : slot.length();
        first = false;
        return len;
    };
    std::uint64_t written = 0;
    auto writeAtEnd = [&](std::size_t n) {
        const off_t at = end();
        if (m_stamp)
            stampBuffer(static_cast<std::uint64_t>(at), n);
        else
            m_buf.resizeKeep(n);
        slot.reserve(at, m_buf.size());
        written += writeSteps(slot, m_buf.size(), static_cast<std::uint64_t>(at), &events);
    };
    for (std::uint64_t i = 1; i <= chunks && !m_stoppedWithin; ++i) {
        writeAtEnd(kChunkBytes);
        if (events.stopRequested())
            break;
    }
    if (rest > 0 && !m_stoppedWithin && !stopNow(&events))
        writeAtEnd(rest);
    slot.close();
    return written;
}

bool Writer::flushPieces(const Place &name, FileId made, const ChunkEvents &events)
{
    constexpr std::size_t kStep = std::size_t(4) << 20;
    FileSlot slot = FileSlot::reopen(name, made);
    const std::uint64_t length = static_cast<std::uint64_t>(slot.length());
    for (std::uint64_t at = 0; at + kStep < length; at += kStep) {
        if (events.endRequested()) {
            slot.close();
            return false;
        }
        slot.waitWritten(static_cast<off_t>(at), kStep);
    }
    slot.flushToDrive();
    slot.close();
    return true;
}

}   // namespace zfm
