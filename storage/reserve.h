// SPDX-License-Identifier: GPL-3.0-or-later
// Space reserved without writing it, and where a file's bytes lie on the
// drive: what a quick probe of a drive stands on.
#pragma once

#include "storage/rawio.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

// Whether the file system reserves space as unwritten extents, so that
// reserving the free space writes nothing and takes a moment: ext4, xfs,
// btrfs, f2fs, bcachefs, ocfs2, gfs2 and tmpfs (memory, not a drive). FAT,
// exFAT and NTFS keep no unwritten extents: reserving there writes the whole
// range, or is refused.
bool reservesUnwritten(const QString &fsType);

// Reserves [0, bytes) of the open file (its length becomes `bytes`).
// Returns 0, or the errno of the refusal: EFBIG where a file cannot be that
// long, ENOSPC, EOPNOTSUPP where the file system cannot reserve at all.
int reserveSpace(int fd, std::uint64_t bytes);

// A stretch of the file and where it lies on the file system's device.
struct Extent {
    std::uint64_t offset = 0;   // in the file
    std::uint64_t address = 0;   // on the device, in bytes
    std::uint64_t length = 0;
};

// The file's extents in the first `length` bytes, in file order: an empty
// list where those bytes are all a hole (punched, never reserved); nullopt
// where the file system does not tell (FIEMAP) or keeps data elsewhere than
// on one device in place (inline, encoded, shared, not yet placed).
std::optional<std::vector<Extent>> placedExtents(int fd, std::uint64_t length);

// Frees [offset, offset + bytes) of the open file, keeping its length
// (a hole punched); 0, or the errno of the refusal.
int releaseRange(int fd, std::uint64_t offset, std::uint64_t bytes);

// The size of the block device that holds the open file's file system, as
// the system tells it (/sys/dev/block); none where it does not (tmpfs, a
// file system on several devices, one whose files name no device of it).
std::optional<std::uint64_t> deviceBytesOf(int fd);

}   // namespace zfm
