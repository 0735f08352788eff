// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/folder.h"

#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace zfm {

// Holds one directory open and answers everything about it through that descriptor, so a rename of
// the path does not change what is measured or locked. The constructor records the device and
// inode pair, which stillAt() later compares with whatever a path leads to. Both free-space
// methods start from statsOf(), and space() then takes off what ext4 keeps for itself. The lock
// belongs to the descriptor and ends with it, as do the Places handed out, which borrow the
// descriptor and must not outlive the Folder.
Folder::Folder(const QString &path) : m_path(path)
{
    if (!path.startsWith(u'/'))
        throw StorageError(QStringLiteral("Cannot use the folder"),
                           path.isEmpty() ? QStringLiteral("(no folder)") : path, EINVAL);
    const QByteArray native = nativePath(path);
    do {
        m_fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0)
        throw StorageError(QStringLiteral("Cannot use the folder"), path, errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed by hand;
        // errno is saved first because close() may change it.
        const int err = errno;
        ::close(m_fd);
        throw StorageError(QStringLiteral("Cannot use the folder"), path, err);
    }
    m_id = {st.st_dev, st.st_ino};
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);   // the lock, if taken, goes with it
}

// The source is left with -1, so its destructor closes nothing and the lock passes on with the
// descriptor.
Folder::Folder(Folder &&other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_id(other.m_id)
{
}

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        // Closing the old descriptor also gives up any lock taken through it.
        if (m_fd >= 0)
            ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_id = other.m_id;
    }
    return *this;
}

bool Folder::stillAt(const QString &path) const
{
    QByteArray native;
    try {
        native = nativePath(path);
    } catch (const StorageError &) {
        // A path that cannot be turned into exact bytes counts as leading elsewhere, so the caller
        // gets an answer, not an exception.
        return false;
    }
    struct stat st {};
    // stat() follows links, so a link to the same directory still counts; a failed stat() means
    // no.
    return ::stat(native.constData(), &st) == 0 && FileId{st.st_dev, st.st_ino} == m_id;
}

void Folder::checkStillAt() const
{
    if (!stillAt(m_path))
        throw StorageError::told(QStringLiteral("The folder %1 was moved or replaced while the job ran; "
                                                "the job stopped rather than write somewhere else.")
                                     .arg(m_path),
                                 m_path);
}

namespace {

struct statvfs statsOf(int fd, const QString &path)
{
    struct statvfs st {};
    int r;
    do {
        r = ::fstatvfs(fd, &st);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw StorageError(QStringLiteral("Cannot read the free space of"), path, errno);
    return st;
}

// What ext4 keeps free for its own tables, which no one's data may take
// (counted as free, and writable by no one): its reserved clusters, as the
// system tells them, else as ext4 sets them (2 % of the blocks, at most 4096).
std::uint64_t fileSystemOwnReserve(int fd, const struct statvfs &st)
{
    struct statfs fs {};
    struct stat here {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC || ::fstat(fd, &here) != 0)
        return 0;
    const auto unit = static_cast<std::uint64_t>(st.f_frsize);
    QFile uevent(QStringLiteral("/sys/dev/block/%1:%2/uevent").arg(major(here.st_dev)).arg(minor(here.st_dev)));
    if (uevent.open(QIODevice::ReadOnly))
        for (const QByteArray &line : uevent.readAll().split('\n'))
            if (line.startsWith("DEVNAME=")) {
                // mid(8) skips "DEVNAME=", so "DEVNAME=sda1" looks in the ext4 folder for sda1.
                QFile clusters(QStringLiteral("/sys/fs/ext4/%1/reserved_clusters").arg(QString::fromUtf8(line.mid(8))));
                bool ok = false;
                const qulonglong n =
                    clusters.open(QIODevice::ReadOnly) ? clusters.readAll().trimmed().toULongLong(&ok) : 0;
                // A missing or unreadable count leaves ok false and falls through to the estimate;
                // a count of 0 is taken as told.
                if (ok)
                    return n * unit;
            }
    // With 100000 blocks this is 2000 blocks; from 204800 blocks on, the cap of 4096 holds.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.f_blocks) / 50, 4096) * unit;
}

}   // namespace

std::uint64_t Folder::freeBytes() const
{
    const struct statvfs st = statsOf(m_fd, m_path);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Folder::Space Folder::space() const
{
    const struct statvfs st = statsOf(m_fd, m_path);
    const auto unit = static_cast<std::uint64_t>(st.f_frsize);
    Space s;
    s.free = static_cast<std::uint64_t>(st.f_bfree) * unit;
    // The values are unsigned: without min(), a reserve larger than the free space would wrap to a
    // huge number.
    s.free -= std::min(s.free, fileSystemOwnReserve(m_fd, st));
    // f_bavail can exceed what is left after the reserve, so it is capped too. With 1000 units
    // free, 40 kept by ext4 and 950 available, free is 960 and 10 are root's; with 980 available,
    // root's share is 0.
    const std::uint64_t available = std::min(s.free, static_cast<std::uint64_t>(st.f_bavail) * unit);
    s.reservedForRoot = mayUseRootReserve() ? 0 : s.free - available;
    return s;
}

void Folder::lock()
{
    int r;
    do {
        // LOCK_NB makes a held lock fail at once instead of waiting. The lock goes with this
        // opening of the folder, so a second Folder on it is refused even within the same process.
        r = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0)
        return;
    if (errno == EWOULDBLOCK)
        throw StorageError::told(QStringLiteral("Cannot start: another job is writing junk files in %1").arg(m_path),
                                 m_path);
    // A file system without locks (some network ones) still lets the job run.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)
        return;
    throw StorageError(QStringLiteral("Cannot lock the folder"), m_path, errno);
}

Place Folder::place(const QByteArray &name) const
{
    return Place{m_fd, name, m_path + u'/' + QString::fromUtf8(name)};
}

}   // namespace zfm
