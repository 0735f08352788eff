#include "writers.h"

#include "clock.h"
#include "formats.h"
#include "storageerror.h"

#include <cmath>
#include <optional>

namespace zfm {

namespace {

// Marks the slot open for the buffer and for Del Files, and undoes that on
// every way out.
class OpenGuard {
public:
    OpenGuard(WriteBuffer &buf, std::optional<FileId> &open, const FileSlot &slot)
        : m_buf(buf), m_open(open)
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

constexpr std::size_t kChunkBytes = WriteBuffer::kMax;

// Times every write of the buffer until it is on the drive. The drive takes
// one chunk while the program hands it the next: each chunk is started on its
// way as soon as it is written, the one before is waited for, timed and
// dropped from the cache. The last one is timed after the file's flush.
class DriveClock {
public:
    DriveClock(FileSlot &slot, ChunkEvents *events) : m_slot(slot), m_events(events), m_last(preciseMs()) {}

    void written(std::uint64_t offset, std::size_t bytes)
    {
        if (bytes == 0)
            return;   // an empty file has no chunk
        m_slot.startWriteback(off_t(offset), bytes);
        if (m_waiting) {
            m_slot.waitWritten(off_t(m_pending.offset), m_pending.bytes);
            report();
        }
        m_pending = Pending{++m_count, offset, bytes};
        m_waiting = true;
    }
    // After the flush of the whole file.
    void flushed()
    {
        if (m_waiting)
            report();
    }

private:
    struct Pending {
        std::uint64_t chunk, offset;
        std::size_t bytes;
    };
    void report()
    {
        const double now = preciseMs();
        if (m_events)
            m_events->chunkOnDrive(m_pending.chunk, m_pending.offset, m_pending.bytes, now - m_last);
        m_last = now;
        m_slot.dropCache(off_t(m_pending.offset), m_pending.bytes);
        m_waiting = false;
    }

    FileSlot &m_slot;
    ChunkEvents *m_events;
    double m_last;
    std::uint64_t m_count = 0;
    Pending m_pending{};
    bool m_waiting = false;   // m_pending is written and not yet timed
};

} // namespace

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
            m_fileBytes = std::uint64_t(slot.length());
        }
        throw;
    }
}

FileSlot Writer::replaceAndCreate(const QString &name)
{
    m_fileBytes = 0;
    removeFileIfPresent(name);
    if (m_replaceGap)
        m_replaceGap(name);
    return FileSlot::create(name);
}

std::uint64_t Writer::bytesFor(double s)
{
    const double chunks = std::floor(s / kChunk);
    if (chunks < 1)
        return WriteBuffer::lengthFor(s);
    return std::uint64_t(chunks) * kChunkBytes + WriteBuffer::lengthFor(s - kChunk * chunks);
}

// One write of the buffer's first n bytes at the end of what the file holds.
void Writer::writeChunk(FileSlot &slot, std::size_t n)
{
    if (m_stamp)
        m_buf.makeStamped(*m_stamp, m_fileBytes, n);
    else
        m_buf.resizeKeep(n);
    slot.write(m_buf.data(), m_buf.size());
    m_fileBytes += n;
}

void Writer::makeFile(double s, const QString &name, ChunkEvents &events)
{
    if (std::floor(s / kChunk) < 1)
        makeLess64(s, name, &events);
    else
        makeUP64(s, name, events);
}

void Writer::makeUP64(double s, const QString &name, ChunkEvents &events)
{
    const double chunks = std::floor(s / kChunk);
    const double rest = s - kChunk * chunks;
    m_buf.resizeKeep(kChunkBytes);
    FileSlot slot = replaceAndCreate(name);
    OpenGuard guard(m_buf, m_open, slot);
    DriveClock drive(slot, &events);
    keepingWhatFits(slot, [&] {
        for (double i = 1; i <= chunks; ++i) {
            const std::uint64_t at = m_fileBytes;
            writeChunk(slot, kChunkBytes);
            drive.written(at, kChunkBytes);
            events.chunkWritten((long long)i);
            if (events.stopRequested())
                break;
        }
        if (rest > 0) {
            const std::uint64_t at = m_fileBytes;
            const std::size_t n = WriteBuffer::lengthFor(rest);
            writeChunk(slot, n);
            drive.written(at, n);
        }
    });
    slot.flushToDrive();
    drive.flushed();
    slot.close();
}

void Writer::makeLess64(double s, const QString &name, ChunkEvents *events)
{
    const std::size_t n = WriteBuffer::lengthFor(s);
    m_buf.resizeKeep(n);
    FileSlot slot = replaceAndCreate(name);
    OpenGuard guard(m_buf, m_open, slot);
    DriveClock drive(slot, events);
    keepingWhatFits(slot, [&] {
        writeChunk(slot, n);
        drive.written(0, n);
    });
    slot.flushToDrive();
    drive.flushed();
    slot.close();
}

std::uint64_t Writer::fWrite(const QString &name, double fSize, bool rnd, Random &rng,
                    const FreeSpaceFn &freeSpace, const ChunkEvents &events,
                    std::optional<FileId> &made)
{
    // A fresh pattern over just the bytes this piece writes: a small piece
    // costs in proportion to its size.
    if (rnd)
        m_buf.makeRndData(rng, WriteBuffer::bytesUsedBy(fSize));
    else
        m_buf.resizeKeep(kChunkBytes);
    if (freeSpace(name) < fSize)
        return 0;
    const double chunks = std::floor(fSize / kChunk);
    const double rest = fSize - kChunk * chunks;
    FileSlot slot = made ? FileSlot::reopen(name, *made) : FileSlot::create(name);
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
    for (double i = 1; i <= chunks; ++i) {
        const off_t at = end();
        if (m_stamp)
            m_buf.makeStamped(*m_stamp, std::uint64_t(at), kChunkBytes);
        slot.reserve(at, m_buf.size());
        slot.writeAt(m_buf.data(), m_buf.size(), at);
        written += m_buf.size();
        if (events.stopRequested())
            break;
    }
    if (rest > 0) {
        const off_t at = end();
        if (m_stamp)
            m_buf.makeStamped(*m_stamp, std::uint64_t(at), WriteBuffer::lengthFor(rest));
        else
            m_buf.resizeKeep(WriteBuffer::lengthFor(rest));
        slot.reserve(at, m_buf.size());
        slot.writeAt(m_buf.data(), m_buf.size(), at);
        written += m_buf.size();
    }
    slot.close();
    return written;
}

void Writer::flushPieces(const QString &name, FileId made)
{
    FileSlot slot = FileSlot::reopen(name, made);
    slot.flushToDrive();
    slot.close();
}

} // namespace zfm
