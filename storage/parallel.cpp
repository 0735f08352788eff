// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/parallel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace zfm {

namespace {

// One caller's pieces. It lives on the caller's stack: the caller returns
// only once every piece has run and the batch is out of the queue.
struct Batch {
    void (*call)(void *, std::size_t) = nullptr;
    void *context = nullptr;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;   // under the pool's mutex
};

// The workers, started the first time they are needed and kept until the
// program ends: a thread started for each piece would cost more than a
// piece of a chunk takes on a fast drive.
class Pool {
public:
    static Pool &shared()
    {
        // Never destroyed: its workers wait on it until the program exits.
        static Pool *const pool = new Pool;
        return *pool;
    }

    void run(Batch &b)
    {
        {
            std::lock_guard lock(m_mutex);
            startWorkers(b.pieces - 1);
            m_batches.push_back(&b);
        }
        m_wake.notify_all();
        for (std::size_t k; (k = b.next.fetch_add(1)) < b.pieces;) {
            b.call(b.context, k);
            std::lock_guard lock(m_mutex);
            ++b.done;
        }
        std::unique_lock lock(m_mutex);
        std::erase(m_batches, &b);
        m_finished.wait(lock, [&] { return b.done == b.pieces; });
    }

private:
    Pool() = default;

    // With the mutex held.
    void startWorkers(std::size_t wanted)
    {
        // A thread the system will not start leaves its pieces to the
        // callers: slower, never an end of the program.
        try {
            for (; m_workers < wanted; ++m_workers)
                std::thread([this] { work(); }).detach();
        } catch (const std::system_error &) {
        }
    }

    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_batches.empty(); });
            Batch *const b = m_batches.front();
            const std::size_t k = b->next.fetch_add(1);
            if (k + 1 >= b->pieces)
                m_batches.pop_front();   // no piece left to take
            if (k >= b->pieces)
                continue;
            lock.unlock();
            b->call(b->context, k);
            lock.lock();
            if (++b->done == b->pieces)
                m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_finished;
    std::deque<Batch *> m_batches;
    std::size_t m_workers = 0;
};

}   // namespace

void runPieces(std::size_t pieces, void (*call)(void *context, std::size_t k), void *context)
{
    if (pieces <= 1) {
        if (pieces == 1)
            call(context, 0);
        return;
    }
    Batch b;
    b.call = call;
    b.context = context;
    b.pieces = pieces;
    Pool::shared().run(b);
}

}   // namespace zfm
