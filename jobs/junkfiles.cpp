// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/junkfiles.h"

#include "storage/formats.h"
#include "storage/storageerror.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zfm {

namespace {

// Calls f(name, stat) for every entry of the folder whose name matches, the
// entry looked at without following a link.
template <class F>
void eachJunk(const Folder &folder, const QString &prefix, F &&f)
{
    // A descriptor of its own: the listing's position is not shared with anyone.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    // When fdopendir fails the descriptor is still this function's to close; once it succeeds the
    // stream owns it. errno is saved first because close may change it.
    if (!dir) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        throw StorageError(QStringLiteral("Cannot list the folder"), folder.path(), err);
    }
    // Closes the stream, and the descriptor with it, also when f throws.
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    // A stream of its own, read by one thread: readdir is safe here.
    while (struct dirent *e = ::readdir(dir)) {   // NOLINT(concurrency-mt-unsafe)
        // A copy, since the next readdir may overwrite the entry.
        const QByteArray name(e->d_name);
        if (!matchesJunk(name, prefix))
            continue;
        struct stat st {};
        const bool seen = ::fstatat(folder.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        // An entry that could not be looked at is still passed on, with a null stat and the errno,
        // so each caller decides whether that counts.
        f(name, seen ? &st : nullptr, seen ? 0 : errno);
    }
}

}   // namespace

DeleteResult deleteJunk(const Folder &folder, const QString &prefix, std::optional<FileId> keep)
{
    DeleteResult result;
    // A failure does not end the sweep: the first is kept with its errno, later ones are only
    // counted.
    auto fail = [&](const QByteArray &name, int err) {
        ++result.failed;
        if (result.firstError.isEmpty()) {
            result.firstError = StorageError(QStringLiteral("Cannot delete"), folder.place(name).path, err).message();
            result.firstErrno = err;
        }
    };
    eachJunk(folder, prefix, [&](const QByteArray &name, const struct stat *st, int err) {
        // Gone between the listing and the look: nothing is left to delete, so it counts as
        // neither deleted nor failed.
        if (!st) {
            if (err != ENOENT)
                fail(name, err);
            return;
        }
        if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode))
            return;
        // Compared by device and inode, so the kept file is recognised under any name it has.
        if (keep && S_ISREG(st->st_mode) && *keep == FileId{st->st_dev, st->st_ino})
            return;
        // Must come before the unlink: write permission on a folder can be enough to remove
        // another user's file.
        if (st->st_uid != ::geteuid()) {
            if (++result.foreign == 1)
                result.firstForeign = notYoursMessage(folder.place(name), st->st_uid);
            return;
        }
        if (::unlinkat(folder.fd(), name.constData(), 0) == 0)
            ++result.deleted;
        else if (errno != ENOENT)
            fail(name, errno);
    });
    return result;
}

QString deleteReport(const DeleteResult &r, const QString &folder)
{
    QStringList parts;
    // With 3 failed and 1 foreign the report has two lines; with neither it is empty. Paths and
    // messages are filled in last, so a "%1" inside them is not taken for a place marker.
    if (r.failed == 1)
        parts << r.firstError;
    else if (r.failed > 1)
        parts << QStringLiteral("%1 junk files could not be deleted. The first: %2").arg(r.failed).arg(r.firstError);
    if (r.foreign == 1)
        parts << QStringLiteral("1 junk file in %1 belongs to another user and was left.").arg(folder);
    else if (r.foreign > 1)
        parts << QStringLiteral("%1 junk files in %2 belong to other users and were left.").arg(r.foreign).arg(folder);
    return parts.join(u'\n');
}

std::vector<QByteArray> listJunk(const Folder &folder, const QString &prefix)
{
    std::vector<QByteArray> out;
    eachJunk(folder, prefix, [&](const QByteArray &name, const struct stat *st, int) {
        if (st && S_ISREG(st->st_mode))
            out.push_back(name);   // only files the program writes: never through a link
    });
    // Byte order, not number order: 10000 sorts before 9999.
    std::sort(out.begin(), out.end());
    return out;
}

bool isFragmentName(const QByteArray &name)
{
    return matchesJunk(name, kFragPrefix);
}

std::optional<std::uint64_t> junkNumber(const QByteArray &name)
{
    // Fragment names start with the plain prefix too, so the longer one is tried first; otherwise
    // its letters would be read as digits.
    const QString &prefix = isFragmentName(name) ? kFragPrefix : kJunkPrefix;
    if (!matchesJunk(name, prefix))
        return std::nullopt;
    const qsizetype from = prefix.size(), to = name.size() - kJunkSuffix.size();
    // At most 19 digits, leading zeros included: even nineteen nines fit in 64 bits, so the sum
    // below cannot overflow.
    if (to <= from || to - from > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (qsizetype i = from; i < to; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return n;
}

OwnJunk ownJunk(const Folder &folder)
{
    OwnJunk own;
    for (const QByteArray &name : listJunk(folder, kJunkPrefix)) {
        struct stat st {};
        // Looked at again, as listJunk returns only names and the entry may have changed since.
        if (::fstatat(folder.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        ++own.files;
        // Allocated blocks of 512 bytes, not the file's length: 8 blocks give 4096 bytes.
        own.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return own;
}

std::uint64_t clearedFillRoom(const Folder &folder)
{
    // A forecast only: nothing is deleted here.
    return folder.space().writable() + ownJunk(folder).bytes;
}

}   // namespace zfm
