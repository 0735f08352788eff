// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/blockdevice.h"

#include "storage/driveinfo.h"
#include "storage/formats.h"
#include "storage/storageerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zfm {

namespace {

// Opens a block device for probing once no use of it is found on the system, and tells whether a
// path lies on a given device. Both jobs compare device numbers against one set: the device itself
// plus the partitions sysfs lists for it. The constructor looks the path up, asks for any use,
// opens it exclusively, and then confirms through the descriptor that it is still the same device
// before it keeps the size. The system tables are read from the places the caller names.
QString devName(dev_t d)
{
    return QStringLiteral("%1:%2").arg(major(d)).arg(minor(d));
}

// The device and its partitions, as the system lists them.
std::vector<dev_t> withPartitions(dev_t rdev, const QString &sysBlock)
{
    std::vector<dev_t> devices{rdev};
    const QString dir = QFileInfo(sysBlock + u'/' + devName(rdev)).canonicalFilePath();
    // canonicalFilePath is empty when the entry does not exist; the answer is then the device
    // alone.
    if (dir.isEmpty())
        return devices;
    for (const QString &sub : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Only a partition's folder has a file named "partition"; other subfolders, such as queue
        // or holders, are passed over.
        if (!QFileInfo::exists(dir + u'/' + sub + QStringLiteral("/partition")))
            continue;
        // The dev file reads like "8:1", which becomes makedev(8, 1).
        const QStringList mm = readSysText(dir + u'/' + sub + QStringLiteral("/dev")).split(u':');
        if (mm.size() == 2)
            devices.push_back(makedev(mm[0].toUInt(), mm[1].toUInt()));
    }
    return devices;
}

// The block device a path names, or 0.
dev_t blockDeviceAt(const QString &path)
{
    struct stat st {};
    // stat follows links, so a /dev/disk/by-id name gives the device behind it.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

bool among(dev_t d, const std::vector<dev_t> &devices)
{
    // 0 is blockDeviceAt's "none", so its result can be passed here unchecked.
    return d != 0 && std::find(devices.begin(), devices.end(), d) != devices.end();
}

}   // namespace

// Gives the first use found as words for an error message, or an empty string when mounts, swap
// and holders show none.
QString deviceUse(dev_t rdev, const DeviceTables &tables)
{
    const std::vector<dev_t> devices = withPartitions(rdev, tables.sysBlock);
    auto name = [&](dev_t d) {
        return d == rdev ? QStringLiteral("it") : QStringLiteral("its partition %1").arg(devName(d));
    };
    for (const QString &line : readTable(tables.mountinfo).split(u'\n', Qt::SkipEmptyParts)) {
        const std::optional<MountEntry> m = parseMountLine(line);
        if (!m)
            continue;
        dev_t d = makedev(m->major, m->minor);
        if (!among(d, devices))
            d = blockDeviceAt(m->source);   // btrfs names a device of its own in the table
        if (!among(d, devices))
            continue;
        if (m->mountPoint == u"/")
            return QStringLiteral("%1 holds the system's root file system").arg(name(d));
        return QStringLiteral("%1 is mounted at %2: unmount it first").arg(name(d), shownText(m->mountPoint));
    }
    const QStringList swaps = readTable(tables.swaps).split(u'\n', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < swaps.size(); ++i) {   // the first line names the columns
        // The first column is the path. A swap file is no block device, so it gives 0 and matches
        // nothing here.
        const QString path = swaps[i].section(u' ', 0, 0, QString::SectionSkipEmpty);
        if (const dev_t d = blockDeviceAt(path); among(d, devices))
            return QStringLiteral("%1 is the system's swap (%2)").arg(name(d), shownText(path));
    }
    // A RAID, LVM or encrypted volume is mounted under its own device number, which the mount loop
    // cannot match to this device; the holders folder names it.
    for (const dev_t d : devices) {
        const QStringList holders = QDir(tables.sysBlock + u'/' + devName(d) + QStringLiteral("/holders"))
                                        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        if (!holders.isEmpty())
            return QStringLiteral("%1 is in use by %2 (a device built on it)")
                .arg(name(d), holders.join(QStringLiteral(", ")));
    }
    return {};
}

// Throws StorageError on each failure. The destructor does not run after a throw here, so the
// steps past the open close the descriptor themselves.
BlockDevice::BlockDevice(const QString &path, const DeviceTables &tables) : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        throw StorageError(QStringLiteral("Cannot probe"), path, errno);
    if (!S_ISBLK(st.st_mode))
        throw StorageError(QStringLiteral("Cannot probe"), path, QStringLiteral("it is not a block device"));
    if (const QString use = deviceUse(st.st_rdev, tables); !use.isEmpty())
        throw StorageError(QStringLiteral("Cannot probe"), path, use);
    // Exclusive: while it is held, nothing mounts it and no other program
    // that asks for it exclusively (mkfs, a partitioner) opens it.
    m_fd = ::open(native.constData(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
    m_direct = m_fd >= 0;
    // EINVAL is how open refuses O_DIRECT; the second try goes through the page cache but stays
    // exclusive, and m_direct remains false.
    if (m_fd < 0 && errno == EINVAL)
        m_fd = ::open(native.constData(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (m_fd < 0) {
        // Kept at once, as building the message may change errno.
        const int err = errno;
        if (err == EBUSY)
            throw StorageError(QStringLiteral("Cannot probe"), path,
                               QStringLiteral("it is in use by another program (it cannot be opened exclusively)"));
        if (err == EACCES || err == EPERM)
            throw StorageError(QStringLiteral("Cannot probe"), path,
                               systemReason(err) + QStringLiteral(": probing a device takes root"));
        throw StorageError(QStringLiteral("Cannot probe"), path, err);
    }
    struct stat held {};
    std::uint64_t bytes = 0;
    // The path may have come to name another device since the stat, and the use check covered only
    // the first one; the descriptor's own number settles it.
    if (::fstat(m_fd, &held) != 0 || !S_ISBLK(held.st_mode) || held.st_rdev != st.st_rdev) {
        ::close(m_fd);
        m_fd = -1;
        throw StorageError(QStringLiteral("Cannot probe"), path, QStringLiteral("it changed while it was opened"));
    }
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) {
        const int err = errno;
        ::close(m_fd);
        m_fd = -1;
        throw StorageError(QStringLiteral("Cannot read the size of"), path, err);
    }
    m_rdev = held.st_rdev;
    m_bytes = bytes;
}

BlockDevice::~BlockDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Gives 0 or the errno of the step that failed. Written data goes out first, then the cached pages
// are dropped, so that later buffered reads come from the device.
int BlockDevice::flushAndDropCache() const
{
    if (::fsync(m_fd) != 0)
        return errno;
    return ::ioctl(m_fd, BLKFLSBUF, 0) == 0 ? 0 : errno;
}

bool onDevice(const QString &path, dev_t rdev, const DeviceTables &tables)
{
    // The folder it is in, when it is not there yet.
    QString at = path;
    // With /mnt/a/new.log missing, this settles on /mnt/a. A folder that is its own parent ends
    // the climb with an empty path.
    while (!at.isEmpty() && !QFileInfo::exists(at))
        at = QFileInfo(at).absolutePath() == at ? QString() : QFileInfo(at).absolutePath();
    if (at.isEmpty())
        return false;
    const std::vector<dev_t> devices = withPartitions(rdev, tables.sysBlock);
    struct stat st {};
    if (::stat(QFile::encodeName(at).constData(), &st) != 0)
        return false;
    if (among(st.st_dev, devices))
        return true;
    // A file system whose files name a device of its own (btrfs): what it was mounted from.
    const DriveInfo drive = driveInfo(QFileInfo(at).absoluteFilePath());
    return among(blockDeviceAt(drive.source), devices);
}

}   // namespace zfm
