// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/systemdrive.h"

#include "storage/driveinfo.h"
#include "storage/fileslot.h"
#include "storage/formats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zfm {

// Judges whether a folder lies on a drive the system uses, or is the empty folder under a mount
// that is missing. systemDriveFacts() gathers devices, mount table and fstab into a plain struct;
// systemDriveFinding() decides from that struct without touching the system; fillRefusal() turns
// the finding into a message. The missing mount is tested first, because such a folder often lies
// on the system's drive too and would otherwise be reported as that. Device numbers come next,
// then mount sources.
SystemDriveFinding systemDriveFinding(const SystemDriveFacts &f)
{
    // An empty folder that /etc/fstab mounts a drive on, with nothing mounted
    // there: the drive's mount failed, or was forgotten.
    if (f.folderEmpty && f.fstabMountPoints.contains(f.folder) && !f.mountPoints.contains(f.folder))
        return {SystemDriveFinding::NotMounted, {}, {}};
    const QString drive = f.folderSource.isEmpty() ? QStringLiteral("its file system") : shownText(f.folderSource);
    // The first match wins, so the order of systemPlaces decides which place is named: with
    // everything on one file system it is "/".
    for (const auto &[place, device] : f.systemPlaces)
        if (device == f.folderDevice)
            return {SystemDriveFinding::SystemDrive, drive, shownText(place)};
    // A file system's source names its drive only where it is a device: two
    // tmpfs mounts may share the name "tmpfs".
    if (f.folderSource.startsWith(QStringLiteral("/dev/")))
        for (const auto &[place, source] : f.systemSources)
            if (source == f.folderSource)
                return {SystemDriveFinding::SystemDrive, drive, shownText(place)};
    return {};
}

QString fillRefusal(const SystemDriveFacts &f, const QString &verb)
{
    const SystemDriveFinding found = systemDriveFinding(f);
    switch (found.kind) {
    case SystemDriveFinding::NotMounted:
        // Both texts go in by one arg() call, which replaces in a single pass: a folder name that
        // itself contains "%2" is left as it is.
        return QStringLiteral("%1 is not mounted: /etc/fstab mounts a drive there, and the folder is the empty one "
                              "under it; mount the drive, or give --system-drive to %2 the folder anyway")
            .arg(shownText(f.folder), verb);
    case SystemDriveFinding::SystemDrive:
        return QStringLiteral("refusing to %3 the system drive (%1 holds %2): give --system-drive to %3 it anyway")
            .arg(found.drive, found.place, verb);
    case SystemDriveFinding::None:
        break;
    }
    return {};
}

namespace {

std::optional<std::uint64_t> deviceOf(const QString &path)
{
    struct stat st {};
    try {
        // stat follows links, so a link gives its target's device. Failure and anything thrown
        // while the path is converted both come back as no device.
        if (::stat(nativePath(path).constData(), &st) != 0)
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_dev);
}

bool emptyFolder(const QString &path)
{
    // A folder that cannot be opened counts as not empty, so it is never reported as an unmounted
    // mount point.
    DIR *dir = ::opendir(path.toUtf8().constData());
    if (!dir)
        return false;
    bool empty = true;
    // A stream of its own, read by one thread: readdir is safe here.
    while (const struct dirent *e = ::readdir(dir)) {   // NOLINT(concurrency-mt-unsafe)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

QString homeFolder()
{
    // HOME wins when set and not empty; otherwise the password entry of the effective user is
    // asked. With neither, the result is empty and systemDriveFacts() leaves the place out.
    const QByteArray env = qgetenv("HOME");
    if (!env.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(env));
    struct passwd pw {};
    struct passwd *found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 for an unknown user as well, with `found` null, so both are tested. The
    // entry's strings lie in `buf` and are copied before it goes.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_dir);
    return {};
}

QString readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, which the callers take as a table without
    // entries.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The mount points /etc/fstab names (the second field), octal escapes taken
// as the kernel writes them; swap and "none" are no folders.
QStringList fstabPoints(const QString &text)
{
    QStringList out;
    for (const QString &line : text.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(u'#'))
            continue;
        // "/dev/sdb1  /mnt/usb  ext4" gives "/mnt/usb" as the second field, whatever mix of blanks
        // and tabs separates them.
        const QStringList fields = t.split(QRegularExpression(QStringLiteral("\\s+")));
        if (fields.size() < 2 || !fields[1].startsWith(u'/'))
            continue;
        QString point = fields[1];
        point.replace(QStringLiteral("\\040"), QStringLiteral(" "))
            .replace(QStringLiteral("\\011"), QStringLiteral("\t"));
        // Cleaned like the folder and the mount table's points, since they are compared as plain
        // strings: "/mnt/usb/" becomes "/mnt/usb".
        out << QDir::cleanPath(point);
    }
    return out;
}

}   // namespace

SystemDriveFacts systemDriveFacts(const QString &folder, const QString &mountinfo, const QString &fstab)
{
    SystemDriveFacts f;
    // The folder itself, not the links on its way: a link to an empty
    // mount point is that mount point.
    const QString real = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist; the cleaned path stands in for
    // it then.
    f.folder = real.isEmpty() ? QDir::cleanPath(folder) : real;
    f.folderDevice = deviceOf(folder).value_or(0);
    f.folderEmpty = emptyFolder(folder);
    const QString home = homeFolder();
    // Each place is looked up by itself, since any of them may be a mount of its own. One that has
    // no device is skipped.
    for (const QString &place :
         {QStringLiteral("/"), home, QStringLiteral("/var"), QStringLiteral("/tmp"), QStringLiteral("/usr")})
        if (!place.isEmpty())
            if (const std::optional<std::uint64_t> dev = deviceOf(place))
                f.systemPlaces.emplace_back(place, *dev);
    const QString table = readAll(mountinfo);
    // Walks systemPlaces, which must be filled by now. A place without an entry in the table gets
    // no source and is judged by its device alone.
    for (const auto &[place, dev] : f.systemPlaces)
        if (const std::optional<MountEntry> m = mountOf(table, major(dev), minor(dev), place))
            f.systemSources.emplace_back(place, m->source);
    for (const QString &line : table.split(u'\n'))
        if (const std::optional<MountEntry> m = parseMountLine(line))
            f.mountPoints << QDir::cleanPath(m->mountPoint);
    f.fstabMountPoints = fstabPoints(readAll(fstab));
    // Device 0 means the folder's stat failed; the source then stays empty.
    if (f.folderDevice)
        if (const std::optional<MountEntry> m = mountOf(table, major(f.folderDevice), minor(f.folderDevice), f.folder))
            f.folderSource = m->source;
    return f;
}

}   // namespace zfm
