// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/reserve.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zfm {

// Reserves and frees file space through fallocate, and finds where that space lies through the
// kernel's FIEMAP and sysfs answers. Everything but the check of the file system's name works on
// an open descriptor that stays the caller's. The two fallocate calls report an errno, while the
// two queries report an empty optional, so a caller can tell "not known" from an empty result.
bool reservesUnwritten(const QString &fsType)
{
    static const QStringList kinds{QStringLiteral("ext4"),     QStringLiteral("xfs"),   QStringLiteral("btrfs"),
                                   QStringLiteral("f2fs"),     QStringLiteral("ocfs2"), QStringLiteral("gfs2"),
                                   QStringLiteral("bcachefs"), QStringLiteral("tmpfs")};
    return kinds.contains(fsType);
}

int reserveSpace(int fd, std::uint64_t bytes)
{
    int r;
    do {
        r = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

int releaseRange(int fd, std::uint64_t offset, std::uint64_t bytes)
{
    int r;
    do {
        // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE.
        r = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

std::optional<std::uint64_t> deviceBytesOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || major(st.st_dev) == 0)
        return std::nullopt;   // no block device: tmpfs, btrfs's subvolumes, FUSE
    QFile size(QStringLiteral("/sys/dev/block/%1:%2/size").arg(major(st.st_dev)).arg(minor(st.st_dev)));
    if (!size.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const qulonglong sectors = size.readAll().trimmed().toULongLong(&ok);
    if (!ok || sectors == 0)
        return std::nullopt;
    return std::uint64_t{sectors} * 512;   // the kernel counts 512-byte sectors here, whatever the device's
}

std::optional<std::vector<Extent>> placedExtents(int fd, std::uint64_t length)
{
    constexpr std::uint32_t kBatch = 256;
    constexpr std::uint32_t kNotInPlace = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED
        | FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL
        | FIEMAP_EXTENT_SHARED;
    const std::size_t size = sizeof(fiemap) + kBatch * sizeof(fiemap_extent);
    // Allocated as 64-bit words so that the kernel's structures are aligned; the + 1 covers a size
    // that 8 does not divide.
    const auto buffer = std::make_unique<std::uint64_t[]>(size / sizeof(std::uint64_t) + 1);
    auto *map = reinterpret_cast<fiemap *>(buffer.get());
    std::vector<Extent> extents;
    std::uint64_t from = 0;
    while (from < length) {
        // The kernel writes its answer over the request, so each pass starts from a cleared one.
        std::memset(map, 0, size);
        map->fm_start = from;
        map->fm_length = length - from;
        // Has the file's pending data written out first, so that delayed blocks have a place to
        // report.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return std::nullopt;
        if (map->fm_mapped_extents == 0)
            break;   // the rest is a hole
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            // One such extent discards the whole list. Unwritten extents are not in the mask, so
            // space that is merely reserved still counts as placed.
            if (e.fe_flags & kNotInPlace)
                return std::nullopt;
            // Stored as reported, not clipped: the last extent may reach beyond length.
            extents.push_back({e.fe_logical, e.fe_physical, e.fe_length});
            // The next query starts where this extent ends: a file of 300 extents takes two
            // passes, 256 and then 44.
            from = e.fe_logical + e.fe_length;
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last)
            break;
    }
    return extents;
}

}   // namespace zfm
