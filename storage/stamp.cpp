// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/stamp.h"

#include "storage/parallel.h"

#include <QtEndian>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace zfm {

namespace {

// splitmix64: a full-period generator whose every word is a good hash of
// its state, cheap enough to fill sectors at memory speed.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next();
};

std::uint64_t seedFor(std::uint64_t run, std::uint64_t file, std::uint64_t offset)
{
    SplitMix m{kStampMagic ^ run ^ (file * 0xd1342543de82ef95ULL)};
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

// The body's k-th word (k = 1, 2, …) is the generator's k-th word from its
// seed: its output function of seed + k·γ. Each word is made from k alone, so
// a sector's words are made side by side, in the vector units where the
// processor has wide ones (the program picks the widest it finds as it starts).
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
constexpr std::size_t kBodyWords = (kSector - kStampHeader) / 8;
constexpr std::size_t kBodyBlock = 64;   // a whole number of vectors: kBodyWords, rounded up
static_assert(kBodyWords <= kBodyBlock);

std::uint64_t mixed(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t SplitMix::next()
{
    return mixed(state += kGamma);
}

// (Not under the sanitizers: their runtimes are not up yet when the
// processor's choice is made, as the program is loaded.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(ZFM_SANITIZED)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void bodyWords(std::uint64_t *words, std::uint64_t seed)
{
    for (std::size_t k = 0; k < kBodyBlock; ++k)
        words[k] = mixed(seed + (k + 1) * kGamma);
}

void body(std::uint8_t *out, std::uint64_t run, std::uint64_t file, std::uint64_t offset)
{
    std::uint64_t words[kBodyBlock];
    bodyWords(words, seedFor(run, file, offset));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out + kStampHeader, words, kBodyWords * 8);
    } else {
        for (std::size_t k = 0; k < kBodyWords; ++k)
            put(out + kStampHeader + 8 * k, words[k]);
    }
}

// A head sector's layout beyond its header.
constexpr std::size_t kHeadEnd = 56, kHeadFiles = 64, kHeadLast = 72, kHeadHostLength = 80, kHeadHost = 88;
constexpr std::size_t kHeadHostMax = 255, kHeadCheck = 344, kHeadTail = 352;

std::uint64_t headCheck(const std::uint8_t *sector)
{
    SplitMix m{get(sector + 8) ^ 0x48454144ULL};   // "HEAD"
    std::uint64_t h = m.next();
    for (std::size_t at = 0; at < kHeadCheck; at += 8) {
        m.state ^= get(sector + at);
        h ^= m.next();
    }
    return h;
}

void header(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::uint64_t flags)
{
    put(out, kStampMagic);
    put(out + 8, stamp.run);
    put(out + 16, stamp.file);
    put(out + 24, offset);
    put(out + 32, stamp.length);
    put(out + 40, stamp.files);
    put(out + 48, flags);
}

Stamp headerOf(const std::uint8_t *sector)
{
    return Stamp{get(sector + 8), get(sector + 16), get(sector + 32), get(sector + 40), get(sector + 48) & ~kStampHead};
}

bool bodyFits(const std::uint8_t *sector, std::size_t n, std::size_t from)
{
    if (n <= from)
        return true;
    const std::uint64_t run = get(sector + 8), file = get(sector + 16), offset = get(sector + 24);
    if constexpr (std::endian::native == std::endian::little) {
        // The words as they lie in the sector: compared where they were made.
        std::uint64_t words[kBodyBlock];
        bodyWords(words, seedFor(run, file, offset));
        return std::memcmp(sector + from, reinterpret_cast<const std::uint8_t *>(words) + (from - kStampHeader),
                           n - from)
            == 0;
    }
    std::uint8_t want[kSector];
    body(want, run, file, offset);
    return std::memcmp(sector + from, want + from, n - from) == 0;
}

}   // namespace

void headSector(std::uint8_t *out, const Stamp &stamp, const RunHead &head)
{
    std::uint8_t sector[kSector];
    header(sector, stamp, 0, stamp.flags | kStampHead);
    body(sector, stamp.run, stamp.file, 0);
    put(sector + kHeadEnd, head.end);
    put(sector + kHeadFiles, head.files);
    put(sector + kHeadLast, head.lastBytes);
    const std::size_t hostLength = std::min<std::size_t>(static_cast<std::size_t>(head.host.size()), kHeadHostMax);
    put(sector + kHeadHostLength, hostLength);
    std::memset(sector + kHeadHost, 0, kHeadCheck - kHeadHost);
    std::memcpy(sector + kHeadHost, head.host.constData(), hostLength);
    put(sector + kHeadCheck, headCheck(sector));
    std::memcpy(out, sector, kSector);
}

std::optional<RunHead> readHead(const std::uint8_t *sector, std::size_t n, Stamp *stamp)
{
    // A head cut short (a file shorter than a sector) still holds its check
    // word when it reaches the body's last words.
    if (n < kHeadTail || get(sector) != kStampMagic || !(get(sector + 48) & kStampHead) || get(sector + 24) != 0
        || get(sector + kHeadCheck) != headCheck(sector) || !bodyFits(sector, n, kHeadTail))
        return std::nullopt;
    const std::uint64_t hostLength = get(sector + kHeadHostLength);
    if (hostLength > kHeadHostMax)
        return std::nullopt;
    RunHead head;
    head.end = get(sector + kHeadEnd);
    head.files = get(sector + kHeadFiles);
    head.lastBytes = get(sector + kHeadLast);
    head.host = QByteArray(reinterpret_cast<const char *>(sector + kHeadHost), static_cast<qsizetype>(hostLength));
    if (stamp)
        *stamp = headerOf(sector);
    return head;
}

SectorRead readSector(const std::uint8_t *sector, std::size_t n)
{
    SectorRead r;
    static const std::uint8_t zeros[kSector] = {};
    if (std::memcmp(sector, zeros, std::min(n, kSector)) == 0) {
        r.kind = SectorRead::Zero;
        return r;
    }
    if (n < kStampHeader || get(sector) != kStampMagic)
        return r;   // garbage
    r.stamp = headerOf(sector);
    r.offset = get(sector + 24);
    if (r.offset % kSector != 0)
        return r;
    if (get(sector + 48) & kStampHead) {
        // A head too short for its check word holds only its header, which
        // matched: all that can be told of it.
        if ((r.head = readHead(sector, n, nullptr)) || n < kHeadTail)
            r.kind = SectorRead::Whole;
        else
            r.kind = SectorRead::Damaged;
        return r;
    }
    r.kind = bodyFits(sector, n, kStampHeader) ? SectorRead::Whole : SectorRead::Damaged;
    return r;
}

std::uint64_t newRunId()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void stampSector(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset)
{
    header(out, stamp, offset, stamp.flags);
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
    static const std::uint8_t zeros[kSector] = {};
    if (std::memcmp(got, zeros, std::min(n, kSector)) == 0)
        return SectorState::Zero;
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
    const SectorRead r = readSector(sector, n);
    if (r.kind != SectorRead::Whole)
        return false;
    *stamp = r.stamp;
    *offset = r.offset;
    return true;
}

}   // namespace zfm
