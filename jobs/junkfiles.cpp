// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/junkfiles.h"

#include "storage/formats.h"
#include "storage/storageerror.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zfm {

DeleteResult deleteJunk(const QString &folder, const QString &prefix, std::optional<FileId> keep)
{
    DeleteResult result;
    const QByteArray dirPath = folder.isEmpty() ? QByteArray("/") : nativePath(folder);
    DIR *dir = ::opendir(dirPath.constData());
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        throw StorageError(QStringLiteral("Cannot list the folder"), folder, errno);
    }
    const int dfd = ::dirfd(dir);
    auto fail = [&](const QString &name, int err) {
        ++result.failed;
        if (result.firstError.isEmpty())
            result.firstError = StorageError(QStringLiteral("Cannot delete"), folder + u'/' + name, err).message();
    };
    errno = 0;
    while (struct dirent *e = ::readdir(dir)) {
        const QString name = QString::fromUtf8(e->d_name);
        if (!matchesJunk(name, prefix))
            continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                fail(name, errno);
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            continue;
        if (keep && S_ISREG(st.st_mode) && *keep == FileId{st.st_dev, st.st_ino})
            continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0)
            ++result.deleted;
        else if (errno != ENOENT)
            fail(name, errno);
    }
    ::closedir(dir);
    return result;
}

}   // namespace zfm
