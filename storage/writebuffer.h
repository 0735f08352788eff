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

namespace zfm {

// The program's one uniform generator, seeded from the clock: xoshiro256++,
// 64 random bits a draw at a nanosecond or so.
class Random {
public:
    Random();
    void seedFromClock();
    void seed(std::uint64_t s);
    std::uint64_t bits()
    {
        const std::uint64_t out = rotl(m_s[0] + m_s[3], 23) + m_s[0];
        const std::uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return out;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t m_s[4] = {};
};

class WriteBuffer {
public:
    static constexpr std::size_t kMax = kChunkBytes;
    static constexpr std::size_t kPattern = 8192;

    WriteBuffer() = default;
    ~WriteBuffer();
    WriteBuffer(const WriteBuffer &) = delete;
    WriteBuffer &operator=(const WriteBuffer &) = delete;

    // One pattern byte from 16 random bits u: u / 2^16 * 255, rounded, so
    // that 0 and 255 come half as often as each other value.
    static std::uint8_t patternByte(std::uint32_t u16)
    {
        return static_cast<std::uint8_t>((u16 * 255U + 32768U) >> 16);
    }

    const std::uint8_t *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Resize keeping the first bytes; bytes added by growing are 0.
    void resizeKeep(std::size_t n);
    // Resize to n zero bytes.
    void resetZero(std::size_t n);
    // A fresh pattern of 8192 random bytes (patternByte of each 16 bits of
    // the generator's draws) repeated over the first `n` bytes (2^26 at most),
    // which become the buffer's length. Only the bytes written are drawn: a
    // small piece costs in proportion to its size.
    void makeRndData(Random &rng, std::size_t n = kMax);
    // The stamped bytes [offset, offset + n) of a file (n up to 2^26), which
    // become the buffer's length.
    void makeStamped(const Stamp &stamp, std::uint64_t offset, std::size_t n);
    // The stamped bytes from offset 0, whose first sector is the run's head.
    void makeStampedHead(const Stamp &stamp, const RunHead &head, std::size_t n);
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
