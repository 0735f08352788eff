// SPDX-License-Identifier: GPL-3.0-or-later
// What a folder's results were measured on: its file system, the device
// behind it and, where the system tells, the whole disk. Read for the
// record that opens a run; a field the system does not tell stays empty.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

namespace zfm {

struct DriveInfo {
    QString fsType;   // "ext4", "btrfs", "tmpfs", ...
    QString device;   // "8:1": the device the folder's file system is on
    QString source;   // what was mounted: "/dev/sda1", "tmpfs", ...
    QString disk;   // "sda": the whole disk behind the device
    QString model, vendor;
    // The drive's own serial number, where the drive or its bridge tells one
    // (USB sticks and card readers, NVMe, SD and MMC cards, most SATA disks).
    QString serial;
    // How the drive is attached: "usb", "sata", "nvme", "mmc", "virtio",
    // "scsi", "virtual" (a loop device, device mapper, RAM disk); empty when
    // the system does not tell.
    QString bus;
    std::optional<std::uint64_t> diskBytes;
    std::optional<bool> rotational, removable;
    // "none", or how the file system compresses what is written to the
    // folder ("zstd:3", "lzo", "on"); empty when that cannot be told (ZFS).
    QString compression;
    bool wholeDevice = false;   // the path is a block device, probed whole: no file system
    // Where the drive tells its temperature (hwmon: drivetemp for SATA and
    // USB bridges, NVMe's own), in millidegrees; empty where it tells none.
    QString temperatureInput;
    // Zero data would time the compressor, not the drive.
    bool compresses() const { return !compression.isEmpty() && compression != u"none"; }
    // A file system in a program of its own (FUSE) that reads a block device
    // (ntfs-3g, exfat-fuse): it reads through the device's page cache, which
    // reading its files directly does not get past.
    bool readsThroughDeviceCache() const
    {
        return fsType == u"fuseblk" || (fsType.startsWith(u"fuse") && source.startsWith(u"/dev/"));
    }
};

// Where the system's tables are; tests hand in their own. ZFM_SYSTEM_ROOT,
// when set, names a folder that stands for / in reading sysfs and the udev
// database (a copy of another machine's, or a test's); what is read there
// names a drive in the records and writes nowhere.
QString systemRoot();
struct SystemTables {
    QString mountinfo = QStringLiteral("/proc/self/mountinfo");
    QString sysBlock = systemRoot() + QStringLiteral("/sys/dev/block");
    QString udevData = systemRoot() + QStringLiteral("/run/udev/data");
};

// The drive's temperature in degrees Celsius, read at most once a second
// (drivetemp asks the drive itself each time); none where the drive tells
// none, never a made-up figure.
class DriveTemperature {
public:
    explicit DriveTemperature(QString input = {}) : m_input(std::move(input)) {}
    std::optional<double> now();

private:
    QString m_input;
    double m_readAt = -1e9;   // ms
    std::optional<double> m_last;
};

// Never throws: what cannot be read stays empty. A block device (a device
// probed whole) is told as itself, with no file system.
DriveInfo driveInfo(const QString &folder, const SystemTables &tables = {});

// Puts what the file system of `folder` (an open folder) holds on its drive,
// then flushes and drops the page cache of the block device `device`, so
// that what is read next comes from the drive. False, with the errno, where
// that is not allowed (it takes root) or `device` is no block device.
bool dropDeviceCache(int folder, const QString &device, int *error);

// A file of the kernel's: a sysfs value, trimmed; a table from /proc,
// read to its end (such files tell no size). Empty when it cannot be read.
QString readSysText(const QString &path);
QString readTable(const QString &path);

// One line of the mount table, as the kernel writes it (proc(5)).
struct MountEntry {
    unsigned major = 0, minor = 0;
    QString mountPoint, fsType, source, options;   // options: the mount's and the file system's
    QString root;   // the folder of the file system mounted there: "/" unless a bind mount of a folder in it
};
std::optional<MountEntry> parseMountLine(const QString &line);
// The mount a folder is on: the last entry for its device whose mount point
// holds the folder's path; on btrfs, whose subvolumes have device numbers
// the table does not list, the btrfs mount that holds the path.
std::optional<MountEntry> mountOf(const QString &mountinfo, unsigned major, unsigned minor, const QString &path);
// How a file system mounted with these options compresses, as DriveInfo tells it.
QString compressionOf(const QString &fsType, const QString &options);

}   // namespace zfm
