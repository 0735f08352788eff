// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/testfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zfm::test {

// The environment belongs to the whole process, so this holds for all code that reads it while the
// object lives. Both variables are set before the constructor returns, so whatever is to use the
// temporary folder has to be made afterwards.
OwnHistory::OwnHistory()
{
    qunsetenv("ZFM_NO_HISTORY");
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
}

// Leaves a fixed state and not the one found: ZFM_NO_HISTORY is 1 and XDG_DATA_HOME is unset,
// whatever they held before the constructor ran.
OwnHistory::~OwnHistory()
{
    qputenv("ZFM_NO_HISTORY", "1");
    qunsetenv("XDG_DATA_HOME");
}

// Nothing is thrown on failure: m_mounted stays false and m_why says what went wrong, so a test
// can skip with that reason. The other mounts here follow the same pattern.
TmpfsMount::TmpfsMount(std::uint64_t bytes, const QString &options)
{
    if (!m_dir.isValid()) {
        m_why = QStringLiteral("no temporary folder");
        return;
    }
    // The size is in bytes and the mode lets any user write in the new root. With 1048576 bytes
    // and the options "nr_inodes=10" the text becomes "size=1048576,mode=0777,nr_inodes=10".
    QString opts = QStringLiteral("size=%1,mode=0777").arg(bytes);
    if (!options.isEmpty())
        opts += u',' + options;
    const QByteArray target = m_dir.path().toUtf8();
    const QByteArray o = opts.toUtf8();
    if (::mount("zfmtest", target.constData(), "tmpfs", 0, o.constData()) == 0) {
        m_mounted = true;
    } else {
        m_why = QStringLiteral("cannot mount a %1-byte tmpfs here (%2): run the tests as root or "
                               "under `unshare -rm`, which the test runner does when it can")
                    .arg(bytes)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
}

// The body runs before m_dir is destroyed, so the mount is off the folder by then. MNT_DETACH
// takes it away even while a file on it is still open.
TmpfsMount::~TmpfsMount()
{
    if (m_mounted)
        ::umount2(m_dir.path().toUtf8().constData(), MNT_DETACH);
}

// With backingBytes the image file lies on a tmpfs of that size, otherwise in m_dir itself. The
// image is sparse, so the backing may be smaller than the file system: with 100 MiB on 20 MiB,
// ext4 still reports room when the store beneath it is full.
Ext4Image::Ext4Image(std::uint64_t bytes, std::uint64_t backingBytes)
{
    if (::geteuid() != 0) {
        m_why = QStringLiteral("formatting and loop-mounting an ext4 image needs root");
        return;
    }
    QString folder = m_dir.path();
    if (backingBytes) {
        m_backing = std::make_unique<TmpfsMount>(backingBytes);
        if (!m_backing->ok()) {
            m_why = m_backing->why();
            return;
        }
        folder = m_backing->path();
    }
    const QString image = folder + QStringLiteral("/ext4.img");
    // The mount point stays in m_dir even when the image is on the backing tmpfs, so the two
    // mounts do not lie inside each other.
    m_mnt = m_dir.path() + QStringLiteral("/mnt");
    QDir().mkpath(m_mnt);
    // No journal, few inodes and no lazy initialisation: the metadata is small
    // and written once, so a small backing store holds it.
    if (!runProgram(QStringLiteral("truncate"), {QStringLiteral("-s"), QString::number(bytes), image}, &m_why)
        || !runProgram(QStringLiteral("mkfs.ext4"),
                       {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"), QStringLiteral("0"),
                        QStringLiteral("-N"), QStringLiteral("1024"), QStringLiteral("-O"),
                        QStringLiteral("^has_journal"), QStringLiteral("-E"),
                        QStringLiteral("nodiscard,lazy_itable_init=0"), image},
                       &m_why)
        || !runProgram(QStringLiteral("mount"),
                       {QStringLiteral("-o"), QStringLiteral("loop,noinit_itable"), image, m_mnt}, &m_why)) {
        // The chain stops at the first step that fails, so m_why holds that step's command and
        // error, and the prefix goes before it.
        m_why = QStringLiteral("cannot make an ext4 file system here: ") + m_why;
        return;
    }
    // The chmod has to come after the mount: it then changes the root of the new ext4, which mkfs
    // leaves to root, and not the folder hidden beneath it.
    m_mounted = true;
    ::chmod(m_mnt.toUtf8().constData(), 0777);
}

// The image's mount goes first; the backing tmpfs that holds the image file is a member and is
// unmounted only after this body.
Ext4Image::~Ext4Image()
{
    if (m_mounted)
        ::umount2(m_mnt.toUtf8().constData(), MNT_DETACH);
}

namespace {

bool mountedAt(const QString &path)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    // The spaces on both sides make the path match as a whole field: a mount at /tmp/ab is not
    // taken for one at /tmp/a.
    const QByteArray want = ' ' + path.toUtf8() + ' ';
    for (const QByteArray &line : info.readAll().split('\n'))
        if (line.contains(want) && line.contains(" - fuse.fakeflash "))
            return true;
    return false;
}

}   // namespace

namespace {

// Whether the process is there and has not ended (a zombie has).
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');   // the name may hold anything
    // The state letter stands two places after the closing bracket. In "42 (a) b) Z 1" the last
    // bracket is at 8 and the state at 10 is Z, so the process counts as ended. The first bracket,
    // at 5, would give "b" instead.
    return close >= 0 && close + 2 < line.size() && line.at(close + 2) != 'Z' && line.at(close + 2) != 'X';
}

}   // namespace

// Starts the model as a process of its own and waits until its mount shows. If the mount never
// shows, m_pid is still set, so the destructor ends the process all the same.
FakeFlash::FakeFlash(const FakeFlashSetup &setup)
{
#ifndef ZFM_FAKEFLASH
    (void)setup;
    m_why = QStringLiteral("the FUSE model of a flash drive was not built (no libfuse3-dev)");
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        m_why = QStringLiteral("no /dev/fuse to mount the model of a flash drive on");
        return;
    }
    QStringList args{path(),
                     QStringLiteral("--claim"),
                     QString::number(setup.claim),
                     QStringLiteral("--keep"),
                     QString::number(setup.keep),
                     QStringLiteral("--mode"),
                     setup.mode};
    if (setup.honestFirst)
        args << QStringLiteral("--honest-first");
    // The settings that are dereferenced are tested for being set, not for their value, so an
    // offset of 0 is passed on too.
    if (setup.eioRead)
        args << QStringLiteral("--eio-read") << QString::number(*setup.eioRead);
    if (setup.eioWrite)
        args << QStringLiteral("--eio-write") << QString::number(*setup.eioWrite);
    if (setup.noDirect)
        args << QStringLiteral("--no-direct");
    if (setup.noFlock)
        args << QStringLiteral("--no-flock");
    if (setup.byOffset)
        args << QStringLiteral("--by-offset");
    if (setup.deadAfter)
        args << QStringLiteral("--dead-after") << QString::number(*setup.deadAfter);
    // For the plain numbers from here on, 0 means the option is left out and the program's own
    // default holds.
    if (setup.readRate)
        args << QStringLiteral("--read-rate") << QString::number(setup.readRate);
    // The burst goes along only with a write rate; without one it is ignored.
    if (setup.writeRate)
        args << QStringLiteral("--write-rate") << QString::number(setup.writeRate) << QStringLiteral("--burst")
             << QString::number(setup.burst);
    if (setup.latencyUs)
        args << QStringLiteral("--latency-us") << QString::number(setup.latencyUs);
    if (setup.wear)
        args << QStringLiteral("--wear") << QString::number(setup.wear);
    if (setup.flushesBeforeEio)
        args << QStringLiteral("--eio-flush-after") << QString::number(*setup.flushesBeforeEio);
    QProcess p;
    p.setProgram(QStringLiteral(ZFM_FAKEFLASH));
    p.setArguments(args);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // Started detached, the model outlives the local QProcess, which would otherwise kill it at
    // the end of this constructor.
    if (!p.startDetached(&m_pid)) {
        m_why = QStringLiteral("cannot start the FUSE model of a flash drive");
        return;
    }
    // The start returns before the mount is there, so the mount table is asked up to 200 times
    // with 25 ms between, about 5 seconds in all.
    for (int i = 0; i < 200 && !m_mounted; ++i) {
        m_mounted = mountedAt(path());
        if (!m_mounted)
            QThread::msleep(25);
    }
    if (!m_mounted)
        m_why = QStringLiteral("the FUSE model of a flash drive did not mount (is FUSE usable here?)");
#endif
}

FakeFlash::~FakeFlash()
{
    // The plain unmount fails while something still has a file open there; only then is the mount
    // detached, which lets the daemon go on until the last user is gone.
    if (m_mounted && ::umount2(m_dir.path().toUtf8().constData(), 0) != 0)
        ::umount2(m_dir.path().toUtf8().constData(), MNT_DETACH);
    if (m_pid > 0) {
        // The daemon ends with its mount; one that does not is ended here.
        // Started detached, it is no child of this process: once it has
        // ended it may stay a zombie until its parent reaps it, and a
        // zombie has ended.
        for (int i = 0; i < 200 && running(m_pid); ++i)
            QThread::msleep(10);
        ::kill(pid_t(m_pid), SIGKILL);
    }
}

// A signal does not wait for an answer: the model may act on it a little after this returns. The
// test on m_pid matters, as kill with 0 would signal this process's whole group.
void FakeFlash::turn()
{
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGUSR1);
}

void FakeFlash::unpace()
{
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGUSR2);
}

// Builds in layers: the model's mount, an image file on it as large as the claimed size, a loop
// device on the image, and a file system on the device. A name that is none of those below gets
// ext4 with its journal and nothing reserved for root.
BlockStick::BlockStick(const FakeFlashSetup &flash, const QString &fileSystem)
{
    if (::geteuid() != 0) {
        m_why = QStringLiteral("a stick on a loop device takes root");
        return;
    }
    m_flash = std::make_unique<FakeFlash>(flash);
    if (!m_flash->ok()) {
        m_why = m_flash->why();
        return;
    }
    const QString image = m_flash->path() + QStringLiteral("/disk.img");
    QProcess loop;
    if (!runProgram(QStringLiteral("truncate"), {QStringLiteral("-s"), QString::number(flash.claim), image}, &m_why))
        return;
    // Run here and not through runProgram, because the device's name comes on standard output.
    // Direct I/O makes the loop device bypass the page cache for the image, so that writes reach
    // the model and do not linger in memory.
    loop.start(QStringLiteral("losetup"),
               {QStringLiteral("--direct-io=on"), QStringLiteral("-f"), QStringLiteral("--show"), image});
    if (!loop.waitForFinished(30000) || loop.exitCode() != 0) {
        m_why = QStringLiteral("no loop device for the stick: ") + QString::fromUtf8(loop.readAllStandardError());
        return;
    }
    m_device = QString::fromUtf8(loop.readAllStandardOutput()).trimmed();
    if (fileSystem == u"none") {   // the device alone, as a stick from the shop may come
        m_mounted = true;
        // Tells the destructor that there is a device to detach but no file system to unmount.
        m_bare = true;
        return;
    }
    QString mkfs = QStringLiteral("mkfs.ext4");
    QStringList made{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"),
                     QStringLiteral("0"),  QStringLiteral("-E"), QStringLiteral("nodiscard")};
    // An ext4 that meets an error in its metadata turns read-only instead of going on.
    QStringList mount{QStringLiteral("-o"), QStringLiteral("errors=remount-ro")};
    if (fileSystem == u"ext4-reserved") {
        // As mkfs.ext4 makes it unless told otherwise: 5 % held for root.
        made =
            QStringList{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-E"), QStringLiteral("nodiscard")};
    } else if (fileSystem == u"ext4-nojournal") {
        // No journal, the inode tables written now, and every group's
        // tables at the start (backups of the superblock at the ends only).
        made = QStringList{QStringLiteral("-q"), QStringLiteral("-F"),
                           QStringLiteral("-m"), QStringLiteral("0"),
                           QStringLiteral("-G"), QStringLiteral("64"),
                           QStringLiteral("-O"), QStringLiteral("^has_journal,sparse_super2"),
                           QStringLiteral("-E"), QStringLiteral("nodiscard,lazy_itable_init=0")};
    } else if (fileSystem == u"btrfs") {
        mkfs = QStringLiteral("mkfs.btrfs");
        made = QStringList{QStringLiteral("-q"), QStringLiteral("-f")};
        // The errors= option above is ext4's and would make this mount fail.
        mount.clear();
    } else if (fileSystem == u"exfat-fuse") {
        mkfs = QStringLiteral("mkfs.exfat");
        made.clear();
        mount = {QStringLiteral("-t"), QStringLiteral("exfat-fuse")};
    } else if (fileSystem == u"vfat") {
        QFile known(QStringLiteral("/proc/filesystems"));
        // A file system that needs a device is listed as a tab and its name, so the tab and the
        // line end match the whole name and nothing longer.
        if (!known.open(QIODevice::ReadOnly) || !known.readAll().contains("\tvfat\n")) {
            m_why = QStringLiteral("this kernel has no vfat");
            return;
        }
        mkfs = QStringLiteral("mkfs.vfat");
        made.clear();
        // FAT keeps no permissions, so the chmod at the end cannot open it to everyone; the umask
        // does.
        mount = {QStringLiteral("-t"), QStringLiteral("vfat"), QStringLiteral("-o"), QStringLiteral("umask=0")};
    }
    if (!runProgram(mkfs, made << m_device, &m_why)
        || !runProgram(QStringLiteral("mount"), mount << m_device << path(), &m_why)) {
        // Both texts go in with one call, so a percent sign within the error text is not taken for
        // a placeholder.
        m_why = QStringLiteral("cannot make %1 on the stick: %2").arg(fileSystem, m_why);
        return;
    }
    m_mounted = true;
    ::chmod(path().toUtf8().constData(), 0777);
}

// The order matters: the file system holds the loop device, and the loop device holds the image
// open on the model's mount. m_flash is destroyed after this body, when both have been let go.
BlockStick::~BlockStick()
{
    if (m_mounted && !m_bare)
        ::umount2(path().toUtf8().constData(), MNT_DETACH);
    if (!m_device.isEmpty()) {
        QString why;
        // Tries up to 50 times with 100 ms between, about 5 seconds besides the time losetup
        // itself takes.
        for (int i = 0; i < 50 && !runProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device}, &why); ++i)
            QThread::msleep(100);   // the file system lets go of it in a moment
    }
}

namespace {

// The version 1 hierarchy of control groups; version 2 has no blkio.throttle files, so SlowDrive
// gives its reason and stops there.
const QString kBlkio = QStringLiteral("/sys/fs/cgroup/blkio");

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    // The flush is part of the result: QFile buffers the text, and the kernel refuses a bad value
    // only when the write reaches it.
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.flush();
}

}   // namespace

// The backing gets 16 MiB more than the image, so the image fits even when every block is written:
// 64 MiB stands on 80 MiB. The limit applies to the whole process, but only to its writes to this
// one device.
SlowDrive::SlowDrive(std::uint64_t bytes, std::uint64_t bytesPerSecond) : m_image(bytes, bytes + (16 << 20))
{
    if (!m_image.ok()) {
        m_why = m_image.why();
        return;
    }
    if (!QFileInfo::exists(kBlkio + QStringLiteral("/blkio.throttle.write_bps_device"))) {
        m_why = QStringLiteral("no blkio cgroup controller at %1 to slow a drive down").arg(kBlkio);
        return;
    }
    // The device number of a file on the mount is that of the loop device beneath it, which the
    // throttle needs.
    struct stat st {};
    if (::stat(m_image.path().toUtf8().constData(), &st) != 0) {
        m_why = QStringLiteral("cannot find the image's device");
        return;
    }
    // The process number keeps test programs running side by side apart. The name is set before
    // the group is made, so the destructor also clears up after a step that failed.
    m_cgroup = kBlkio + QStringLiteral("/zfm-slow-%1").arg(::getpid());
    // The kernel takes "major:minor bytes", for example "7:0 1048576" for 1 MiB a second on the
    // first loop device.
    const QByteArray limit = QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev)) + ' '
        + QByteArray::number(qulonglong(bytesPerSecond));
    // Making the folder makes the group. The limit is written before the process joins, so it
    // never runs in the group without one.
    if (!QDir().mkpath(m_cgroup) || !writeText(m_cgroup + QStringLiteral("/blkio.throttle.write_bps_device"), limit)
        || !writeText(m_cgroup + QStringLiteral("/cgroup.procs"), QByteArray::number(::getpid()))) {
        m_why = QStringLiteral("cannot hold the drive's writes to %1 bytes a second in %2")
                    .arg(bytesPerSecond)
                    .arg(m_cgroup);
        return;
    }
    m_ok = true;
}

SlowDrive::~SlowDrive()
{
    if (m_cgroup.isEmpty())
        return;
    // A group that still holds a process cannot be removed, so this one moves back to the root
    // group first. The rmdir is enough, as the control files go with the group.
    writeText(kBlkio + QStringLiteral("/cgroup.procs"), QByteArray::number(::getpid()));
    ::rmdir(m_cgroup.toUtf8().constData());
}

// Waits up to 60 seconds for the program to end. Only a normal end with exit code 0 counts as
// success; why is written on failure alone and must not be null.
bool runProgram(const QString &program, const QStringList &args, QString *why)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = program + u' ' + args.join(u' ') + QStringLiteral(": ")
            + QString::fromLocal8Bit(p.readAllStandardError()).trimmed() + p.errorString();
        return false;
    }
    return true;
}

// Counts the file's pages that are in the page cache; -1 means it could not be opened or mapped.
// An empty file is answered apart, since mmap refuses a length of 0.
std::int64_t cachedPages(const QString &path)
{
    const int fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    std::int64_t n = -1;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Mapping alone reads nothing in, so the count is not changed by asking for it.
        void *map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const long page = ::sysconf(_SC_PAGESIZE);
            // One byte for each page, the last part page included: 10000 bytes with pages of 4096
            // need (10000 + 4095) / 4096 = 3.
            std::vector<unsigned char> vec(std::size_t((st.st_size + page - 1) / page));
            if (::mincore(map, std::size_t(st.st_size), vec.data()) == 0) {
                n = 0;
                // Only the lowest bit says whether the page is resident; the others are reserved.
                for (unsigned char v : vec)
                    n += v & 1;
            }
            ::munmap(map, std::size_t(st.st_size));
        }
    } else if (st.st_size == 0) {
        n = 0;
    }
    ::close(fd);
    return n;
}

bool useDecimalCommaLocale(QString *why)
{
    // Static, so that the locale built by the first call serves later ones and its folder lasts
    // until the program ends.
    static QTemporaryDir compiled;
    const char *name = "de_DE.UTF-8";
    if (std::setlocale(LC_NUMERIC, name))
        return true;
    if (!compiled.isValid()) {
        *why = QStringLiteral("no temporary folder for a locale");
        return false;
    }
    const QString target = compiled.path() + QStringLiteral("/de_DE.UTF-8");
    if (!QFileInfo::exists(target)
        && !runProgram(
            QStringLiteral("localedef"),
            {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"), target},
            why)) {
        *why = QStringLiteral("cannot build a decimal-comma locale: ") + *why;
        return false;
    }
    // The C library looks in LOCPATH for locales, so it has to be set before the second setlocale.
    qputenv("LOCPATH", compiled.path().toLocal8Bit());
    if (!std::setlocale(LC_NUMERIC, name)) {
        *why = QStringLiteral("the C library does not take the de_DE.UTF-8 locale built here");
        return false;
    }
    return true;
}

void useCLocale()
{
    std::setlocale(LC_NUMERIC, "C");
}

std::int64_t fileSize(const QString &path)
{
    struct stat st {};
    // lstat does not follow a symbolic link: for one, this is the length of the link itself.
    if (::lstat(path.toUtf8().constData(), &st) != 0)
        return -1;
    return st.st_size;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// An empty file counts as all zero, one that cannot be opened does not. Reading 1 MiB at a time
// keeps a large file out of memory.
bool allZero(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1 << 20);
        for (char c : chunk)
            if (c != 0)
                return false;
    }
    return true;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Opening for writing alone empties a file that is already there, so old content does not
    // remain behind shorter data.
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

QStringList entries(const QString &folder)
{
    // System brings in broken links and special files, and Hidden the dot files, so leftovers of
    // either kind show up in a test.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    // Sorted by character code and not by locale, so a test can compare with a fixed list: "B"
    // comes before "a".
    names.sort();
    return names;
}

}   // namespace zfm::test
