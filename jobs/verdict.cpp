// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verdict.h"

#include "storage/parallel.h"
#include "storage/writebuffer.h"

#include <algorithm>
#include <cstring>

namespace zfm {

void SectorCounts::add(SectorState s, std::uint64_t bytes)
{
    switch (s) {
    case SectorState::Ok:
        ok += bytes;
        break;
    case SectorState::Changed:
        changed += bytes;
        break;
    case SectorState::Overwritten:
        overwritten += bytes;
        break;
    case SectorState::Swapped:
        swapped += bytes;
        break;
    case SectorState::Stale:
        stale += bytes;
        break;
    case SectorState::Corrupt:
        corrupt += bytes;
        break;
    }
}

namespace {

constexpr std::size_t kPattern = WriteBuffer::kPattern;

bool allZero(const std::uint8_t *p, std::size_t n)
{
    static const std::uint8_t zeros[kSector] = {};
    return std::memcmp(p, zeros, n) == 0;
}

}   // namespace

SectorChecker::SectorChecker(DataKind kind, const Stamp &stamp, std::uint64_t pieceLength, std::uint64_t lastPiece)
    : m_kind(kind), m_stamp(stamp), m_pieceLength(pieceLength), m_lastPiece(lastPiece)
{
}

void SectorChecker::check(const std::uint8_t *data, std::size_t n, std::uint64_t offset)
{
    if (m_kind == DataKind::Random) {
        // Each piece's pattern comes from its start: checked in order.
        for (std::size_t at = 0; at < n; at += kSector) {
            const std::size_t len = std::min(kSector, n - at);
            const SectorState s = randomSector(data + at, len, offset + at);
            counts.add(s, len);
            if (s != SectorState::Ok && !firstBad)
                firstBad = offset + at;
        }
        return;
    }
    // Every sector stands on its own: pieces of the stretch at once, their
    // findings added up in order.
    struct Found {
        SectorCounts counts;
        std::optional<std::uint64_t> firstBad;
    };
    std::vector<Found> found(partsFor(n, std::size_t(4) << 20));
    inParallel(n, std::size_t(4) << 20, kSector, [&](std::size_t k, std::size_t begin, std::size_t end) {
        Found &f = found[k];
        for (std::size_t at = begin; at < end; at += kSector) {
            const std::size_t len = std::min(kSector, end - at);
            const SectorState s = sector(data + at, len, offset + at);
            f.counts.add(s, len);
            if (s != SectorState::Ok && !f.firstBad)
                f.firstBad = offset + at;
        }
    });
    for (const Found &f : found) {
        counts += f.counts;
        if (f.firstBad && !firstBad)
            firstBad = f.firstBad;
    }
}

SectorState SectorChecker::sector(const std::uint8_t *p, std::size_t len, std::uint64_t offset) const
{
    if (m_kind == DataKind::Zero)
        return allZero(p, len) ? SectorState::Ok : SectorState::Corrupt;
    return checkStampedSector(p, len, m_stamp, offset);
}

// Each RndData piece repeats its own first 8192 bytes.
SectorState SectorChecker::randomSector(const std::uint8_t *p, std::size_t len, std::uint64_t offset)
{
    bool good = true;
    std::uint64_t x = offset;
    const std::uint64_t end = offset + len;
    while (x < end) {
        std::uint64_t piece = 0, start = 0, stop = end;
        if (m_pieceLength > 0) {
            piece = std::min(x / m_pieceLength, m_lastPiece);
            start = piece * m_pieceLength;
            if (piece < m_lastPiece)
                stop = std::min(end, start + m_pieceLength);
        }
        if (piece != m_piece) {
            m_piece = piece;
            m_pattern.clear();
        }
        std::uint64_t rel = x - start;
        const std::uint8_t *seg = p + (x - offset);
        std::size_t segLen = static_cast<std::size_t>(stop - x);
        if (rel < kPattern) {
            const std::size_t take = std::min<std::size_t>(segLen, static_cast<std::size_t>(kPattern - rel));
            m_pattern.insert(m_pattern.end(), seg, seg + take);
            seg += take;
            segLen -= take;
            rel += take;
        }
        for (std::size_t q = static_cast<std::size_t>(rel % kPattern); segLen > 0; q = 0) {
            const std::size_t k = std::min(segLen, kPattern - q);
            if (std::memcmp(seg, m_pattern.data() + q, k) != 0)
                good = false;
            seg += k;
            segLen -= k;
        }
        x = stop;
    }
    return good ? SectorState::Ok : SectorState::Corrupt;
}

SectorCounts &SectorCounts::operator+=(const SectorCounts &o)
{
    ok += o.ok;
    changed += o.changed;
    overwritten += o.overwritten;
    swapped += o.swapped;
    stale += o.stale;
    corrupt += o.corrupt;
    return *this;
}

FileVerdict verdictOf(const FileFindings &f)
{
    const SectorCounts &s = f.sectors;
    FileVerdict v;
    v.okBytes = s.ok;
    // Bytes it should hold that were not read are not as written.
    v.badBytes = s.bad() + (f.expected > f.read ? f.expected - f.read : 0);
    if (f.readFailed)
        v.verdict = Verdict::Unreadable;
    else if (s.swapped)
        v.verdict = Verdict::Swapped;
    else if (s.overwritten)
        v.verdict = Verdict::Overwritten;
    else if (s.corrupt)
        v.verdict = Verdict::Corrupt;
    else if (s.stale)
        v.verdict = Verdict::Stale;
    else if (s.changed)
        v.verdict = Verdict::Changed;
    else if (f.length < f.expected)
        v.verdict = Verdict::Short;
    else if (f.length > f.expected) {
        // Grown past what was written: the bytes beyond are not the run's.
        const std::uint64_t beyond = f.length - f.expected;
        v.verdict = Verdict::Changed;
        v.badBytes += beyond;
        v.okBytes -= std::min(v.okBytes, beyond);
    }
    auto earliest = [&](std::uint64_t at) { v.firstBad = v.firstBad ? std::min(*v.firstBad, at) : at; };
    if (f.firstBadSector)
        earliest(*f.firstBadSector);
    if (f.expected > f.read)
        earliest(f.read);
    if (f.length > f.expected)
        earliest(f.expected);
    return v;
}

}   // namespace zfm
