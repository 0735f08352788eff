// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/stamp.h"

#include <QtEndian>
#include <algorithm>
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

std::uint64_t seedFor(std::uint64_t file, std::uint64_t offset)
{
    SplitMix m{kStampMagic ^ (file * 0xd1342543de82ef95ull)};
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

void body(std::uint8_t *out, std::uint64_t file, std::uint64_t offset)
{
    SplitMix m{seedFor(file, offset)};
    for (std::size_t at = kStampHeader; at < kSector; at += 8)
        put(out + at, m.next());
}

}   // namespace

void stampSector(std::uint8_t *out, std::uint64_t file, std::uint64_t offset, std::uint64_t length)
{
    put(out, kStampMagic);
    put(out + 8, file);
    put(out + 16, offset);
    put(out + 24, length);
    body(out, file, offset);
}

void fillStamped(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::size_t n)
{
    std::uint8_t sector[kSector];
    std::uint64_t at = offset;
    const std::uint64_t end = offset + n;
    while (at < end) {
        const std::uint64_t start = at - at % kSector;
        const std::size_t skip = std::size_t(at - start);
        const std::size_t take = std::size_t(std::min<std::uint64_t>(kSector - skip, end - at));
        if (skip == 0 && take == kSector) {
            stampSector(out, stamp.file, start, stamp.length);
        } else {
            stampSector(sector, stamp.file, start, stamp.length);
            std::memcpy(out, sector + skip, take);
        }
        out += take;
        at += take;
    }
}

SectorState checkStampedSector(const std::uint8_t *got, std::size_t n, const Stamp &expected, std::uint64_t offset)
{
    std::uint8_t want[kSector];
    stampSector(want, expected.file, offset, expected.length);
    if (std::memcmp(got, want, n) == 0)
        return SectorState::Ok;
    if (n < kStampHeader || get(got) != kStampMagic)
        return SectorState::Corrupt;
    const std::uint64_t file = get(got + 8), at = get(got + 16);
    if (file == expected.file && at == offset)
        return SectorState::Changed;
    // A whole sector from elsewhere: its body is the one its own header names.
    stampSector(want, file, at, get(got + 24));
    return std::memcmp(got + kStampHeader, want + kStampHeader, n - kStampHeader) == 0 ? SectorState::Overwritten
                                                                                       : SectorState::Corrupt;
}

bool stampedLength(const std::uint8_t *sector, std::size_t n, std::uint64_t file, std::uint64_t *length)
{
    if (n < kStampHeader || get(sector) != kStampMagic || get(sector + 8) != file || get(sector + 16) != 0)
        return false;
    *length = get(sector + 24);
    return true;
}

}   // namespace zfm
