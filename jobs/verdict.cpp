// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verdict.h"

#include <algorithm>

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
