// SPDX-License-Identifier: GPL-3.0-or-later
// A file's bytes written straight to the drive (O_DIRECT), past the page
// cache, with several writes in flight on threads of their own: a fast drive
// is kept busy without a core copying every byte into the cache first.
// Stamped data is made by the thread that writes it, into a buffer of its
// own, so making it never waits for a write, nor a write for it.
#pragma once

#include "storage/stamp.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zfm {

// Direct writes want their buffers, offsets and lengths aligned to this.
inline constexpr std::size_t kDirectAlign = 4096;

// Whether files in `folder` open for direct writes: asked with an unnamed
// file of the program's own there (O_TMPFILE, gone when it is closed), with
// nothing written; none where that cannot be asked (a file system without
// unnamed files, a folder that cannot be written).
std::optional<bool> folderTakesDirectWrites(const QByteArray &folder);

class DirectWrites {
public:
    // What the steps hold: the same bytes in every chunk (zeros, a random
    // pattern: step k of a chunk writes `fixed` from k's place in the
    // chunk), or stamped data made for each step's place in the file.
    struct Data {
        const std::uint8_t *fixed = nullptr;
        std::optional<Stamp> stamp;
        std::optional<RunHead> head;   // the run's head, in the file's first sector
    };

    // A write holds what the drive takes in about this time, as its last
    // writes took it: from 1 MiB at first, doubling while writes are quick,
    // up to `step`; smaller as soon as one is slow. Stop and End then wait
    // for little more than this on a slow drive, and a fast one gets large
    // writes.
    static constexpr double kWriteSeconds = 0.25;
    static constexpr std::size_t kFirstStep = std::size_t{1} << 20;

    // `step`: bytes a write at most (a multiple of kDirectAlign); `threads`:
    // writes in flight; `progress` counts every byte written.
    DirectWrites(int fd, Data data, std::size_t step, std::size_t threads, std::atomic<std::uint64_t> &progress);
    // Drops what is queued, waits for the writes in flight, and joins.
    ~DirectWrites();
    DirectWrites(const DirectWrites &) = delete;
    DirectWrites &operator=(const DirectWrites &) = delete;

    // Writes the first step of chunk `number` at `offset` on the caller's
    // thread: 0, or the errno of the failure (EINVAL: the file system takes
    // no direct writes after all). Nothing else may be queued yet.
    int writeNow(std::uint64_t number, std::uint64_t offset, std::size_t bytes);
    // Queues [offset, offset + bytes) as chunk `number` (1, 2, ...), in
    // steps; offset and bytes are multiples of kDirectAlign.
    void queue(std::uint64_t number, std::uint64_t offset, std::size_t bytes);

    struct Done {
        bool whole = false;   // every step of the chunk written
        double at = 0;   // when its last step was
    };
    // Waits until chunk `number` is written, or `giveUp` says so (asked
    // every 20 ms), or a write failed: then it is not whole.
    Done wait(std::uint64_t number, const std::function<bool()> &giveUp);
    // At most `n` writes at once from here on (1 up to the threads).
    void setInFlight(std::size_t n);
    // The size the next write takes.
    std::size_t stepNow() const;
    // No more steps start; the queued ones are dropped.
    void cancel();
    // Waits for the writes in flight, then tells how many bytes from `from`
    // on are written without a gap.
    std::uint64_t writtenFrom(std::uint64_t from);
    // The errno of the first write that failed, or 0.
    int firstError() const;

private:
    struct Step {
        std::uint64_t chunk, offset;
        std::size_t bytes;
    };
    struct ChunkState {
        std::uint64_t left = 0;   // bytes
        bool failed = false;
        double at = 0;
    };
    void work();
    int writeStep(const Step &s, std::uint8_t *own);
    void finished(const Step &s, int error, double took);
    // The front of the queue, up to the step's size; the step's size after
    // a write of `bytes` that took `took` seconds. Both with the lock held.
    Step takeStep();
    void resize(std::size_t bytes, double took);

    const int m_fd;
    const Data m_data;
    const std::size_t m_step;
    std::atomic<std::uint64_t> &m_progress;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Step> m_queue;
    std::map<std::uint64_t, ChunkState> m_chunks;
    std::map<std::uint64_t, std::uint64_t> m_written;   // start -> end, merged
    std::size_t m_inFlight = 0;
    std::size_t m_limit = 1;   // writes at once
    std::size_t m_stepNow;   // bytes the next write takes
    bool m_cancelled = false, m_quit = false;
    int m_error = 0;
    std::vector<std::thread> m_threads;
};

}   // namespace zfm
