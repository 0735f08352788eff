// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/driveinfo.h"

#include "storage/clock.h"
#include "storage/fileslot.h"
#include "storage/storageerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zfm {

namespace {

// The mount table escapes space, tab, newline and backslash as \ooo.
QString unescaped(const QString &field)
{
    const QByteArray in = field.toUtf8();
    QByteArray out;
    auto octal = [&](qsizetype at) {
        return at + 3 < in.size() + 1
            && std::all_of(in.begin() + at, in.begin() + at + 3, [](char c) { return c >= '0' && c <= '7'; });
    };
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && octal(i + 1)) {
            out += static_cast<char>(in.mid(i + 1, 3).toInt(nullptr, 8));
            i += 3;
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

std::optional<bool> readFlag(const QString &path)
{
    const QString t = readSysText(path);
    if (t == u"0")
        return false;
    if (t == u"1")
        return true;
    return std::nullopt;
}

bool hasOption(const QStringList &options, const QString &name)
{
    return std::ranges::any_of(options, [&](const QString &o) { return o == name || o.startsWith(name + u'='); });
}

QString optionValue(const QStringList &options, const QString &name)
{
    for (const QString &o : options)
        if (o.startsWith(name + u'='))
            return o.mid(name.size() + 1);
    return {};
}

// What udev's database says of a device: its E:KEY=VALUE lines.
QString udevValue(const QString &entry, QStringView key)
{
    const QString text = readTable(entry);
    for (QStringView line : QStringView(text).split(u'\n'))
        if (line.startsWith(u"E:") && line.mid(2).startsWith(key) && line.mid(2 + key.size()).startsWith(u'='))
            return line.mid(3 + key.size()).trimmed().toString();
    return {};
}

// How a disk is attached, from where the kernel keeps it in its tree of
// devices (/sys/devices/...), else from what udev tells.
QString busOf(const QString &disk, const QString &udevBus)
{
    static const QRegularExpression usb(QStringLiteral("/usb[0-9]+/")), ata(QStringLiteral("/ata[0-9]+/")),
        virtio(QStringLiteral("/virtio[0-9]+/"));
    const QString name = QFileInfo(disk).fileName();
    if (disk.contains(usb))
        return QStringLiteral("usb");
    if (disk.contains(u"/nvme/") || name.startsWith(u"nvme"))
        return QStringLiteral("nvme");
    if (disk.contains(u"/mmc_host/") || name.startsWith(u"mmcblk"))
        return QStringLiteral("mmc");
    if (disk.contains(ata))
        return QStringLiteral("sata");
    if (disk.contains(virtio))
        return QStringLiteral("virtio");
    if (disk.contains(u"/devices/virtual/"))
        return QStringLiteral("virtual");
    if (udevBus == u"ata")
        return QStringLiteral("sata");
    return udevBus;
}

// The disk behind a block device, from its entry under /sys/dev/block and
// udev's entry for it.
void readDisk(DriveInfo &info, const SystemTables &tables, unsigned major, unsigned minor)
{
    QString dir = QFileInfo(QStringLiteral("%1/%2:%3").arg(tables.sysBlock).arg(major).arg(minor)).canonicalFilePath();
    if (dir.isEmpty())
        return;
    if (QFileInfo::exists(dir + QStringLiteral("/partition")))
        dir = QFileInfo(dir).path();   // a partition's folder is inside its disk's
    info.disk = QFileInfo(dir).fileName();
    info.model = readSysText(dir + QStringLiteral("/device/model"));
    info.vendor = readSysText(dir + QStringLiteral("/device/vendor"));
    // udev names the disk by its own device numbers, not the partition's.
    const QString udev = tables.udevData + QStringLiteral("/b") + readSysText(dir + QStringLiteral("/dev"));
    info.serial = udevValue(udev, u"ID_SERIAL_SHORT");
    if (info.serial.isEmpty())   // NVMe, SD and MMC tell it in sysfs too
        info.serial = readSysText(dir + QStringLiteral("/device/serial"));
    if (info.model.isEmpty())   // an SD or MMC card's product name
        info.model = readSysText(dir + QStringLiteral("/device/name"));
    if (info.model.isEmpty())
        info.model = udevValue(udev, u"ID_MODEL").replace(u'_', u' ');
    info.bus = busOf(dir, udevValue(udev, u"ID_BUS"));
    // hwmon sits under the disk's device (drivetemp: the SCSI device) or,
    // for NVMe, under its controller.
    for (const QString &pattern : {QStringLiteral("/device/hwmon/hwmon*"), QStringLiteral("/device/hwmon*")}) {
        const QFileInfo where(dir + pattern);
        const QStringList found = QDir(where.path()).entryList({where.fileName()}, QDir::Dirs, QDir::Name);
        for (const QString &hwmon : found)
            if (const QString input = where.path() + u'/' + hwmon + QStringLiteral("/temp1_input");
                QFileInfo::exists(input)) {
                info.temperatureInput = input;
                return;
            }
    }
    bool ok = false;
    const std::uint64_t sectors = readSysText(dir + QStringLiteral("/size")).toULongLong(&ok);
    if (ok)
        info.diskBytes = sectors * 512;   // the kernel counts 512-byte sectors whatever the drive's
    info.rotational = readFlag(dir + QStringLiteral("/queue/rotational"));
    info.removable = readFlag(dir + QStringLiteral("/removable"));
}

// Whether the folder asks for its new files to be compressed (chattr +c).
bool folderCompressed(const QString &folder)
{
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    const bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL);
    ::close(fd);
    return on;
}

}   // namespace

std::optional<double> DriveTemperature::now()
{
    if (m_input.isEmpty())
        return std::nullopt;
    const double t = preciseMs();
    if (t - m_readAt >= 1000) {
        m_readAt = t;
        bool ok = false;
        const double milli = readSysText(m_input).toDouble(&ok);
        m_last = ok && std::isfinite(milli) ? std::optional<double>(milli / 1000) : std::nullopt;
    }
    return m_last;
}

QString systemRoot()
{
    return qEnvironmentVariable("ZFM_SYSTEM_ROOT");
}

QString readSysText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

QString readTable(const QString &path)
{
    QFile f(path);
    // The kernel's tables have no size: read until the end.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return QString::fromUtf8(f.readAll());
}

std::optional<MountEntry> parseMountLine(const QString &line)
{
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
    const qsizetype dash = f.indexOf(QStringLiteral("-"));
    if (f.size() < 6 || dash < 6 || dash + 3 > f.size())
        return std::nullopt;
    const QStringList dev = f[2].split(u':');
    bool okMajor = false, okMinor = false;
    MountEntry e;
    if (dev.size() == 2) {
        e.major = dev[0].toUInt(&okMajor);
        e.minor = dev[1].toUInt(&okMinor);
    }
    if (!okMajor || !okMinor)
        return std::nullopt;
    e.root = unescaped(f[3]);
    e.mountPoint = unescaped(f[4]);
    e.fsType = f[dash + 1];
    e.source = unescaped(f[dash + 2]);
    e.options = f[5] + (dash + 3 < f.size() ? u',' + f[dash + 3] : QString());
    return e;
}

std::optional<MountEntry> mountOf(const QString &mountinfo, unsigned major, unsigned minor, const QString &path)
{
    std::optional<MountEntry> found;
    for (const QString &line : mountinfo.split(u'\n', Qt::SkipEmptyParts)) {
        const std::optional<MountEntry> e = parseMountLine(line);
        if (!e || e->major != major || e->minor != minor)
            continue;
        const QString mp = e->mountPoint.endsWith(u'/') ? e->mountPoint : e->mountPoint + u'/';
        if (path == e->mountPoint || path.startsWith(mp) || e->mountPoint == u"/")
            found = e;   // the last one mounted is the one in sight
    }
    if (found)
        return found;
    // btrfs gives each subvolume a device number of its own, which the mount
    // table does not list: a btrfs mount that holds the path is its file system.
    for (const QString &line : mountinfo.split(u'\n', Qt::SkipEmptyParts)) {
        const std::optional<MountEntry> e = parseMountLine(line);
        if (!e || e->fsType != u"btrfs" || major != 0)
            continue;
        const QString mp = e->mountPoint.endsWith(u'/') ? e->mountPoint : e->mountPoint + u'/';
        if ((path == e->mountPoint || path.startsWith(mp))
            && (!found || e->mountPoint.size() >= found->mountPoint.size()))
            found = e;
    }
    return found;
}

QString compressionOf(const QString &fsType, const QString &options)
{
    const QStringList o = options.split(u',');
    if (fsType == u"btrfs") {
        for (const char *name : {"compress-force", "compress"}) {
            if (hasOption(o, QLatin1String(name))) {
                const QString v = optionValue(o, QLatin1String(name));
                return v.isEmpty() ? QStringLiteral("zlib") : v;   // btrfs's default
            }
        }
        return QStringLiteral("none");
    }
    if (fsType == u"f2fs")
        return hasOption(o, QStringLiteral("compress_algorithm")) ? optionValue(o, QStringLiteral("compress_algorithm"))
                                                                  : QStringLiteral("none");
    // ZFS, and file systems behind FUSE or a network, do not say in their
    // mount options.
    static const QStringList untold = {QStringLiteral("zfs"),  QStringLiteral("fuse"), QStringLiteral("fuseblk"),
                                       QStringLiteral("nfs"),  QStringLiteral("nfs4"), QStringLiteral("cifs"),
                                       QStringLiteral("smb3"), QStringLiteral("9p"),   QStringLiteral("virtiofs")};
    if (untold.contains(fsType) || fsType.startsWith(QStringLiteral("fuse.")))
        return {};
    return QStringLiteral("none");
}

DriveInfo driveInfo(const QString &folder, const SystemTables &tables)
{
    DriveInfo info;
    QByteArray path;
    try {
        path = nativePath(folder);
    } catch (const StorageError &) {
        return info;   // a name that cannot be named exactly: nothing can be told of it
    }
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return info;
    if (S_ISBLK(st.st_mode)) {
        // A device probed whole: the device itself, whatever it holds.
        info.device = QStringLiteral("%1:%2").arg(::major(st.st_rdev)).arg(::minor(st.st_rdev));
        info.source = folder;
        info.wholeDevice = true;
        readDisk(info, tables, ::major(st.st_rdev), ::minor(st.st_rdev));
        return info;
    }
    unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
    info.device = QStringLiteral("%1:%2").arg(major).arg(minor);
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (const std::optional<MountEntry> m = mountOf(readTable(tables.mountinfo), major, minor, real)) {
        info.fsType = m->fsType;
        info.source = m->source;
        info.compression = compressionOf(m->fsType, m->options);
        // btrfs shows each volume as a device of its own: the disk is the one mounted.
        struct stat src {};
        if (major == 0 && m->source.startsWith(QStringLiteral("/dev/"))
            && ::stat(nativePath(m->source).constData(), &src) == 0 && S_ISBLK(src.st_mode)) {
            major = ::major(src.st_rdev);
            minor = ::minor(src.st_rdev);
        }
    }
    if (info.compression == u"none" && info.fsType == u"btrfs" && folderCompressed(folder))
        info.compression = QStringLiteral("on");
    readDisk(info, tables, major, minor);
    return info;
}

bool dropDeviceCache(int folder, const QString &device, int *error)
{
    ::syncfs(folder);
    const int fd = ::open(device.toUtf8().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    bool dropped = false;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        *error = ENOTBLK;
    else if (::ioctl(fd, BLKFLSBUF, 0) != 0)
        *error = errno;
    else
        dropped = true;
    ::close(fd);
    return dropped;
}

}   // namespace zfm
