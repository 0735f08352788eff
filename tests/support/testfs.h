// SPDX-License-Identifier: GPL-3.0-or-later
// File-system fixtures for tests: a small tmpfs of a known size that the test
// mounts itself, and helpers to look at the files a job wrote.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <optional>

namespace zfm::test {

// A tmpfs of `bytes` mounted on a fresh temporary folder, unmounted again at
// the end. Needs root, or a user and mount namespace (the test runner starts
// tests under `unshare -rm` when it is not root); otherwise ok() is false and
// why() says so.
// A history of runs of the test's own, while it lives: XDG_DATA_HOME in a
// temporary folder and ZFM_NO_HISTORY unset (the test runner sets it for
// every test, so that none writes the history of whoever runs it).
class OwnHistory {
public:
    OwnHistory();
    ~OwnHistory();
    OwnHistory(const OwnHistory &) = delete;
    OwnHistory &operator=(const OwnHistory &) = delete;
    QString database() const { return m_dir.filePath(QStringLiteral("zindrelfilemaker/history.sqlite")); }

private:
    QTemporaryDir m_dir;
};

class TmpfsMount {
public:
    explicit TmpfsMount(std::uint64_t bytes, const QString &options = QString());
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool ok() const { return m_mounted; }
    QString why() const { return m_why; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_why;
};

// An ext4 file system on an image the test formats and loop-mounts itself
// (root only; otherwise ok() is false and why() says so). With `backingBytes`
// the image lies on a tmpfs of that size, smaller than the file system: the
// drive takes writes into the cache and loses them on the way to the disk,
// as a thin-provisioned disk does.
class Ext4Image {
public:
    explicit Ext4Image(std::uint64_t bytes, std::uint64_t backingBytes = 0);
    ~Ext4Image();
    Ext4Image(const Ext4Image &) = delete;
    Ext4Image &operator=(const Ext4Image &) = delete;

    bool ok() const { return m_mounted; }
    QString why() const { return m_why; }
    QString path() const { return m_mnt; }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<TmpfsMount> m_backing;
    QString m_mnt;
    bool m_mounted = false;
    QString m_why;
};

// A slow drive of `bytes`: an ext4 image on a tmpfs, loop-mounted, whose
// writes this process makes are held to `bytesPerSecond` by a blkio cgroup
// the process joins until the drive is gone (root and cgroup v1's blkio
// controller only; otherwise ok() is false and why() says so).
class SlowDrive {
public:
    SlowDrive(std::uint64_t bytes, std::uint64_t bytesPerSecond);
    ~SlowDrive();
    SlowDrive(const SlowDrive &) = delete;
    SlowDrive &operator=(const SlowDrive &) = delete;

    bool ok() const { return m_ok; }
    QString why() const { return m_why; }
    QString path() const { return m_image.path(); }

private:
    Ext4Image m_image;
    QString m_cgroup;
    bool m_ok = false;
    QString m_why;
};

// A counterfeit (or honest) flash drive on FUSE, mounted on a fresh
// temporary folder (tests/support/fakeflash.cpp says how it fails). Needs the
// FUSE fixture built and /dev/fuse; otherwise ok() is false and why() says so.
struct FakeFlashSetup {
    std::uint64_t claim = 0;   // what statfs reports
    std::uint64_t keep = 0;   // what it really holds
    QString mode = QStringLiteral("honest");   // wrap, drop, stale, frozen
    bool honestFirst = false;   // honest until turn()
    std::optional<std::uint64_t> eioRead, eioWrite;   // a drive address that fails
    bool noDirect = false, noFlock = false;
    bool byOffset = false;   // addresses are places in the file, as a block device's (one file: a stick's image)
    std::optional<std::uint64_t> deadAfter;   // bytes written (after turn(), with honestFirst) until it stops answering
    std::uint64_t readRate = 0;   // bytes a second its reads are held to; 0: as fast as memory
    std::uint64_t writeRate = 0, burst = 0;   // its writes, once a cache of `burst` bytes is full
    std::uint64_t latencyUs = 0;   // each read's and write's access time
    std::uint64_t wear = 0;   // writes each block takes before its writes fail; 0: no end
    std::optional<std::uint64_t> flushesBeforeEio;   // flushes (fsync) that succeed; every one after fails
};

class FakeFlash {
public:
    explicit FakeFlash(const FakeFlashSetup &setup);
    ~FakeFlash();
    FakeFlash(const FakeFlash &) = delete;
    FakeFlash &operator=(const FakeFlash &) = delete;

    bool ok() const { return m_mounted; }
    QString why() const { return m_why; }
    QString path() const { return m_dir.path(); }
    // From now on the drive fails as its mode says (with honestFirst).
    void turn();
    // From now on its reads are not held to readRate.
    void unpace();

private:
    QTemporaryDir m_dir;
    qint64 m_pid = 0;
    bool m_mounted = false;
    QString m_why;
};

// A counterfeit USB stick as it is sold: a flash model (FakeFlash) that is
// one file, attached to a loop device that reads and writes it directly,
// with a real file system made on it and mounted: "ext4" (the kernel's),
// "ext4-reserved" (the same with mkfs.ext4's 5 % held for root), "btrfs",
// "none" (the device alone: ok() once it is attached),
// "ext4-nojournal" (its tables all at the start, written as it is made, and
// none written later by the kernel: for a stick that loses what is past its
// real size by address, so that only what the test writes goes there), "vfat" (the kernel's, where
// it has one) or "exfat-fuse" (a FUSE file system that reads the device
// through its page cache, as many systems mount exFAT sticks). Root only;
// otherwise ok() is false and why() says so.
class BlockStick {
public:
    BlockStick(const FakeFlashSetup &flash, const QString &fileSystem);
    ~BlockStick();
    BlockStick(const BlockStick &) = delete;
    BlockStick &operator=(const BlockStick &) = delete;

    bool ok() const { return m_mounted; }
    QString why() const { return m_why; }
    QString path() const { return m_mnt.path(); }
    QString device() const { return m_device; }
    // From now on the stick fails as its mode says (with honestFirst).
    void turn() { m_flash->turn(); }
    void unpace() { m_flash->unpace(); }

private:
    std::unique_ptr<FakeFlash> m_flash;
    QTemporaryDir m_mnt;
    QString m_device;
    bool m_mounted = false;
    bool m_bare = false;   // "none": no file system made, nothing mounted
    QString m_why;
};

// Runs a program to its end; false with the reason when it fails.
bool runProgram(const QString &program, const QStringList &args, QString *why);

// How many of the file's pages are in the page cache (mincore), -1 on failure.
std::int64_t cachedPages(const QString &path);

// Switches the C library's numbers to a locale whose decimal point is a comma
// (de_DE.UTF-8, built into a temporary folder when the system lacks it), as a
// program started under LANG=de_DE.UTF-8 has it. False with the reason when
// no such locale can be had.
bool useDecimalCommaLocale(QString *why);
void useCLocale();

std::int64_t fileSize(const QString &path);   // -1 when missing
QByteArray readAll(const QString &path);
bool allZero(const QString &path);
void writeFile(const QString &path, const QByteArray &data);
QStringList entries(const QString &folder);   // names, sorted

}   // namespace zfm::test

// Skip unless the tmpfs is mounted.
#define ZFM_REQUIRE_MOUNT(m)                                                                                           \
    do {                                                                                                               \
        if (!(m).ok())                                                                                                 \
            QSKIP(qPrintable((m).why()));                                                                              \
    } while (0)
