// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/rawio.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zfm {

// Moves whole buffers between memory and a descriptor at explicit offsets, so the descriptor's own
// file position is neither used nor moved. Reading goes through the single retrying pread, while
// writing carries its own retry loop. Buffers for direct I/O come from aligned_alloc and so must
// go back through free, which the deleter does.
void AlignedFree::operator()(std::uint8_t *p) const
{
    std::free(p);   // NOLINT(cppcoreguidelines-no-malloc)
}

void preferHugePages(void *p, std::size_t n)
{
    // From the first huge page boundary on, whole huge pages only.
    if (std::align(kHugePage, kHugePage, p, n))
        ::madvise(p, n / kHugePage * kHugePage, MADV_HUGEPAGE);   // a hint: where it is refused, all is as before
}

AlignedBytes alignedBytes(std::size_t align, std::size_t n)
{
    // A large buffer starts on a huge page, so that it lies in whole ones.
    const bool large = n >= kHugePage && kHugePage % align == 0;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc)
    auto *p = static_cast<std::uint8_t *>(std::aligned_alloc(large ? kHugePage : align, n));
    if (p && large)
        preferHugePages(p, n);
    return AlignedBytes(p);
}

int readWhole(int fd, std::uint8_t *out, std::size_t n, std::uint64_t pos)
{
    while (n > 0) {
        const ssize_t r = preadRetrying(fd, out, n, pos);
        // A return of 0 is the end of the file and leaves errno unset, hence the fixed code.
        if (r <= 0)
            return r < 0 ? errno : EIO;   // the file ends before the bytes asked for
        out += r;
        pos += static_cast<std::uint64_t>(r);
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

int writeWhole(int fd, const std::uint8_t *data, std::size_t n, std::uint64_t pos)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(pos));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : ENOSPC;
        // If 1000 of 4096 bytes are taken, the next pass writes 3096 from pos + 1000.
        data += w;
        pos += static_cast<std::uint64_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int flushData(int fd)
{
    return ::fdatasync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

ssize_t preadRetrying(int fd, std::uint8_t *buf, std::size_t n, std::uint64_t at)
{
    ssize_t r;
    do {
        r = ::pread(fd, buf, n, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    return r;
}

bool directOn(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the current ones are passed back along with O_DIRECT.
    return flags >= 0 && ((flags & O_DIRECT) != 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0);
}

bool inMemory(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

}   // namespace zfm
