// SPDX-License-Identifier: GPL-3.0-or-later
// The program's raw reads and writes of a drive, each loop once: a whole
// buffer read or written at an offset (retried when a signal cuts it
// short), a descriptor's writes flushed to the drive, direct I/O switched
// on for a descriptor, and whether a file system lives in memory, with no
// drive under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace zfm {

// n bytes at pos, whole: 0, or the system's errno (EIO where the file ends
// first; ENOSPC where the system took no byte of a write).
int readWhole(int fd, std::uint8_t *out, std::size_t n, std::uint64_t pos);
int writeWhole(int fd, const std::uint8_t *data, std::size_t n, std::uint64_t pos);
// fdatasync: 0 once the descriptor's writes are on the drive, or the
// system's errno; 0 for a file that takes no flush (EINVAL), which has
// nothing to wait for.
int flushData(int fd);
// One pread, again when a signal cut it short: what pread returned.
ssize_t preadRetrying(int fd, std::uint8_t *buf, std::size_t n, std::uint64_t at);
// O_DIRECT on an open descriptor: false where the file system refuses it.
bool directOn(int fd);
// tmpfs or ramfs: reads come from memory, and no cache lies before a drive.
bool inMemory(int fd);

// Huge pages, where the system has them to give (transparent huge pages,
// "always" or "madvise"): a direct read or write of a buffer in them has a
// few pages to pin and hands the drive a few long pieces of memory, not one
// for every 4 KiB.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Asks for huge pages behind the whole ones of [p, p + n); a hint, which
// the system may refuse.
void preferHugePages(void *p, std::size_t n);

// A buffer that direct I/O takes: `n` bytes starting on a multiple of
// `align` (a power of two that divides n), or none where memory is short.
// One of 2 MiB or more starts on a huge page and asks for them.
struct AlignedFree {
    void operator()(std::uint8_t *p) const;
};
using AlignedBytes = std::unique_ptr<std::uint8_t, AlignedFree>;
AlignedBytes alignedBytes(std::size_t align, std::size_t n);

}   // namespace zfm
