// SPDX-License-Identifier: GPL-3.0-or-later
// What verify concludes about one file from what it found, without any I/O:
// the bytes of its sectors in each state, its length, what was read of it
// and what it should hold.
#pragma once

#include "jobs/results.h"
#include "jobs/settings.h"
#include "storage/stamp.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

// Bytes of a file's sectors in each state.
struct SectorCounts {
    std::uint64_t ok = 0, changed = 0, overwritten = 0, swapped = 0, stale = 0, corrupt = 0;
    void add(SectorState s, std::uint64_t bytes);
    SectorCounts &operator+=(const SectorCounts &o);
    std::uint64_t bad() const { return changed + overwritten + swapped + stale + corrupt; }
};

struct FileFindings {
    SectorCounts sectors;
    std::uint64_t length = 0;   // the file's length
    std::uint64_t read = 0;   // the bytes read of it
    std::uint64_t expected = 0;   // the bytes it was made with
    bool readFailed = false;
    std::optional<std::uint64_t> firstBadSector;   // the offset of the first sector not as written
};

struct FileVerdict {
    Verdict verdict = Verdict::Ok;
    std::uint64_t okBytes = 0, badBytes = 0;
    // The first byte not as written: a bad sector, or where a short file
    // ends, or where a grown one goes past what was written.
    std::optional<std::uint64_t> firstBad;
};

// Checks a file's bytes as they stream past in order, sector by sector:
// zeros, RndData (each piece repeats its own first 8192 bytes) or stamped
// data. A long stretch of zero or stamped data is checked on several cores.
class SectorChecker {
public:
    // pieceLength: a fragmented RndData file's piece (0: one piece);
    // lastPiece: the index of its last piece, which runs to the end.
    SectorChecker(DataKind kind, const Stamp &stamp, std::uint64_t pieceLength = 0, std::uint64_t lastPiece = 0);
    void check(const std::uint8_t *data, std::size_t n, std::uint64_t offset);

    SectorCounts counts;
    std::optional<std::uint64_t> firstBad;   // the first sector not as written

private:
    SectorState sector(const std::uint8_t *p, std::size_t len, std::uint64_t offset) const;
    SectorState randomSector(const std::uint8_t *p, std::size_t len, std::uint64_t offset);

    DataKind m_kind;
    Stamp m_stamp;
    std::uint64_t m_pieceLength;
    std::uint64_t m_lastPiece;
    std::uint64_t m_piece = ~static_cast<std::uint64_t>(0);
    std::vector<std::uint8_t> m_pattern;
};

// The worst thing found decides: a read that failed, then another file's
// sectors, another place's, damage, an earlier run's, changed bytes, a file
// shorter or longer than it was made.
FileVerdict verdictOf(const FileFindings &f);

}   // namespace zfm
