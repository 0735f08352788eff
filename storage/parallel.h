// SPDX-License-Identifier: GPL-3.0-or-later
// Work that one core makes too slowly for a fast drive, spread over the
// machine's cores: a range cut into pieces that the caller's thread and a
// few workers kept for the whole run take one by one, all waited for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zfm {

// The parts [0, n) is cut into: at least `grain` each, no more than the
// machine has cores to spare.
inline std::size_t partsFor(std::size_t n, std::size_t grain)
{
    // Asked of the system once: the cores do not change during a run.
    static const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(n / std::max<std::size_t>(grain, 1), 1,
                                   std::min<std::size_t>(cores > 2 ? cores - 1 : cores, 8));
}

// Runs call(context, k) for each k in [0, pieces) and returns once all have
// run. The caller's thread takes pieces too, so every piece runs even when
// the workers are busy with another caller's or could not be started.
// call must not throw.
void runPieces(std::size_t pieces, void (*call)(void *context, std::size_t k), void *context);

// Runs f(piece, begin, end) for each piece of [0, n), ends a multiple of
// `align`; rethrows the first exception a piece threw.
template <class F>
void inParallel(std::size_t n, std::size_t grain, std::size_t align, F &&f)
{
    const std::size_t pieces = partsFor(n, grain);
    if (pieces == 1) {
        f(std::size_t(0), std::size_t(0), n);
        return;
    }
    const std::size_t each = (n / pieces + align - 1) / align * align;
    std::vector<std::exception_ptr> errors(pieces);
    auto run = [&](std::size_t k) {
        const std::size_t begin = std::min(n, k * each), end = k + 1 == pieces ? n : std::min(n, (k + 1) * each);
        try {
            if (begin < end)
                f(k, begin, end);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    runPieces(
        pieces, [](void *context, std::size_t k) { (*static_cast<decltype(run) *>(context))(k); }, &run);
    for (const std::exception_ptr &e : errors)
        if (e)
            std::rethrow_exception(e);
}

}   // namespace zfm
