#include "fileslot.h"

#include "storageerror.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zfm {

static QByteArray native(const QString &path)
{
    return path.toUtf8();
}

FileSlot::FileSlot(const QString &path) : m_path(path)
{
    const QByteArray p = native(path);
    do {
        m_fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0)
        throw StorageError(QStringLiteral("Cannot create"), path, errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        const int err = errno;
        ::close(m_fd);
        throw StorageError(QStringLiteral("Cannot read the length of"), path, err);
    }
    m_id = {st.st_dev, st.st_ino};
    m_openLength = st.st_size;
}

FileSlot::~FileSlot()
{
    if (m_fd >= 0)
        ::close(m_fd);   // unwinding after an error: the first error is the one reported
}

void FileSlot::write(const std::uint8_t *data, std::size_t n)
{
    writeAt(data, n, m_pos);
    m_pos += off_t(n);
}

void FileSlot::writeAt(const std::uint8_t *data, std::size_t n, off_t pos)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(m_fd, data, n, pos);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw StorageError(QStringLiteral("Cannot write"), m_path, errno);
        }
        if (w == 0)
            throw StorageError(QStringLiteral("Cannot write"), m_path, ENOSPC);
        data += w;
        pos += w;
        n -= std::size_t(w);
    }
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
        r = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, pos, off_t(n));
    } while (r != 0 && errno == EINTR);
}

void FileSlot::flushToDrive()
{
    if (::fdatasync(m_fd) != 0 && errno != EINVAL)
        throw StorageError(QStringLiteral("Cannot write"), m_path, errno);
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
}

void FileSlot::close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throw StorageError(QStringLiteral("Cannot write"), m_path, errno);
}

void removeFileIfPresent(const QString &path)
{
    const QByteArray p = native(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0)
        return;   // nothing there that can be seen; opening it reports any real trouble
    if (S_ISDIR(st.st_mode))
        return;   // a folder of that name is not a file; opening it will fail
    if (::unlink(p.constData()) != 0 && errno != ENOENT)
        throw StorageError(QStringLiteral("Cannot delete"), path, errno);
}

} // namespace zfm
