// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/writebuffer.h"

#include "storage/formats.h"

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zfm {

Random::Random()
{
    seedFromClock();
}

void Random::seedFromClock()
{
    const auto t = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    std::seed_seq seq{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(std::uint64_t(t) >> 32)};
    m_engine.seed(seq);
}

WriteBuffer::~WriteBuffer()
{
    release();
}

std::uint8_t WriteBuffer::patternByte(double r)
{
    return static_cast<std::uint8_t>(roundHalfEven(r * 255.0));
}

void WriteBuffer::ensureStorage()
{
    if (m_data && m_data != m_small)
        return;
    // calloc hands out zero pages without touching them: growing to 64 MiB of
    // zero bytes costs no memset.
    // The small idle buffer only ever holds zero bytes, so nothing is copied.
    auto *big = static_cast<std::uint8_t *>(std::calloc(kMax, 1));
    if (!big)
        throw std::bad_alloc();
    m_dirtyEnd = 0;
    m_data = big;
}

void WriteBuffer::release()
{
    if (m_data && m_data != m_small)
        std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_dirtyEnd = 0;
}

void WriteBuffer::resizeKeep(std::size_t n)
{
    if (n > kMax)
        n = kMax;
    if (n > sizeof m_small)
        ensureStorage();
    else if (!m_data) {
        m_data = m_small;
        std::memset(m_small, 0, sizeof m_small);
        m_dirtyEnd = 0;
    }
    if (n > m_size && m_dirtyEnd > m_size) {
        const std::size_t end = std::min(n, m_dirtyEnd);
        std::memset(m_data + m_size, 0, end - m_size);
        if (end == m_dirtyEnd)
            m_dirtyEnd = m_size;
    }
    m_size = n;
}

void WriteBuffer::resetZero(std::size_t n)
{
    if (n > kMax)
        n = kMax;
    if (n <= sizeof m_small) {
        // Idle again: give the 64 MiB back.
        release();
        m_data = m_small;
        std::memset(m_small, 0, sizeof m_small);
        m_size = n;
        m_dirtyEnd = 0;
        return;
    }
    ensureStorage();
    std::memset(m_data, 0, std::min(m_dirtyEnd, kMax));
    m_dirtyEnd = 0;
    m_size = n;
}

void WriteBuffer::makeRndData(Random &rng, std::size_t n)
{
    n = std::min(n, kMax);
    ensureStorage();
    // patternByte for each draw, with the rounding mode set once for all.
    const int mode = std::fegetround();
    if (mode != FE_TONEAREST)
        std::fesetround(FE_TONEAREST);
    // Only the draws for the bytes that will be written are made; the
    // generator still moves on by all 8192, so every later pattern is the
    // one a full draw would have given.
    const std::size_t draws = std::min(n, kPattern);
    std::uint8_t *out = m_data;
    for (std::size_t j = 0; j < draws; ++j) {
        // Adding and taking away 2^52 rounds a number below 2^52 to a whole
        // one, halves to even (the compiler keeps both steps without
        // -ffast-math): r * 255 lies in [0, 255).
        const double x = rng.next() * 255.0 + 0x1p52;
        out[j] = static_cast<std::uint8_t>(x - 0x1p52);
    }
    if (mode != FE_TONEAREST)
        std::fesetround(mode);
    rng.skip(kPattern - draws);
    // Double the filled stretch until it covers n bytes: at most 13 copies.
    for (std::size_t filled = kPattern; filled < n; filled *= 2)
        std::memcpy(m_data + filled, m_data, std::min(filled, n - filled));
    m_size = n;
    m_dirtyEnd = std::max(m_dirtyEnd, n);
}

void WriteBuffer::makeStamped(const Stamp &stamp, std::uint64_t offset, std::size_t n)
{
    n = std::min(n, kMax);
    ensureStorage();
    fillStamped(m_data, stamp, offset, n);
    m_size = n;
    m_dirtyEnd = std::max(m_dirtyEnd, n);
}

void WriteBuffer::endFile()
{
    m_fileOpen = false;
    if (m_pendingReset) {
        m_pendingReset = false;
        resetZero(m_pendingSize);
    }
}

void WriteBuffer::resetZeroWhenIdle(std::size_t n)
{
    if (m_fileOpen) {
        m_pendingReset = true;
        m_pendingSize = n;
    } else {
        resetZero(n);
    }
}

}   // namespace zfm
