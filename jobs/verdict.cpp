// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verdict.h"

#include "storage/parallel.h"
#include "storage/writebuffer.h"

#include <algorithm>
#include <cstring>

namespace zfm {

// Sorts the bytes of a file's sectors into states and turns the totals into one verdict per file,
// without reading anything itself. Zero and random data go through SectorChecker, which knows what
// to expect and counts at once. Stamped data is gathered per run by StampScan, because the run to
// judge by is known only after the files are scanned: newestRun picks it, extentOf works out how
// far it got, and findingsFor turns the per-run totals into states for that run. Both paths end in
// verdictOf. Stretches are merged in file order, since the first stamp seen for a run becomes the
// reference for later ones.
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
    case SectorState::Zero:
        zero += bytes;
        break;
    }
}

namespace {

constexpr std::size_t kPattern = WriteBuffer::kPattern;

bool allZero(const std::uint8_t *p, std::size_t n)
{
    // One sector of zeros is the comparison buffer, so n must not exceed kSector; the callers cut
    // their stretches to that.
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
    // One slot for each part, so the threads share no counter. The grain here has to equal the one
    // given to inParallel, or k could run past the slots.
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
        // Parts are visited in file order, so the first one with a bad sector holds the lowest
        // offset, and an offset kept from an earlier call stays.
        if (f.firstBad && !firstBad)
            firstBad = f.firstBad;
    }
}

SectorState SectorChecker::sector(const std::uint8_t *p, std::size_t len, std::uint64_t offset) const
{
    if (m_kind == DataKind::Zero)
        return allZero(p, len) ? SectorState::Ok : SectorState::Corrupt;
    // Random data never gets here, because check returns before it; what remains is stamped data.
    return checkStampedSector(p, len, m_stamp, offset);
}

// Each RndData piece repeats its own first 8192 bytes.
SectorState SectorChecker::randomSector(const std::uint8_t *p, std::size_t len, std::uint64_t offset)
{
    // A sector may straddle two pieces, so it is compared segment by segment, and one mismatch
    // makes the whole sector corrupt. With pieces of 10000 bytes, the sector at 9728 gives 272
    // bytes to piece 0, compared from pattern position 1536 (9728 % 8192), and 240 bytes to piece
    // 1, which start a new pattern.
    bool good = true;
    std::uint64_t x = offset;
    const std::uint64_t end = offset + len;
    while (x < end) {
        std::uint64_t piece = 0, start = 0, stop = end;
        if (m_pieceLength > 0) {
            // The index is capped at the last piece, which has no upper end: bytes past its
            // nominal length still belong to it and follow its pattern.
            piece = std::min(x / m_pieceLength, m_lastPiece);
            start = piece * m_pieceLength;
            if (piece < m_lastPiece)
                stop = std::min(end, start + m_pieceLength);
        }
        // m_piece starts as the largest 64-bit value, so the first piece met also counts as a
        // change and begins with an empty pattern.
        if (piece != m_piece) {
            m_piece = piece;
            m_pattern.clear();
        }
        std::uint64_t rel = x - start;
        const std::uint8_t *seg = p + (x - offset);
        std::size_t segLen = static_cast<std::size_t>(stop - x);
        // Bytes among the piece's first kPattern become the pattern and are not compared; only
        // what follows them in the segment goes on to the loop below.
        if (rel < kPattern) {
            const std::size_t take = std::min<std::size_t>(segLen, static_cast<std::size_t>(kPattern - rel));
            m_pattern.insert(m_pattern.end(), seg, seg + take);
            seg += take;
            segLen -= take;
            rel += take;
        }
        // Only the first comparison can start inside the pattern; each later one starts at 0,
        // because the one before it ran to the pattern's end.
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

// Includes unreadable, which add never touches. A new state needs its line here, in add and in
// bad(), or its bytes drop out of the totals.
SectorCounts &SectorCounts::operator+=(const SectorCounts &o)
{
    ok += o.ok;
    changed += o.changed;
    overwritten += o.overwritten;
    swapped += o.swapped;
    stale += o.stale;
    corrupt += o.corrupt;
    zero += o.zero;
    unreadable += o.unreadable;
    return *this;
}

FileVerdict verdictOf(const FileFindings &given)
{
    // A copy, because the expected size may be lowered to the actual length. After that the file
    // counts neither as short nor as having unread bytes up to its length.
    FileFindings f = given;
    // A file the run left as it was when it ended early holds what it holds.
    if (f.mayBeShort && f.length < f.expected)
        f.expected = f.length;
    const SectorCounts &s = f.sectors;
    FileVerdict v;
    v.okBytes = s.ok;
    // Bytes it should hold that were not read are not as written.
    v.badBytes = s.bad() + (f.expected > f.read ? f.expected - f.read : 0);
    // The order of the tests is the ranking: one swapped sector outweighs any number of stale
    // ones. Length is looked at only when no sector is bad, though missing bytes are already in
    // badBytes.
    if (f.readFailed || s.unreadable)
        v.verdict = Verdict::Unreadable;
    else if (s.swapped)
        v.verdict = Verdict::Swapped;
    else if (s.overwritten)
        v.verdict = Verdict::Overwritten;
    else if (s.corrupt)
        v.verdict = Verdict::Corrupt;
    else if (s.zero)
        v.verdict = Verdict::Zeroed;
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
        // The sectors past the expected end were counted as ok, so they are moved over. With 1024
        // bytes expected and 1536 found and read as ok, this leaves 1024 ok and 512 bad; the min
        // keeps the unsigned count from wrapping.
        v.badBytes += beyond;
        v.okBytes -= std::min(v.okBytes, beyond);
    }
    // The lowest of up to three candidates wins: a bad sector, the point where reading ended too
    // soon, and the end of what was expected.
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

namespace zfm {

// --- stamped files ---

RunSectors &StampScan::ofRun(std::uint64_t run)
{
    // A plain search in the order the runs were met. The reference points into the vector, so it
    // must not be used after another call that may add a run.
    for (RunSectors &r : runs)
        if (r.run == run)
            return r;
    // The values are given by position: the run, its four counts, then four empty optionals. A
    // field added to RunSectors in between would shift them.
    runs.push_back(RunSectors{run, 0, 0, 0, 0, {}, {}, {}, {}});
    return runs.back();
}

const RunSectors *StampScan::of(std::uint64_t run) const
{
    // Null when the file holds no sector naming this run. The pointer is good only until runs
    // grows.
    for (const RunSectors &r : runs)
        if (r.run == run)
            return &r;
    return nullptr;
}

void firstAt(std::optional<std::uint64_t> &first, std::uint64_t at)
{
    if (!first || at < *first)
        first = at;
}

namespace {

bool sameRunFields(const Stamp &a, const Stamp &b)
{
    // Run and file are left out because they already match here: the entry was found by its run,
    // and only sectors naming this file are compared.
    return a.length == b.length && a.files == b.files && a.flags == b.flags;
}

}   // namespace

void StampScan::add(const std::uint8_t *data, std::size_t n, std::uint64_t offset)
{
    for (std::size_t at = 0; at < n; at += kSector) {
        const std::size_t len = std::min(kSector, n - at);
        const std::uint64_t place = offset + at;
        if (len < kStampHeader) {
            // Too short for a header: it holds the first bytes of its
            // sector's whole form, which only the run tells.
            static const std::uint8_t zeros[kStampHeader] = {};
            if (std::memcmp(data + at, zeros, len) == 0) {
                zero += len;
                firstAt(firstZero, place);
                continue;
            }
            tailAt = place;
            tail.assign(data + at, data + at + len);
            continue;
        }
        const SectorRead r = readSector(data + at, len);
        if (r.kind == SectorRead::Zero) {
            zero += len;
            firstAt(firstZero, place);
            continue;
        }
        if (r.kind == SectorRead::Garbage) {
            garbage += len;
            firstAt(firstGarbage, place);
            continue;
        }
        // The entry is made before the sector's place is tested, so even a run known only from a
        // misplaced header is listed and can be found by newestRun.
        RunSectors &run = ofRun(r.stamp.run);
        firstAt(run.first, place);
        // Own means that the stamp names both this file and this very offset; a sector copied
        // elsewhere fails one of the two.
        const bool ownPlace = r.stamp.file == file && r.offset == place;
        if (r.kind == SectorRead::Damaged) {
            if (!ownPlace) {
                garbage += len;   // a header over bytes of something else: nothing to tell by
                firstAt(firstGarbage, place);
                continue;
            }
            run.changed += len;
            firstAt(run.firstBad, place);
            continue;
        }
        if (!ownPlace) {
            (r.stamp.file == file ? run.otherPlace : run.otherFile) += len;
            firstAt(run.firstBad, place);
            continue;
        }
        // The first intact sector at its own place sets the reference. Later ones that differ in
        // length, file count or flags count as changed, although each is intact by itself.
        if (!run.stamp)
            run.stamp = r.stamp;
        if (!sameRunFields(*run.stamp, r.stamp)) {
            run.changed += len;
            firstAt(run.firstBad, place);
            continue;
        }
        run.own += len;
        if (r.head && place == 0)
            run.head = r.head;
    }
}

void StampScan::merge(const StampScan &later)
{
    for (const RunSectors &theirs : later.runs) {
        RunSectors &mine = ofRun(theirs.run);
        mine.own += theirs.own;
        mine.changed += theirs.changed;
        mine.otherPlace += theirs.otherPlace;
        mine.otherFile += theirs.otherFile;
        if (theirs.first)
            firstAt(mine.first, *theirs.first);
        if (theirs.firstBad)
            firstAt(mine.firstBad, *theirs.firstBad);
        if (!mine.stamp)
            mine.stamp = theirs.stamp;
        else if (theirs.stamp && !sameRunFields(*mine.stamp, *theirs.stamp)) {
            // Own sectors that disagree with the earlier ones on the run's fields.
            mine.changed += theirs.own;
            mine.own -= theirs.own;
            if (theirs.first)
                firstAt(mine.firstBad, *theirs.first);
        }
        if (theirs.head)
            mine.head = theirs.head;
    }
    zero += later.zero;
    garbage += later.garbage;
    if (later.firstZero)
        firstAt(firstZero, *later.firstZero);
    if (later.firstGarbage)
        firstAt(firstGarbage, *later.firstGarbage);
    if (later.tailAt) {
        tailAt = later.tailAt;
        tail = later.tail;
    }
}

void scanInParallel(StampScan &scan, const std::uint8_t *data, std::size_t n, std::uint64_t offset)
{
    constexpr std::size_t kGrain = std::size_t(4) << 20;
    std::vector<StampScan> parts(partsFor(n, kGrain));
    // add compares each stamp with the file number, so every part needs it before the threads
    // start.
    for (StampScan &p : parts)
        p.file = scan.file;
    inParallel(n, kGrain, kSector, [&](std::size_t k, std::size_t begin, std::size_t end) {
        parts[k].add(data + begin, end - begin, offset + begin);
    });
    for (const StampScan &p : parts)
        scan.merge(p);
}

std::optional<std::uint64_t> newestRun(const std::vector<const StampScan *> &scans)
{
    std::optional<std::uint64_t> newestOwn, newest;
    for (const StampScan *s : scans) {
        if (!s)
            continue;
        for (const RunSectors &r : s->runs) {
            if (!newest || r.run > *newest)
                newest = r.run;
            // Runs seen only through another file's sectors are kept apart. If run 7 has own
            // sectors and run 9 appears only as another file's, the answer is 7; with no run of
            // the first sort, the highest number found is taken.
            if ((r.own || r.changed || r.otherPlace) && (!newestOwn || r.run > *newestOwn))
                newestOwn = r.run;
        }
    }
    return newestOwn ? newestOwn : newest;
}

RunExtent extentOf(std::uint64_t run, std::uint64_t base, const std::vector<const StampScan *> &scans)
{
    RunExtent x;
    x.run = run;
    x.base = base;
    const RunSectors *firstFile = nullptr;
    std::uint64_t lastOwn = 0;
    for (const StampScan *s : scans) {
        // This drops numbers up to base only. With base 0, fragmented files would pass and push
        // lastOwn past 2^32, so the scans must be of one kind.
        if (!s || s->file <= base)
            continue;
        const RunSectors *r = s->of(run);
        if (!r)
            continue;
        if (s->file == base + 1)
            firstFile = r;
        if (r->own || r->changed || r->otherPlace)
            lastOwn = std::max(lastOwn, s->file - base);
        // The first stamp with a file count other than zero supplies the plan; the run's first
        // file, if stamped, overrides the file size below.
        if (r->stamp && !x.planned) {
            x.planned = r->stamp->files;
            x.flags = r->stamp->flags;
            x.fileBytes = r->stamp->length;
        }
    }
    if (firstFile && firstFile->stamp)
        x.fileBytes = firstFile->stamp->length;
    const std::optional<RunHead> head = firstFile ? firstFile->head : std::nullopt;
    if (head) {
        x.host = head->host;
        x.end = head->end;
        x.headFound = true;
    }
    if (head && head->end != RunHead::Running) {
        x.files = head->files;
        x.lastBytes = head->lastBytes;
    } else {
        // With own sectors in files 1, 2 and 5, this gives 5, so 3 and 4 are still held to belong
        // to the run. lastBytes stays empty, and so file 5 may end sooner.
        x.files = lastOwn;   // as far as its own sectors are found
    }
    return x;
}

std::uint64_t RunExtent::expectedBytes(std::uint64_t k, const StampScan *scan) const
{
    // The size recorded for the last file goes first, then the length in the file's own stamps,
    // then the run's usual size, which also serves files that have no scan.
    if (k == files && lastBytes)
        return *lastBytes;
    if (scan)
        if (const RunSectors *r = scan->of(run); r && r->stamp)
            return r->stamp->length;
    return fileBytes;
}

FileFindings findingsFor(const StampScan &scan, const RunExtent &run, FileFindings read)
{
    FileFindings f = read;
    // Unsigned, so the file's number must be above the base.
    const std::uint64_t k = scan.file - run.base;
    f.expected = run.expectedBytes(k, &scan);
    f.mayBeShort = run.mayEndSooner(k);
    SectorCounts &c = f.sectors;
    // Starts from the offset that reading found, so an unreadable block ahead of any bad sector
    // stays first.
    std::optional<std::uint64_t> firstBad = f.firstBadSector;
    for (const RunSectors &r : scan.runs) {
        if (r.run != run.run) {
            // Sectors of another run are stale wherever they lie, even those intact at their own
            // place.
            c.stale += r.own + r.changed + r.otherPlace + r.otherFile;
            if (r.first)
                firstAt(firstBad, *r.first);
            continue;
        }
        c.ok += r.own;
        c.changed += r.changed;
        c.overwritten += r.otherPlace;
        c.swapped += r.otherFile;
        if (r.firstBad)
            firstAt(firstBad, *r.firstBad);
    }
    c.zero += scan.zero;
    c.corrupt += scan.garbage;
    if (scan.firstZero)
        firstAt(firstBad, *scan.firstZero);
    if (scan.firstGarbage)
        firstAt(firstBad, *scan.firstGarbage);
    if (scan.tailAt) {
        // The cut-short last sector holds the first bytes of its whole form.
        std::uint8_t want[kSector];
        const RunSectors *mine = scan.of(run.run);
        // A file shorter than a header has no stamp of its own, so the fields come from the run
        // and the expected size.
        const Stamp stamp =
            mine && mine->stamp ? *mine->stamp : Stamp{run.run, scan.file, f.expected, run.planned, run.flags};
        Stamp expect = stamp;
        expect.run = run.run;
        expect.file = scan.file;
        // The whole sector is made anew and only its first n bytes are compared. n is below
        // kStampHeader, because add keeps no longer tail.
        stampSector(want, expect, *scan.tailAt);
        const std::size_t n = scan.tail.size();
        if (std::memcmp(want, scan.tail.data(), n) == 0) {
            c.ok += n;
        } else {
            c.corrupt += n;
            firstAt(firstBad, *scan.tailAt);
        }
    }
    f.firstBadSector = firstBad;
    return f;
}

}   // namespace zfm
