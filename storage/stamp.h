// SPDX-License-Identifier: GPL-3.0-or-later
// Stamped data: every 512-byte sector of a file says which file and which
// place it belongs to, so that a read-back tells a damaged sector from one
// that holds another sector's data (a drive that wraps its capacity).
//
// A sector at byte offset o of file f, whose whole length is L, holds (all
// numbers 64-bit little-endian):
//   0   magic "ZFMSTAMP"
//   8   f (the file's number; fragmented files add 2^32)
//   16  o
//   24  L
//   32  60 words of a generator seeded by f and o alone, so that a sector
//       copied into another file still carries a body that fits its header.
// A file's last sector may be cut short; it holds the first bytes of its whole form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zfm {

inline constexpr std::size_t kSector = 512;
inline constexpr std::size_t kStampHeader = 32;
inline constexpr std::uint64_t kStampMagic = 0x504d4154534d465aull;   // "ZFMSTAMP" little-endian
inline constexpr std::uint64_t kFragmentStamp = std::uint64_t(1) << 32;

struct Stamp {
    std::uint64_t file = 0;
    std::uint64_t length = 0;
};

// The whole sector that starts at `offset` (a multiple of 512).
void stampSector(std::uint8_t *out, std::uint64_t file, std::uint64_t offset, std::uint64_t length);

// The file's bytes [offset, offset + n), from any offset.
void fillStamped(std::uint8_t *out, const Stamp &stamp, std::uint64_t offset, std::size_t n);

// What a sector read back holds.
enum class SectorState {
    Ok,   // as written
    Changed,   // this sector in its place, but some of its bytes differ
    Overwritten,   // another sector's data, whole: another place or another file
    Corrupt,   // neither: damaged beyond telling what it was
};

// `got` is the sector of `n` bytes (512, or less for the file's last one) read
// back at `offset` of the file `expected` stamped.
SectorState checkStampedSector(const std::uint8_t *got, std::size_t n, const Stamp &expected, std::uint64_t offset);

// The length a stamped sector names, if it is a stamped sector at all.
bool stampedLength(const std::uint8_t *sector, std::size_t n, std::uint64_t file, std::uint64_t *length);

}   // namespace zfm
