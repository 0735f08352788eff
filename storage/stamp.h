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
#pragma once

#include <cstddef>
#include <cstdint>

namespace zfm {

inline constexpr std::size_t kSector = 512;
inline constexpr std::size_t kStampHeader = 56;
inline constexpr std::uint64_t kStampMagic = 0x32504d54534d465aull;   // "ZFMSTMP2" little-endian
inline constexpr std::uint64_t kFragmentStamp = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kStampFill = 1;   // a Fill Disk run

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

// What a sector read back holds.
enum class SectorState {
    Ok,   // as written
    Changed,   // this sector in its place, but some of its bytes differ
    Overwritten,   // a whole sector of another place of the same file
    Swapped,   // a whole sector of another file of the same run
    Stale,   // a whole sector of another run
    Corrupt,   // neither: damaged beyond telling what it was
};

// `got` is the sector of `n` bytes (512, or less for the file's last one) read
// back at `offset` of the file `expected` stamped.
SectorState checkStampedSector(const std::uint8_t *got, std::size_t n, const Stamp &expected, std::uint64_t offset);

// The stamp a whole, undamaged stamped sector carries, and the offset it
// names; false for anything else.
bool readStamp(const std::uint8_t *sector, std::size_t n, Stamp *stamp, std::uint64_t *offset);

}   // namespace zfm
