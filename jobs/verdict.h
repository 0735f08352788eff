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
    std::uint64_t ok = 0, changed = 0, overwritten = 0, swapped = 0, stale = 0, corrupt = 0, zero = 0;
    std::uint64_t unreadable = 0;   // blocks the drive would not read
    void add(SectorState s, std::uint64_t bytes);
    SectorCounts &operator+=(const SectorCounts &o);
    std::uint64_t bad() const { return changed + overwritten + swapped + stale + corrupt + zero + unreadable; }
};

struct FileFindings {
    SectorCounts sectors;
    std::uint64_t length = 0;   // the file's length
    std::uint64_t read = 0;   // how far it was read (unreadable blocks included)
    std::uint64_t expected = 0;   // the bytes it was made with
    bool readFailed = false;   // some of it could not be read
    std::optional<std::uint64_t> firstBadSector;   // the offset of the first sector not as written
    // A file that ended early is not short: a run that ended before it was
    // whole (or a full drive) left it as it is.
    bool mayBeShort = false;
};

// --- Stamped files: what their sectors hold, told apart by run ---

// One run's sectors found in one file.
struct RunSectors {
    std::uint64_t run = 0;
    std::uint64_t own = 0;   // whole sectors at their own place of this file, as written
    std::uint64_t changed = 0;   // their own place, but bytes that do not fit it
    std::uint64_t otherPlace = 0;   // another place of this file
    std::uint64_t otherFile = 0;   // another file's sectors
    std::optional<std::uint64_t> first;   // the first sector of this run
    std::optional<std::uint64_t> firstBad;   // the first of them not own
    std::optional<Stamp> stamp;   // what its own sectors name: the file's length, the run's files and flags
    std::optional<RunHead> head;   // the file's head sector, when it is this run's
};

// What the sectors of one stamped file hold, gathered as they stream past
// without knowing which run they should hold; judged once that is known.
struct StampScan {
    std::uint64_t file = 0;   // the number its name gives; fragmented files add 2^32
    std::vector<RunSectors> runs;
    std::uint64_t zero = 0, garbage = 0;
    std::optional<std::uint64_t> firstZero, firstGarbage;
    // A last sector too short to hold a header, judged once the run is known.
    std::optional<std::uint64_t> tailAt;
    std::vector<std::uint8_t> tail;

    // The file's bytes [offset, offset + n), offset a multiple of 512; the
    // stretch ends where the file does or on a sector's end.
    void add(const std::uint8_t *data, std::size_t n, std::uint64_t offset);
    // What a later stretch of the same file found.
    void merge(const StampScan &later);
    const RunSectors *of(std::uint64_t run) const;
    // Whether any sector is stamped at all.
    bool stamped() const { return !runs.empty(); }

private:
    RunSectors &ofRun(std::uint64_t run);
};

// A long stretch of a stamped file gathered on several cores, what they find
// added up in file order.
void scanInParallel(StampScan &scan, const std::uint8_t *data, std::size_t n, std::uint64_t offset);

// The run verify checks, and where it ended.
struct RunExtent {
    std::uint64_t run = 0;
    std::uint64_t base = 0;   // file numbers: 0, or kFragmentStamp for fragmented files
    std::uint64_t files = 0;   // its files are base + 1 ... base + files
    std::uint64_t fileBytes = 0;   // what a whole file holds
    std::optional<std::uint64_t> lastBytes;   // what its last file holds, when the run said
    std::uint64_t end = RunHead::Running;   // how it ended; Running: it never said
    bool headFound = false;   // its head sector was read
    QByteArray host;
    std::uint64_t flags = 0;   // kStampFill for Fill Disk
    std::uint64_t planned = 0;   // the files it planned
    // What file base + k holds when whole, and whether it may end sooner.
    std::uint64_t expectedBytes(std::uint64_t k, const StampScan *scan) const;
    bool mayEndSooner(std::uint64_t k) const { return k == files && !lastBytes; }
};

// The newest run that stamped its own sectors in these files, or else the
// newest found at all.
std::optional<std::uint64_t> newestRun(const std::vector<const StampScan *> &scans);
// Where `run` ended, from its head and its files' own sectors (base: the
// kind of files, 0 or kFragmentStamp).
RunExtent extentOf(std::uint64_t run, std::uint64_t base, const std::vector<const StampScan *> &scans);
// A stamped file of the run, judged: its sectors' states for that run and its
// first bad sector, added to what reading it found (`read`: its length, how
// far it was read, the blocks that could not be).
FileFindings findingsFor(const StampScan &scan, const RunExtent &run, FileFindings read);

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
FileVerdict verdictOf(const FileFindings &given);

// Keeps in `first` the lowest offset it is given.
void firstAt(std::optional<std::uint64_t> &first, std::uint64_t at);

}   // namespace zfm
