// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/stamp.h"

#include "storage/parallel.h"

#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cstring>

namespace zfm {

namespace {

// splitmix64: a full-period generator whose every word is a good hash of
// its state, cheap enough to fill sectors at memory speed.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

std::uint64_t seedFor(std::uint64_t run, std::uint64_t file, std::uint64_t offset)
{
    SplitMix m{kStampMagic ^ run ^ (file * 0xd1342543de82ef95ull)};
    m.state ^= m.next() + offset;
    return m.next();
}

void put(std::uint8_t *out, std::uint64_t v)
{
    qToLittleEndian(v, out);
}

std::uint64_t get(const std::uint8_t *in)
{
    return qFromLittleEndian<std::uint64_t>(in);
}

void body(std::uint8_t *out, std::uint64_t run, std::uint64_t file, std::uint64_t offset)
{
    SplitMix m{seedFor(run, file, offset)};
    for (std::size_t at = kStampHeader; at < kSector; at += 8)
        put(out + at, m.next());
}

}   // namespace

std::uint64_t newRunId()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void stampSector(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset)
{
    put(out, kStampMagic);
    put(out + 8, stamp.run);
    put(out + 16, stamp.file);
    put(out + 24, offset);
    put(out + 32, stamp.length);
    put(out + 40, stamp.files);
    put(out + 48, stamp.flags);
    body(out, stamp.run, stamp.file, offset);
}

namespace {

void fillStampedHere(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::size_t n)
{
    std::uint8_t sector[kSector];
    std::uint64_t at = offset;
    const std::uint64_t end = offset + n;
    while (at < end) {
        const std::uint64_t start = at - at % kSector;
        const std::size_t skip = static_cast<std::size_t>(at - start);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kSector - skip, end - at));
        if (skip == 0 && take == kSector) {
            stampSector(out, stamp, start);
        } else {
            stampSector(sector, stamp, start);
            std::memcpy(out, sector + skip, take);
        }
        out += take;
        at += take;
    }
}

}   // namespace

void fillStamped(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::size_t n)
{
    // Pieces that begin where a sector does, so each sector is made once.
    const std::size_t lead =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, (kSector - offset % kSector) % kSector));
    fillStampedHere(out, stamp, offset, lead);
    inParallel(n - lead, std::size_t(4) << 20, kSector, [&](std::size_t, std::size_t begin, std::size_t end) {
        fillStampedHere(out + lead + begin, stamp, offset + lead + begin, end - begin);
    });
}

SectorState checkStampedSector(const std::uint8_t *got, std::size_t n, const Stamp &expected, std::uint64_t offset)
{
    std::uint8_t want[kSector];
    stampSector(want, expected, offset);
    if (std::memcmp(got, want, n) == 0)
        return SectorState::Ok;
    if (n < kStampHeader || get(got) != kStampMagic)
        return SectorState::Corrupt;
    const std::uint64_t run = get(got + 8), file = get(got + 16), at = get(got + 24);
    if (run == expected.run && file == expected.file && at == offset)
        return SectorState::Changed;
    // A whole sector from elsewhere: its body is the one its own header names.
    Stamp theirs;
    std::uint64_t theirOffset = 0;
    if (!readStamp(got, n, &theirs, &theirOffset))
        return SectorState::Corrupt;
    if (theirs.run != expected.run)
        return SectorState::Stale;
    return theirs.file == expected.file ? SectorState::Overwritten : SectorState::Swapped;
}

bool readStamp(const std::uint8_t *sector, std::size_t n, Stamp *stamp, std::uint64_t *offset)
{
    if (n < kStampHeader || get(sector) != kStampMagic)
        return false;
    const Stamp s{get(sector + 8), get(sector + 16), get(sector + 32), get(sector + 40), get(sector + 48)};
    const std::uint64_t at = get(sector + 24);
    if (at % kSector != 0)
        return false;
    std::uint8_t want[kSector];
    body(want, s.run, s.file, at);
    if (std::memcmp(sector + kStampHeader, want + kStampHeader, n - kStampHeader) != 0)
        return false;
    *stamp = s;
    *offset = at;
    return true;
}

}   // namespace zfm
