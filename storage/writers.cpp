#include "writers.h"

#include "formats.h"
#include "storageerror.h"

#include <cmath>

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

// A file cut short by a full drive is kept: what it holds goes to the drive
// too, and a flush that fails then is reported instead of the full drive.
template <class Writes>
void keepingWhatFits(FileSlot &slot, Writes &&writes)
{
    try {
        writes();
    } catch (const StorageError &e) {
        if (e.diskFull())
            slot.flushToDrive();
        throw;
    }
}

} // namespace

FileSlot Writer::replaceAndCreate(const QString &name)
{
    removeFileIfPresent(name);
    if (m_replaceGap)
        m_replaceGap(name);
    return FileSlot::create(name);
}

void Writer::makeFile(double s, const QString &name, ChunkEvents &events)
{
    if (std::floor(s / kChunk) < 1)
        makeLess64(s, name);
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
    keepingWhatFits(slot, [&] {
        for (double i = 1; i <= chunks; ++i) {
            slot.write(m_buf.data(), m_buf.size());
            events.chunkWritten((long long)i);
            if (events.stopRequested())
                break;
        }
        if (rest > 0) {
            m_buf.resizeKeep(WriteBuffer::lengthFor(rest));
            slot.write(m_buf.data(), m_buf.size());
        }
    });
    slot.flushToDrive();
    slot.close();
}

void Writer::makeLess64(double s, const QString &name)
{
    m_buf.resizeKeep(WriteBuffer::lengthFor(s));
    FileSlot slot = replaceAndCreate(name);
    OpenGuard guard(m_buf, m_open, slot);
    keepingWhatFits(slot, [&] { slot.write(m_buf.data(), m_buf.size()); });
    slot.flushToDrive();
    slot.close();
}

void Writer::fWrite(const QString &name, double fSize, bool rnd, Random &rng,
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
        return;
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
    for (double i = 1; i <= chunks; ++i) {
        const off_t at = end();
        slot.reserve(at, m_buf.size());
        slot.writeAt(m_buf.data(), m_buf.size(), at);
        if (events.stopRequested())
            break;
    }
    if (rest > 0) {
        m_buf.resizeKeep(WriteBuffer::lengthFor(rest));
        const off_t at = end();
        slot.reserve(at, m_buf.size());
        slot.writeAt(m_buf.data(), m_buf.size(), at);
    }
    slot.close();
}

void Writer::flushPieces(const QString &name, FileId made)
{
    FileSlot slot = FileSlot::reopen(name, made);
    slot.flushToDrive();
    slot.close();
}

} // namespace zfm
