// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/fileslot.h"

#include "storage/rawio.h"
#include "storage/storageerror.h"

#include <QStringList>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace zfm {

// U+FFFD is a character of its own, and also what bytes that are not UTF-8
// become on their way into the program. A name with it is used only where
// the folder holds an entry whose own bytes are these and no other entry
// that reads the same: never another folder's name.
static bool namesExactly(const QString &path)
{
    QByteArray prefix;
    const QStringList parts = path.split(u'/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (i > 0)
            prefix += '/';
        if (!part.contains(QChar::ReplacementCharacter)) {
            prefix += part.toUtf8();
            continue;
        }
        DIR *dir = ::opendir(prefix.isEmpty() ? "/" : prefix.constData());
        if (!dir)
            return false;
        int alike = 0;
        bool exact = false;
        const QByteArray want = part.toUtf8();
        // A stream of its own, read by one thread: readdir is safe here.
        while (const struct dirent *e = ::readdir(dir)) {   // NOLINT(concurrency-mt-unsafe)
            if (QString::fromUtf8(e->d_name) != part)
                continue;
            ++alike;
            exact = exact || want == e->d_name;
        }
        ::closedir(dir);
        if (!exact || alike != 1)
            return false;
        prefix += want;
    }
    return true;
}

QByteArray nativePath(const QString &path)
{
    if (path.contains(QChar::ReplacementCharacter) && !namesExactly(path))
        throw StorageError(QStringLiteral("Cannot use"), path,
                           QStringLiteral("the name is not valid UTF-8, so it cannot be named exactly; "
                                          "choose or rename the folder"));
    return path.toUtf8();
}

namespace {

// O_NONBLOCK: a FIFO at the name must never hang the job in open().
constexpr int kNoSurprises = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openRetrying(const Place &place, int flags)
{
    int fd;
    do {
        fd = ::openat(place.dir, place.name.constData(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    return QStringLiteral("not a regular file");
}

// A create or open at the name failed with `err`: the message names what
// stands there when it is not a file, else the system's reason.
[[noreturn]] void openFailed(const Place &place, bool creating, int err)
{
    const QString what = creating ? QStringLiteral("Cannot create") : QStringLiteral("Cannot write");
    const QString why = notOursReason(place);
    if (!why.isEmpty())
        throw StorageError(what, place.path, why);
    if (creating && err == EEXIST)   // a file someone put there after the replace step
        throw StorageError(what, place.path,
                           QStringLiteral("another file took the name; it is not one this program made"));
    if (creating && (err == ENOSPC || err == EDQUOT)) {
        struct statvfs vfs {};
        if (::fstatvfs(place.dir, &vfs) == 0 && vfs.f_bavail > 0)
            throw StorageError::noRoomForFile(place.path, err, vfs.f_favail == 0);
    }
    throw StorageError(what, place.path, err);
}

struct stat statOrThrow(int fd, const QString &path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw StorageError(QStringLiteral("Cannot read the length of"), path, err);
    }
    return st;
}

}   // namespace

FileSlot::FileSlot(const QString &path, int fd, const struct stat &st)
    : m_path(path), m_fd(fd), m_openLength(st.st_size), m_id{st.st_dev, st.st_ino}
{
}

FileSlot::FileSlot(FileSlot &&other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)),
      m_directFd(std::exchange(other.m_directFd, -1)), m_pos(other.m_pos), m_openLength(other.m_openLength),
      m_id(other.m_id), m_rangeSync(other.m_rangeSync.load())
{
}

FileSlot FileSlot::create(const Place &place)
{
    std::optional<FileSlot> slot = createIfFree(place);
    if (!slot)
        openFailed(place, true, EEXIST);   // names what stands there
    return std::move(*slot);
}

std::optional<FileSlot> FileSlot::createIfFree(const Place &place)
{
    const int fd = openRetrying(place, O_WRONLY | O_CREAT | O_EXCL | kNoSurprises);
    if (fd < 0 && errno == EEXIST)
        return std::nullopt;
    if (fd < 0)
        openFailed(place, true, errno);
    return FileSlot(place.path, fd, statOrThrow(fd, place.path));
}

FileSlot FileSlot::reopen(const Place &place, FileId expected)
{
    const int fd = openRetrying(place, O_WRONLY | kNoSurprises);
    if (fd < 0)
        openFailed(place, false, errno);
    const struct stat st = statOrThrow(fd, place.path);
    if (!S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != expected) {
        ::close(fd);
        throw StorageError(QStringLiteral("Cannot write"), place.path, QStringLiteral("the file was replaced"));
    }
    return FileSlot(place.path, fd, st);
}

FileSlot::~FileSlot()
{
    setDirect(false);
    if (m_fd >= 0)
        ::close(m_fd);   // unwinding after an error: the first error is the one reported
}

void FileSlot::write(const std::uint8_t *data, std::size_t n)
{
    writeAt(data, n, m_pos);
    m_pos += static_cast<off_t>(n);
}

void FileSlot::writeAt(const std::uint8_t *data, std::size_t n, off_t pos)
{
    if (const int err = writeWhole(m_fd, data, n, static_cast<std::uint64_t>(pos)); err != 0)
        throw StorageError(QStringLiteral("Cannot write"), m_path, err);
}

off_t FileSlot::length() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        throw StorageError(QStringLiteral("Cannot read the length of"), m_path, errno);
    return st.st_size;
}

void FileSlot::reserve(off_t pos, std::size_t n)
{
    if (n == 0)
        return;
    // Reserving right before each append keeps the pieces of files that grow
    // side by side interleaved on the drive, instead of letting delayed
    // allocation give each file one extent. A refusal (no support, or no room
    // for the reservation) is left to the write that follows.
    int r;
    do {
        r = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, pos, static_cast<off_t>(n));
    } while (r != 0 && errno == EINTR);
}

int FileSlot::openAgain(int flags) const
{
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    const int fd = ::open(self.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != m_id) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

bool FileSlot::setDirect(bool on)
{
    if (!on) {
        if (m_directFd >= 0 && m_directFd != m_fd) {
            ::close(m_directFd);   // its writes are done: each was waited for
        } else if (m_directFd >= 0) {
            const int flags = ::fcntl(m_fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT);
        }
        m_directFd = -1;
        return true;
    }
    if (m_directFd >= 0)
        return true;
    // The open file itself, opened again (not its name, which may lead
    // elsewhere by now), so that the file system is asked as at an open
    // with O_DIRECT: some FUSE and network file systems refuse it there only.
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    const int fd = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == m_id) {
            m_directFd = fd;
            return true;
        }
        ::close(fd);
        return false;
    }
    if (errno != ENOENT)
        return false;   // refused, or the file system's reason: through the cache
    // No /proc: the flag on the file's own descriptor.
    if (!directOn(m_fd))
        return false;
    m_directFd = m_fd;
    return true;
}

void FileSlot::truncate(off_t length)
{
    int r;
    do {
        r = ::ftruncate(m_fd, length);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw StorageError(QStringLiteral("Cannot cut short"), m_path, errno);
}

void FileSlot::flushToDrive()
{
    if (const int error = flushData(m_fd); error != 0)
        throw StorageError::lostWrite(m_path, error);
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
}

void FileSlot::startWriteback(off_t pos, std::size_t n)
{
    syncRange(pos, n, SYNC_FILE_RANGE_WRITE);
}

void FileSlot::waitWritten(off_t pos, std::size_t n)
{
    syncRange(pos, n, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

void FileSlot::syncRange(off_t pos, std::size_t n, unsigned flags)
{
    if (!m_rangeSync || n == 0)
        return;
    int r;
    do {
        r = ::sync_file_range(m_fd, pos, static_cast<off_t>(n), flags);
    } while (r != 0 && errno == EINTR);
    if (r == 0)
        return;
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) {
        m_rangeSync = false;   // fdatasync at the end still puts it all on the drive
        return;
    }
    // The drive did not take bytes that write() had accepted: lost, never a
    // full drive, whatever the reason says.
    throw StorageError::lostWrite(m_path, errno);
}

void FileSlot::dropCache(off_t pos, std::size_t n)
{
    ::posix_fadvise(m_fd, pos, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

void FileSlot::close()
{
    setDirect(false);
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw StorageError::lostWrite(m_path, errno);
}

QString notOursReason(const Place &place)
{
    struct stat st {};
    if (::fstatat(place.dir, place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
        return {};
    return QStringLiteral("it is %1, not a file this program made").arg(kindOf(st.st_mode));
}

void removeFileIfPresent(const Place &place)
{
    struct stat st {};
    if (::fstatat(place.dir, place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;   // nothing there that can be seen; opening it reports any real trouble
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return;   // a folder, FIFO or device is not ours to remove; creating the file fails
    if (st.st_uid != ::geteuid())
        throw StorageError::told(notYoursMessage(place, st.st_uid), place.path);
    if (::unlinkat(place.dir, place.name.constData(), 0) != 0 && errno != ENOENT)
        throw StorageError(QStringLiteral("Cannot delete"), place.path, errno);
}

QString notYoursMessage(const Place &place, uid_t owner)
{
    return StorageError(QStringLiteral("Cannot replace"), place.path,
                        QStringLiteral("it belongs to %1, not to this program's user").arg(ownerName(owner)))
        .message();
}

QString ownerName(uid_t uid)
{
    struct passwd pw {};
    struct passwd *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return QStringLiteral("user %1 (uid %2)").arg(QString::fromUtf8(found->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

}   // namespace zfm
