// SPDX-License-Identifier: GPL-3.0-or-later
// Stamped data: every 512-byte sector of a file says which run, which file
// and which place it belongs to, so that a read-back tells a damaged sector
// from one that holds another sector's data (a drive that wraps its
// capacity), another file's (sectors swapped), or an earlier run's (stale).
//
// A sector at byte offset o of file f, whose whole length is L, written by
// run r that made n files, holds (all numbers 64-bit little-endian):
//   0   magic "ZFMSTMP2"
//   8   r (the run: its start, in nanoseconds since 1970)
//   16  f (the file's number; fragmented files add 2^32)
//   24  o
//   32  L
//   40  n
//   48  flags: 1 for a Fill Disk run, whose last file ends where the drive
//       was full
//   56  57 words of a generator seeded by r, f and o alone, so that a sector
//       copied elsewhere still carries a body that fits its header.
// A file's last sector may be cut short; it holds the first bytes of its whole form.
//
// The first sector of a run's first file is its head: flag 2 set, and in
// place of the body's first 37 words what the run tells of itself:
//   56  how it ended: 0 not (yet), 1 done, 2 stopped, 3 the drive was full,
//       4 on an error (a write the drive refused)
//   64  the files it made, and at 72 the bytes its last file holds, once ended
//   80  the length of the host's name, and at 88 the name (up to 255 bytes)
//   344 a check word over bytes 0 to 343
//   352 the body's last 20 words, as in any other sector.
// The run writes it as it starts, and again once it has ended, so that a
// read-back knows where the run really ended.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zfm {

inline constexpr std::size_t kSector = 512;
inline constexpr std::size_t kStampHeader = 56;
inline constexpr std::uint64_t kStampMagic = 0x32504d54534d465aULL;   // "ZFMSTMP2" little-endian
inline constexpr std::uint64_t kFragmentStamp = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kStampFill = 1;   // a Fill Disk run
inline constexpr std::uint64_t kStampHead = 2;   // the run's head sector

struct Stamp {
    std::uint64_t run = 0;
    std::uint64_t file = 0;
    std::uint64_t length = 0;
    std::uint64_t files = 0;
    std::uint64_t flags = 0;
    bool operator==(const Stamp &) const = default;
};

// A run's identity: the moment it started, in nanoseconds since 1970.
std::uint64_t newRunId();

// The whole sector that starts at `offset` (a multiple of 512).
void stampSector(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset);

// The file's bytes [offset, offset + n), from any offset.
void fillStamped(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::size_t n);

// What a run tells of itself in its head sector.
struct RunHead {
    enum End : std::uint64_t { Running = 0, Done = 1, Stopped = 2, Full = 3, Failed = 4 };
    std::uint64_t end = Running;
    std::uint64_t files = 0;   // the files the run made, once it has ended
    std::uint64_t lastBytes = 0;   // what its last file holds, once it has ended
    QByteArray host;   // where it ran, UTF-8
    bool operator==(const RunHead &) const = default;
};

// The head sector of the run's first file, whose stamp is `stamp`.
void headSector(std::uint8_t *out, const Stamp &stamp, const RunHead &head);
// A whole head sector's stamp (without kStampHead) and what it tells; none
// for anything else.
std::optional<RunHead> readHead(const std::uint8_t *sector, std::size_t n, Stamp *stamp);

// What a sector read back holds, told without knowing which run it should
// hold: zeros, bytes that are no stamped sector, a whole stamped sector (of
// the run, file and place its header names), or a stamped header over bytes
// that do not fit it. A head is a whole stamped sector.
struct SectorRead {
    enum Kind { Zero, Garbage, Whole, Damaged };
    Kind kind = Garbage;
    Stamp stamp;   // Whole, Damaged: what the header names
    std::uint64_t offset = 0;
    std::optional<RunHead> head;   // Whole: a head sector's
};
// `n` is at least kStampHeader bytes (a cut-short last sector may hold fewer).
SectorRead readSector(const std::uint8_t *sector, std::size_t n);

// What a sector read back holds.
enum class SectorState {
    Ok,   // as written
    Changed,   // this sector in its place, but some of its bytes differ
    Overwritten,   // a whole sector of another place of the same file
    Swapped,   // a whole sector of another file of the same run
    Stale,   // a whole sector of another run
    Corrupt,   // neither: damaged beyond telling what it was
    Zero,   // zeros: a drive that lost it, or data never stamped
};

// `got` is the sector of `n` bytes (512, or less for the file's last one) read
// back at `offset` of the file `expected` stamped.
SectorState checkStampedSector(const std::uint8_t *got, std::size_t n, const Stamp &expected, std::uint64_t offset);

// The stamp a whole, undamaged stamped sector carries, and the offset it
// names; false for anything else.
bool readStamp(const std::uint8_t *sector, std::size_t n, Stamp *stamp, std::uint64_t *offset);

}   // namespace zfm
