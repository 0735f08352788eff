// SPDX-License-Identifier: GPL-3.0-or-later
// A whole block device opened for a probe of its own: only one that no file
// system, swap or other program uses, held exclusively while it is written.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace zfm {

// Where the system tells what uses a device; tests hand in their own.
struct DeviceTables {
    QString mountinfo = QStringLiteral("/proc/self/mountinfo");
    QString swaps = QStringLiteral("/proc/swaps");
    QString sysBlock = QStringLiteral("/sys/dev/block");
};

// What uses the device `rdev` (a whole disk or a partition), or empty: a
// mount of it or of one of its partitions (the system's root named as
// such), swap on it, a device built on it (LVM, RAID, dm-crypt).
QString deviceUse(dev_t rdev, const DeviceTables &tables = {});

// The device at `path`, open for reading and writing straight to it, held
// exclusively (O_EXCL: no mount and no other program may open it so while
// it is held). Throws StorageError with the reason it is refused: not a block
// device, mounted, swap, in use, or the system's answer.
class BlockDevice {
public:
    explicit BlockDevice(const QString &path, const DeviceTables &tables = {});
    ~BlockDevice();
    BlockDevice(const BlockDevice &) = delete;
    BlockDevice &operator=(const BlockDevice &) = delete;

    const QString &path() const { return m_path; }
    int fd() const { return m_fd; }
    dev_t rdev() const { return m_rdev; }
    std::uint64_t bytes() const { return m_bytes; }
    // Whether reads and writes go straight to the device (O_DIRECT).
    bool direct() const { return m_direct; }
    // Puts what was written on the device and empties its page cache
    // (BLKFLSBUF), so that what is read next comes from the device; 0 or
    // the errno.
    int flushAndDropCache() const;

private:
    QString m_path;
    int m_fd = -1;
    dev_t m_rdev = 0;
    std::uint64_t m_bytes = 0;
    bool m_direct = false;
};

// Whether a file at `path` (or the folder it would be created in) lies on
// the device `rdev` or one of its partitions.
bool onDevice(const QString &path, dev_t rdev, const DeviceTables &tables = {});

}   // namespace zfm
