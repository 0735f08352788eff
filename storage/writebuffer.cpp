// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/writebuffer.h"

#include "storage/formats.h"
#include "storage/rawio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zfm {

Random::Random()
{
    seedFromClock();
}

void Random::seedFromClock()
{
    seed(static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

void Random::seed(std::uint64_t s)
{
    // The state from splitmix64, as xoshiro's authors advise: never all zero.
    for (std::uint64_t &word : m_s) {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
}

WriteBuffer::~WriteBuffer()
{
    release();
}

void WriteBuffer::ensureStorage()
{
    if (m_data && m_data != m_small)
        return;
    // Fresh anonymous pages are zero without being touched: growing to 64 MiB
    // of zero bytes costs no memset. They are page-aligned, as writes
    // straight to the drive want them.
    // The small idle buffer only ever holds zero bytes, so nothing is copied.
    // It starts on a huge page and asks for them: untouched, it then reads as
    // the system's one huge page of zeros.
    void *pages = ::mmap(nullptr, kMax + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    auto *mapped = static_cast<std::uint8_t *>(pages);
    void *start = pages;
    std::size_t space = kMax + kHugePage;
    std::align(kHugePage, kMax, start, space);   // always fits: one huge page to spare
    auto *big = static_cast<std::uint8_t *>(start);
    const auto lead = static_cast<std::size_t>(big - mapped);
    if (lead > 0)
        ::munmap(mapped, lead);
    ::munmap(big + kMax, kHugePage - lead);
    m_dirtyEnd = 0;
    m_data = big;
    preferHugePages(m_data, kMax);
}

void WriteBuffer::release()
{
    if (m_data && m_data != m_small)
        ::munmap(m_data, kMax);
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

namespace {

// Copies the first `period` bytes of `buf` over [period, n): from the cache
// to the buffer's memory, past the cache where the CPU can.
void repeat(std::uint8_t *buf, std::size_t period, std::size_t n)
{
    std::size_t at = period;
#if defined(__SSE2__)
    // Streaming stores write the buffer without reading its lines first.
    if (n - at >= (std::size_t(1) << 20) && period % 16 == 0 && reinterpret_cast<std::uintptr_t>(buf) % 16 == 0) {
        for (; at + period <= n; at += period)
            for (std::size_t k = 0; k < period; k += 64) {
                const auto *src = reinterpret_cast<const __m128i *>(buf + k);
                auto *dst = reinterpret_cast<__m128i *>(buf + at + k);
                _mm_stream_si128(dst, _mm_load_si128(src));
                _mm_stream_si128(dst + 1, _mm_load_si128(src + 1));
                _mm_stream_si128(dst + 2, _mm_load_si128(src + 2));
                _mm_stream_si128(dst + 3, _mm_load_si128(src + 3));
            }
        _mm_sfence();
    }
#endif
    for (; at < n; at += period)
        std::memcpy(buf + at, buf, std::min(period, n - at));
}

}   // namespace

void WriteBuffer::makeRndData(Random &rng, std::size_t n)
{
    n = std::min(n, kMax);
    ensureStorage();
    const std::size_t made = std::min(n, kPattern);
    std::uint8_t *out = m_data;
    for (std::size_t j = 0; j < made; j += 4) {
        const std::uint64_t u = rng.bits();
        std::uint8_t four[4];
        for (int k = 0; k < 4; ++k)
            four[k] = patternByte(static_cast<std::uint32_t>(u >> (16 * k)) & 0xffffU);
        std::memcpy(out + j, four, std::min<std::size_t>(4, made - j));
    }
    repeat(m_data, kPattern, n);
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

void WriteBuffer::makeStampedHead(const Stamp &stamp, const RunHead &head, std::size_t n)
{
    makeStamped(stamp, 0, n);
    std::uint8_t sector[kSector];
    headSector(sector, stamp, head);
    std::copy(sector, sector + std::min(m_size, kSector), m_data);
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
