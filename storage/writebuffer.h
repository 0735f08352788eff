// SPDX-License-Identifier: GPL-3.0-or-later
// The one write buffer that every writer empties into files, and the random
// pattern that can fill it. Its whole length is written at each write; it
// never holds more than 2^26 bytes.
#pragma once

#include "storage/formats.h"
#include "storage/stamp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

namespace zfm {

// The program's one uniform generator, r in [0, 1), seeded from the clock.
class Random {
public:
    Random();
    void seedFromClock();
    void seed(std::uint64_t s) { m_engine.seed(s); }
    // The value std::generate_canonical<double, 53> gives for the engine, at
    // a fraction of its cost (it takes two logarithms on every draw).
    double next()
    {
        // double(u), rounded once as the conversion rounds, without the
        // conversion's branch on the top bit, which a random number
        // mispredicts every other time: both halves are exact, the sum rounds.
        const std::uint64_t u = m_engine();
        const double d = static_cast<double>(std::uint32_t(u >> 32)) * 0x1p32 + static_cast<double>(std::uint32_t(u));
        const double r = d * 0x1p-64;
        return r < 1.0 ? r : 0x1.fffffffffffffp-1;
    }
    // Moves on as `n` draws would.
    void skip(unsigned long long n) { m_engine.discard(n); }

private:
    std::mt19937_64 m_engine;
};

class WriteBuffer {
public:
    static constexpr std::size_t kMax = kChunkBytes;
    static constexpr std::size_t kPattern = 8192;

    WriteBuffer() = default;
    ~WriteBuffer();
    WriteBuffer(const WriteBuffer &) = delete;
    WriteBuffer &operator=(const WriteBuffer &) = delete;

    // One pattern byte from a draw r in [0, 1): r * 255, halves to even.
    static std::uint8_t patternByte(double r);

    const std::uint8_t *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Resize keeping the first bytes; bytes added by growing are 0.
    void resizeKeep(std::size_t n);
    // Resize to n zero bytes.
    void resetZero(std::size_t n);
    // 8192 random bytes (r * 255, halves to even) repeated over the first `n`
    // bytes (2^26 at most), which become the buffer's length. The same 8192
    // draws are made whatever `n` is, so a file's bytes do not depend on it.
    void makeRndData(Random &rng, std::size_t n = kMax);
    // The stamped bytes [offset, offset + n) of a file (n up to 2^26), which
    // become the buffer's length.
    void makeStamped(const Stamp &stamp, std::uint64_t offset, std::size_t n);
    // How much of the buffer a whole file or piece of `bytes` writes: all of
    // it when it takes one chunk or more, else its rest.
    static std::size_t bytesUsedBy(std::uint64_t bytes)
    {
        return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kMax));
    }

    // While a writer holds a file open across an event point, the buffer must
    // keep its length: a zero reset asked for then waits until the file is
    // closed.
    void beginFile() { m_fileOpen = true; }
    void endFile();
    void resetZeroWhenIdle(std::size_t n);
    bool resetPending() const { return m_pendingReset; }

private:
    void ensureStorage();
    void release();

    std::uint8_t *m_data = nullptr;   // kMax bytes once allocated
    std::size_t m_size = 0;
    std::size_t m_dirtyEnd = 0;   // bytes from here on are known to be 0
    bool m_fileOpen = false;
    bool m_pendingReset = false;
    std::size_t m_pendingSize = 0;
    std::uint8_t m_small[8] = {};   // storage for tiny idle buffers
};

}   // namespace zfm
