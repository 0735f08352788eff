// SPDX-License-Identifier: GPL-3.0-or-later
// The whole-file writer (makeFile: 64 MiB chunks with progress and a stop
// test, or one write for a smaller file) and the appending piece writer
// (fWrite). Both write from the shared WriteBuffer through one FileSlot.
#pragma once

#include "storage/directwrites.h"
#include "storage/fileslot.h"
#include "storage/stamp.h"
#include "storage/writebuffer.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace zfm {

// What a writer tells, and asks, whoever runs it.
class ChunkEvents {
public:
    virtual ~ChunkEvents() = default;
    // After chunk i (1, 2, ...) of a whole file: show progress, let the window
    // react. May throw to abandon the file at once.
    virtual void chunkWritten(long long i) = 0;
    virtual bool stopRequested() const = 0;
    // End: nothing more is written, what is in the cache is left to the
    // system, and no wait for the drive lasts longer than a step. Asked
    // from the writer's threads.
    virtual bool endRequested() const { return false; }
    // A write of the buffer (chunk 1, 2, ... at `offset`, `bytes` long) is on
    // the drive, `ms` after the one before it was (or the file was created).
    virtual void chunkOnDrive(std::uint64_t chunk, std::uint64_t offset, std::uint64_t bytes, double ms)
    {
        (void)chunk, (void)offset, (void)bytes, (void)ms;
    }
};

// How the writes go, for a front end that wants more than the window's whole
// chunks: each write of the buffer cut into steps (progress moves within a
// chunk, and with `stopWithin` Stop acts after the step in flight), and no
// faster than a rate. The defaults are the window's: whole chunks, no cap.
struct WritePacing {
    std::size_t step = 0;   // bytes per write; 0: the whole chunk in one
    double maxBytesPerSecond = 0;   // 0: no cap
    // Stop ends a file within its chunk: nothing more is written to it, and
    // what is still in the cache is left to the system rather than waited for.
    bool stopWithin = false;
};

using FreeSpaceFn = std::function<std::uint64_t(const QString &)>;
// The free bytes of the drive a piece goes to, asked right before it.
using PieceRoomFn = std::function<std::uint64_t()>;

class Writer {
public:
    explicit Writer(WriteBuffer &buf) : m_buf(buf) {}

    // A file of `bytes` under `name`, replacing any file of that name: in
    // chunks of 64 MiB when it has one or more, else in one write.
    void makeFile(std::uint64_t bytes, const Place &name, ChunkEvents &events);
    void makeUP64(std::uint64_t bytes, const Place &name, ChunkEvents &events);
    void makeLess64(std::uint64_t bytes, const Place &name, ChunkEvents *events = nullptr);

    // Append `bytes` to `name`. With `rnd` a fresh pattern is made first.
    // `made` is the file this job created at its first piece: empty until then,
    // when the file is created and `made` set; every later piece goes only into
    // that same file, or into a new one created in its place when it is gone
    // (`made` then names the new one). A piece larger than the free space of
    // the file's drive is skipped: nothing is written and no file is created.
    // Returns the bytes written.
    std::uint64_t fWrite(const Place &name, std::uint64_t bytes, bool rnd, Random &rng, const PieceRoomFn &freeSpace,
                         const ChunkEvents &events, std::optional<FileId> &made);
    // Whether the last fWrite created its file (the first piece, or one in
    // place of a file deleted meanwhile, which may have the same inode
    // number as the file it replaces).
    bool lastPieceCreated() const { return m_pieceCreated; }

    // Push a file that fWrite made to the drive and drop its pages from the
    // cache; the name must still lead to that same file. The drive is waited
    // for a step at a time: End leaves the rest to the system (false).
    static bool flushPieces(const Place &name, FileId made, const ChunkEvents &events);

    // For tests: runs between the replace step and the creation of a whole
    // file, where someone else could put an entry at the name.
    void setReplaceGapHook(std::function<void(const QString &)> hook) { m_replaceGap = std::move(hook); }

    // Whether the last whole file was created (it may since have been cut short).
    bool fileCreated() const { return m_created; }

    // The file being written at this moment, if any.
    std::optional<FileId> openFile() const { return m_open; }

    // Stamped data for what follows (the buffer is filled for each write at
    // its place in the file), or none: the buffer is written as it stands.
    void setStamp(std::optional<Stamp> stamp)
    {
        m_stamp = stamp;
        m_head.reset();
    }
    // Stamped data whose first sector is the run's head.
    void setStamp(const Stamp &stamp, const RunHead &head)
    {
        m_stamp = stamp;
        m_head = head;
    }
    // Writes the run's head again into the first sector of a stamped file this
    // job made (the name must still lead to it), and puts it on the drive.
    static void rewriteHead(const Place &name, FileId made, const Stamp &stamp, const RunHead &head);
    // The file the last whole-file write created.
    std::optional<FileId> lastCreated() const { return m_lastCreated; }
    // The bytes the last whole file holds, also when its writing ended early.
    std::uint64_t fileBytes() const { return m_fileBytes; }

    // Whole files of 1 MiB or more go straight to the drive where the file
    // system takes direct writes (on by default), with up to `inFlight`
    // writes at once (one at first, more as the drive's rate asks for);
    // elsewhere, and for a file's last bytes past a multiple of 4 KiB,
    // through the cache.
    void setDirectWrites(bool on, std::size_t inFlight = kDefaultInFlight)
    {
        m_directWrites = on;
        m_inFlight = std::max<std::size_t>(1, inFlight);
    }
    static constexpr std::size_t kDefaultInFlight = 4;
    // Whether the last whole file went straight to the drive.
    bool lastFileDirect() const { return m_lastDirect; }

    // Takes effect at the next file; the rate is counted from here on.
    void setPacing(const WritePacing &pacing);
    const WritePacing &pacing() const { return m_pacing; }
    // Every byte handed to the system since the writer was made; may be read
    // from any thread while a job writes.
    std::uint64_t bytesWritten() const { return m_progress.load(std::memory_order_relaxed); }
    // Whether the last file's writing ended within a chunk because of Stop.
    bool stoppedWithin() const { return m_stoppedWithin; }

private:
    FileSlot replaceAndCreate(const Place &name);
    // The buffer's first n bytes (made for this place first when stamped) at
    // `at`; returns the bytes written: fewer only when Stop came within.
    std::size_t writeChunk(FileSlot &slot, std::size_t n, std::uint64_t at, const ChunkEvents *events);
    // The buffer's first n bytes at `at`, in steps, at the pace set.
    std::size_t writeSteps(FileSlot &slot, std::size_t n, std::uint64_t at, const ChunkEvents *events);
    bool stopNow(const ChunkEvents *events) const;
    void keepPace(const ChunkEvents *events);
    template <class Writes>
    void keepingWhatFits(FileSlot &slot, Writes &&writes);

    // The buffer's first n bytes made stamped for their place `at`.
    void stampBuffer(std::uint64_t at, std::size_t n);
    // A whole file of `bytes` past the cache, in chunks of 64 MiB (chunked)
    // or as one, on the drive and closed at the end; false, with nothing
    // written, where the file system takes no direct writes.
    bool writeDirect(FileSlot &slot, std::uint64_t bytes, ChunkEvents *events, bool chunked);
    // [from, end) of the file through the cache, from the buffer as it stands
    // (zeros, a pattern) or stamped for its place.
    // After the direct writes: what they left on the drive kept without a
    // gap, the rest through the cache; false when the file ends there.
    std::size_t directStep() const;
    DirectWrites::Data directData() const;
    bool endDirect(FileSlot &slot, DirectWrites &writes, std::uint64_t fileEnd, bool broken);
    void writeBufferedFrom(FileSlot &slot, std::uint64_t from, std::uint64_t end);

    WriteBuffer &m_buf;
    std::optional<Stamp> m_stamp;
    std::optional<RunHead> m_head;
    std::optional<FileId> m_lastCreated;
    std::uint64_t m_fileBytes = 0;
    bool m_created = false;
    std::optional<FileId> m_open;
    std::function<void(const QString &)> m_replaceGap;
    WritePacing m_pacing;
    double m_paceStartMs = 0;
    std::uint64_t m_pacedBytes = 0;
    std::atomic<std::uint64_t> m_progress = 0;
    bool m_stoppedWithin = false;
    bool m_pieceCreated = false;
    bool m_directWrites = true;
    std::size_t m_inFlight = kDefaultInFlight;
    bool m_lastDirect = false;
};

}   // namespace zfm
