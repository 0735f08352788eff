// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/probe.h"

#include "jobs/junkfiles.h"
#include "jobs/recordtext.h"
#include "storage/blockdevice.h"
#include "storage/clock.h"
#include "storage/driveinfo.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/rawio.h"
#include "storage/reserve.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace zfm {

namespace {

constexpr std::uint64_t kMebi = std::uint64_t{1} << 20;
constexpr std::uint64_t kStampProbe = 4;   // a probe's blocks: flag of their stamps
constexpr int kMaxRounds = 8;
constexpr std::size_t kPointsBetween = 32;
constexpr std::uint64_t kFirstRoundPlaces = 256;
// Freed again at the low end while the probe runs, for the file system's
// own tables; and the least the probe reserves.
constexpr std::uint64_t kLowMargin = 16 * kMebi;
constexpr std::uint64_t kLeastProbed = 16 * kMebi;

std::uint64_t alignDown(std::uint64_t v, std::uint64_t a)
{
    return v / a * a;
}

std::uint64_t powerOfTwoAtLeast(std::uint64_t v)
{
    std::uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// The span that holds the whole block at `place`, or none.
const ProbeSpan *spanOf(const std::vector<ProbeSpan> &spans, std::uint64_t place)
{
    auto it = std::upper_bound(spans.begin(), spans.end(), place,
                               [](std::uint64_t p, const ProbeSpan &s) { return p < s.where; });
    if (it == spans.begin())
        return nullptr;
    --it;
    const bool inside = place + kProbeBlock <= it->where + it->length;
    // Direct reads and writes want the block aligned in the file too.
    return inside && (it->offset + (place - it->where)) % kSector == 0 ? &*it : nullptr;
}

}   // namespace

std::vector<std::uint64_t> firstPlaces(const std::vector<ProbeSpan> &spans, std::uint64_t end)
{
    std::set<std::uint64_t> places;
    const std::uint64_t spacing = std::max(kMebi, powerOfTwoAtLeast((end + kFirstRoundPlaces - 1) / kFirstRoundPlaces));
    for (std::uint64_t p = 0; p + kProbeBlock <= end; p += spacing)
        if (spanOf(spans, p))
            places.insert(p);
    // The far end is where a counterfeit loses data: more places there.
    const std::uint64_t fine = std::max(kProbeBlock, spacing / 16);
    for (std::uint64_t p = alignDown(end - end / 16, fine); p + kProbeBlock <= end; p += fine)
        if (spanOf(spans, p))
            places.insert(p);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->length < kProbeBlock)
            continue;
        const std::uint64_t last = it->where + alignDown(it->length - kProbeBlock, kProbeBlock);
        if (spanOf(spans, last)) {
            places.insert(last);
            break;
        }
    }
    return {places.begin(), places.end()};
}

std::vector<std::uint64_t> placesBetween(const std::vector<ProbeSpan> &spans, std::uint64_t low, std::uint64_t high,
                                         std::size_t count)
{
    std::vector<std::uint64_t> places;
    if (high <= low + kProbeBlock || count == 0)
        return places;
    const std::uint64_t step = std::max(kProbeBlock, (high - low) / (count + 1));
    for (std::uint64_t p = low + step; p + kProbeBlock <= high; p += step) {
        const std::uint64_t at = alignDown(p, kProbeBlock);
        if (at >= low && (places.empty() || places.back() != at) && spanOf(spans, at))
            places.push_back(at);
    }
    return places;
}

namespace {

std::optional<std::uint64_t> highestHeld(const std::vector<ProbePointRecord> &points)
{
    std::optional<std::uint64_t> highest;
    for (const ProbePointRecord &p : points)
        if (p.state == PointState::Ok && (!highest || p.where > *highest))
            highest = p.where;
    return highest;
}

// The end of the highest block that held below `limit`.
std::uint64_t heldBelow(const std::vector<ProbePointRecord> &points, std::uint64_t limit)
{
    std::uint64_t held = 0;
    for (const ProbePointRecord &p : points)
        if (p.state == PointState::Ok && p.where + p.bytes <= limit)
            held = std::max(held, p.where + p.bytes);
    return held;
}

// Nothing held: the drive keeps nothing of what is written, and the lowest
// block tells how it lost it.
HeldBounds nothingHeld(const std::vector<ProbePointRecord> &points)
{
    HeldBounds b;
    b.honest = false;
    b.lostAs = PointState::Zero;
    std::optional<std::uint64_t> lowest;
    for (const ProbePointRecord &p : points)
        if (!lowest || p.where < *lowest) {
            lowest = p.where;
            b.lostAs = p.state == PointState::OtherPoint ? PointState::Other : p.state;
        }
    return b;
}

}   // namespace

HeldBounds heldBounds(const std::vector<ProbePointRecord> &points, std::uint64_t end,
                      std::optional<std::uint64_t> foldsAt)
{
    const std::optional<std::uint64_t> highest = highestHeld(points);
    if (!highest)
        return nothingHeld(points);
    HeldBounds b;
    std::optional<std::pair<std::uint64_t, PointState>> first;   // the lowest place past the real size
    std::optional<std::uint64_t> nearest = foldsAt;   // the least distance of two places that share a cell
    auto past = [&](std::uint64_t where, PointState how) {
        if (!first || where < first->first)
            first = {where, how};
    };
    for (const ProbePointRecord &p : points) {
        if (p.state == PointState::Ok)
            continue;
        const bool ioError = p.state == PointState::Unreadable || p.state == PointState::Unwritten;
        if (ioError && p.where < *highest) {
            ++b.badBlocks;
            b.firstBad = std::min(p.where, b.firstBad.value_or(p.where));
        } else if (p.state == PointState::OtherPoint && p.holds) {
            b.folded = true;
            past(std::max(p.where, *p.holds), PointState::OtherPoint);
            const std::uint64_t d = p.where > *p.holds ? p.where - *p.holds : *p.holds - p.where;
            if (d > 0)
                nearest = std::min(d, nearest.value_or(d));
        } else {
            past(p.where, p.state == PointState::OtherPoint ? PointState::Other : p.state);
        }
    }
    if (!first) {
        b.low = heldBelow(points, end);
        b.high = end;
        return b;
    }
    b.honest = false;
    b.high = first->first;
    b.lostAs = first->second;
    if (nearest && *nearest < b.high) {
        b.high = *nearest;
        b.lostAs = PointState::OtherPoint;
    }
    b.low = heldBelow(points, b.high);
    return b;
}

namespace {

// The other files a counterfeit drive may lose: anything in the folder but
// junk files and lost+found, or any folder above it on the same drive,
// whatever name the folder is reached by (a bind mount of a folder in it).
bool holdsOtherFiles(const Folder &folder)
{
    struct stat here {
    }, up{};
    if (::fstatat(folder.fd(), "..", &up, 0) != 0 || ::fstat(folder.fd(), &here) != 0 || up.st_dev == here.st_dev)
        return true;   // not the top of its file system: the drive holds more than this folder
    const std::optional<MountEntry> mount =
        mountOf(readTable(QStringLiteral("/proc/self/mountinfo")), major(here.st_dev), minor(here.st_dev),
                QFileInfo(folder.path()).canonicalFilePath());
    if (!mount || mount->root != u"/")
        return true;   // a folder of the file system, mounted on its own: the rest of it lies elsewhere
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return true;
    }
    bool other = false;
    // A stream of its own, read by one thread: readdir is safe here.
    while (const struct dirent *e = ::readdir(dir)) {   // NOLINT(concurrency-mt-unsafe)
        const QByteArray name(e->d_name);
        if (name == "." || name == ".." || name == "lost+found" || matchesJunk(name, kJunkPrefix))
            continue;
        other = true;
        break;
    }
    ::closedir(dir);
    return other;
}

using Block = AlignedBytes;

Block alignedBlock()
{
    return alignedBytes(kProbeBlock, kProbeBlock);
}

// A probe file: written through its slot, read through a descriptor of its
// own (the slot only writes), both to the very file the slot made.
struct ProbeFile {
    std::unique_ptr<FileSlot> slot;
    Place place;
    std::uint64_t bytes = 0;
    int reader = -1;
    ProbeFile() = default;
    ProbeFile(ProbeFile &&o) noexcept
        : slot(std::move(o.slot)), place(std::move(o.place)), bytes(o.bytes), reader(std::exchange(o.reader, -1))
    {
    }
    ProbeFile &operator=(ProbeFile &&) = delete;
    ProbeFile(const ProbeFile &) = delete;
    ProbeFile &operator=(const ProbeFile &) = delete;
    ~ProbeFile()
    {
        if (reader >= 0)
            ::close(reader);
    }
    // Opens the reader; false with errno set when the name no longer leads
    // to the slot's file.
    bool openReader()
    {
        reader = ::openat(place.dir, place.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (reader >= 0 && ::fstat(reader, &st) == 0 && FileId{st.st_dev, st.st_ino} == slot->id())
            return true;
        if (reader >= 0) {
            ::close(reader);
            reader = -1;
            errno = ESTALE;
        }
        return false;
    }
};

// A device's block as it was before the probe wrote it.
struct KeptBlock {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
    // Written over since: a write that failed (a bad block) or never came
    // (a stop) left the block as it was, and it is not written back.
    bool changed = true;
};

// The most blocks a device probe keeps: far more than it writes.
constexpr std::size_t kMaxKept = 16384;

// The kept blocks on another drive, so that a probe killed before it put
// them back can be undone: "ZFMKEPT1", the device's size and the block size
// (little-endian 64-bit), then each block's offset and bytes in the order
// they were written. Only its owner may read it: it holds the device's data.
constexpr char kKeptMagic[8] = {'Z', 'F', 'M', 'K', 'E', 'P', 'T', '1'};
constexpr std::size_t kKeptHeader = 24;

void putWord(std::uint8_t *at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getWord(const std::uint8_t *at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | at[i];
    return v;
}

class BackupFile {
public:
    // Creates `path`, a new file of its own, on another drive than `device`.
    BackupFile(const QString &path, const BlockDevice &device) : m_path(path)
    {
        if (onDevice(path, device.rdev()))
            throw StorageError(
                QStringLiteral("Cannot keep the blocks in"), path,
                QStringLiteral("it is on %1 itself: name a file on another drive").arg(shownText(device.path())));
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw StorageError(QStringLiteral("Cannot keep the blocks in"), path, errno);
        std::uint8_t head[kKeptHeader] = {};
        std::memcpy(head, kKeptMagic, sizeof kKeptMagic);
        putWord(head + 8, device.bytes());
        putWord(head + 16, kProbeBlock);
        if (const int err = writeWhole(m_fd, head, sizeof head, 0); err != 0 || ::fsync(m_fd) != 0)
            throw StorageError(QStringLiteral("Cannot keep the blocks in"), path, err ? err : errno);
        m_end = sizeof head;
    }
    ~BackupFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BackupFile(const BackupFile &) = delete;
    BackupFile &operator=(const BackupFile &) = delete;

    const QString &path() const { return m_path; }
    // The blocks from `from` on, on the drive before anything is written
    // over them; empty, or why they could not be kept.
    QString append(const std::vector<KeptBlock> &kept, std::size_t from)
    {
        std::vector<std::uint8_t> out;
        out.reserve((kept.size() - from) * (8 + kProbeBlock));
        for (std::size_t i = from; i < kept.size(); ++i) {
            std::uint8_t word[8];
            putWord(word, kept[i].offset);
            out.insert(out.end(), word, word + 8);
            out.insert(out.end(), kept[i].data.begin(), kept[i].data.end());
        }
        int err = writeWhole(m_fd, out.data(), out.size(), m_end);
        if (err == 0 && ::fsync(m_fd) != 0)
            err = errno;
        if (err != 0)
            return StorageError(QStringLiteral("Cannot keep the blocks in"), m_path, err).message();
        m_end += out.size();
        return {};
    }
    // Once every block is back as it was.
    void remove()
    {
        if (m_fd >= 0 && ::unlink(QFile::encodeName(m_path).constData()) == 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    QString m_path;
    int m_fd = -1;
    std::uint64_t m_end = 0;
};

// Writes the kept blocks back, the last written first (where a drive folds
// a far block onto a near one, the near one's first content was kept by the
// far one, which goes back last), then reads them back to check; a block
// that was kept holding a probe's own stamp was an earlier block's, folded
// onto it, and is checked through that one.
RestoreResult putBlocksBack(const BlockDevice &device, const std::vector<KeptBlock> &kept)
{
    RestoreResult r;
    Block block = alignedBlock();
    auto failed = [&](const QString &why) {
        ++r.failed;
        if (r.error.isEmpty())
            r.error = why;
    };
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!it->changed)
            continue;
        std::memcpy(block.get(), it->data.data(), kProbeBlock);
        if (const int err = writeWhole(device.fd(), block.get(), kProbeBlock, it->offset); err != 0)
            failed(QStringLiteral("byte %1: %2").arg(it->offset).arg(systemReason(err)));
        else
            ++r.blocks;
    }
    if (const int err = device.flushAndDropCache(); err != 0)
        failed(systemReason(err));
    for (const KeptBlock &k : kept) {
        const SectorRead s = readSector(k.data.data(), kSector);
        if (!k.changed || (s.kind == SectorRead::Whole && (s.stamp.flags & kStampProbe)))
            continue;
        const int err = readWhole(device.fd(), block.get(), kProbeBlock, k.offset);
        if (err != 0)
            failed(QStringLiteral("byte %1: %2").arg(k.offset).arg(systemReason(err)));
        else if (std::memcmp(block.get(), k.data.data(), kProbeBlock) != 0)
            failed(QStringLiteral("the block at byte %1 does not read back as it was").arg(k.offset));
    }
    return r;
}

// One probe as it runs.
class ProbeRun {
public:
    ProbeRun(JobView &view, const ProbeOptions &options, const StopToken &stop)
        : m_view(view), m_options(options), m_stop(stop), m_run(newRunId())
    {
    }

    ProbeRecord run();
    ProbeRecord runOnDevice();

private:
    bool stopped() const { return m_stop.requested() || m_view.ending(); }
    void fail(const QString &text, int error = 0) { m_view.post(ev::Failure{text, error}); }
    bool prepare(const Folder &folder, ProbeRecord &rec);
    bool reserve(const Folder &folder, std::uint64_t want, ProbeRecord &rec);
    void releaseLowEnd(std::uint64_t bytes);
    void mapSpans(ProbeRecord &rec);
    bool writeRound(const std::vector<std::uint64_t> &places, int round);
    void readAll();
    std::optional<std::uint64_t> wrapFound(const HeldBounds &bounds, int round);
    void classify(ProbePointRecord &p, const std::uint8_t *data) const;
    std::optional<std::uint64_t> placeHeldAt(const std::uint8_t *data) const;
    void removeFiles();
    // Every write, flush and read of the drive, in order: whether it answered.
    void answered(int error);
    bool stoppedAnswering() const { return m_firstFailure > 0 && m_lastAnswer < m_firstFailure; }
    ProbeRecord::Status verdictOf(const HeldBounds &bounds, ProbeRecord &rec);
    // Tells a round's end; false when the job is to stop.
    bool roundDone(int round, const HeldBounds &bounds, ProbeRecord &rec);
    bool setUp(const Folder &folder, ProbeRecord &rec);
    bool setUpDevice(ProbeRecord &rec);
    std::optional<HeldBounds> rounds(ProbeRecord &rec);
    // The rounds, then the verdict and the points told; `what` names the drive.
    ProbeRecord::Status probeAndConclude(ProbeRecord &rec, const QString &what);
    // Where a probe file's blocks are written and read: its own descriptors,
    // or the device's.
    int writeFd(std::uint64_t file) const { return m_device ? m_device->fd() : m_files[file - 1].slot->fd(); }
    int readFd(std::uint64_t file) const { return m_device ? m_device->fd() : m_files[file - 1].reader; }
    std::uint64_t fileBytes(std::uint64_t file) const { return m_device ? m_device->bytes() : m_files[file - 1].bytes; }
    std::uint64_t fileCount() const { return m_device ? 1 : m_files.size(); }
    QString pathOf(std::uint64_t file) const { return m_device ? m_device->path() : m_files[file - 1].place.path; }
    // A device's blocks: read and kept before they are written, put back at the end.
    bool keep(std::vector<ProbePointRecord> &fresh);
    void putBack(ProbeRecord &rec);
    // The kept block at `offset` has been written over.
    void markChanged(std::uint64_t offset)
    {
        if (const auto it = m_keptAt.find(offset); it != m_keptAt.end())
            m_kept[it->second].changed = true;
    }

    JobView &m_view;
    const ProbeOptions &m_options;
    const StopToken &m_stop;
    const std::uint64_t m_run;
    std::vector<ProbeFile> m_files;
    std::vector<ProbeSpan> m_spans;
    std::vector<ProbePointRecord> m_points;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> m_placeOf;   // (file, offset) -> where
    bool m_direct = true;
    Block m_block = alignedBlock();
    std::uint64_t m_released = 0;   // freed again at the low end, for the file system's own use
    std::uint64_t m_ops = 0, m_lastAnswer = 0, m_firstFailure = 0;
    int m_firstError = 0;
    std::optional<std::uint64_t> m_wrap;   // a distance at which the drive was seen to fold blocks together
    bool m_wrapSought = false;
    std::unique_ptr<BlockDevice> m_device;   // a device probed whole
    std::vector<KeptBlock> m_kept;   // its blocks as they were, in the order they were written
    std::map<std::uint64_t, std::size_t> m_keptAt;   // offset -> its place in m_kept
    std::unique_ptr<BackupFile> m_backup;
};

bool ProbeRun::prepare(const Folder &folder, ProbeRecord &rec)
{
    const DriveInfo drive = driveInfo(folder.path());
    if (drive.fsType == u"btrfs") {
        // btrfs maps its files through chunks of its own: the places its
        // files report are not places on the device, so the far end of the
        // device cannot be told.
        rec.status = ProbeRecord::Status::CannotProbe;
        fail(QStringLiteral("cannot probe %1: btrfs places its files through a map of its own, so the places of "
                            "the blocks written are not places on the device; zfm fill --verify checks the drive "
                            "by filling it")
                 .arg(shownText(folder.path())));
        return false;
    }
    if (!reservesUnwritten(drive.fsType)) {
        rec.status = ProbeRecord::Status::CannotProbe;
        fail(
            QStringLiteral("cannot probe %1: this file system cannot reserve space (%2 keeps no unwritten "
                           "extents, so reserving the free space would write all of it); zfm fill --verify "
                           "checks the drive by filling it")
                .arg(shownText(folder.path()), drive.fsType.isEmpty() ? QStringLiteral("?") : shownText(drive.fsType)));
        return false;
    }
    if (!m_options.yes && holdsOtherFiles(folder)) {
        rec.status = ProbeRecord::Status::Refused;
        fail(QStringLiteral("%1: the drive holds other files, and a counterfeit drive may lose files already on it; "
                            "copy them elsewhere, then give --yes to probe it")
                 .arg(shownText(folder.path())));
        return false;
    }
    m_view.post(ev::Warning{
        QStringLiteral("%1: a counterfeit drive may lose files already on it").arg(shownText(folder.path()))});
    return !stopped();
}

// Reserves `want` bytes, or as much of it as the file system gives: files
// as long as it takes them, then smaller ones into what is left, so that the
// far end of the free space is reserved to the last MiB.
bool ProbeRun::reserve(const Folder &folder, std::uint64_t want, ProbeRecord &rec)
{
    constexpr std::size_t kMaxFiles = 64;
    constexpr int kMaxRefusals = 64;
    const double start = preciseMs();
    std::uint64_t left = want;
    std::uint64_t ask = want;
    int refusals = 0;
    while (ask >= kMebi && left >= kMebi && m_files.size() < kMaxFiles && refusals < kMaxRefusals && !stopped()) {
        const std::uint64_t number = m_files.size() + 1;
        ProbeFile f;
        f.place = folder.place(probeLeaf(number));
        f.slot = std::make_unique<FileSlot>(FileSlot::create(f.place));
        std::uint64_t bytes = std::min(ask, left);
        int err = 0;
        while ((err = reserveSpace(f.slot->fd(), bytes)) == EFBIG && bytes > kMebi)
            bytes = alignDown(bytes / 2, kMebi);
        if (err == ENOSPC || err == EDQUOT) {
            // The file system's own bookkeeping takes some, or the free space
            // shrank meanwhile: a little less, then less again.
            f.slot->close();
            removeFileIfPresent(f.place);
            ++refusals;
            ask = bytes > 64 * kMebi ? alignDown(bytes - std::max(16 * kMebi, bytes / 64), kMebi)
                                     : alignDown(bytes / 2, kMebi);
            continue;
        }
        if (err != 0) {
            f.slot->close();
            removeFileIfPresent(f.place);
            if (err == EOPNOTSUPP) {
                rec.status = ProbeRecord::Status::CannotProbe;
                fail(QStringLiteral("cannot probe %1: this file system cannot reserve space; zfm fill --verify "
                                    "checks the drive by filling it")
                         .arg(shownText(folder.path())));
            } else {
                fail(StorageError(QStringLiteral("Cannot reserve the free space in"), f.place.path, err).message(),
                     err);
            }
            return false;
        }
        if (!f.openReader()) {
            const int e = errno;
            f.slot->close();
            fail(StorageError(QStringLiteral("Cannot read"), f.place.path, e).message(), e);
            return false;
        }
        f.bytes = bytes;
        left -= bytes;
        rec.reserved += bytes;
        m_files.push_back(std::move(f));
        ask = bytes;
        // What the caller may still write, as the file system counts it now.
        left = std::min(left, alignDown(folder.space().writable(), kMebi));
    }
    rec.files = m_files.size();
    if (m_files.empty()) {
        if (!stopped() && rec.status != ProbeRecord::Status::CannotProbe)
            fail(QStringLiteral("Cannot reserve the free space in %1: %2")
                     .arg(shownText(folder.path()), systemReason(ENOSPC)),
                 ENOSPC);
        return false;
    }
    m_view.post(ev::ProbeReserved{rec.reserved, rec.files, preciseMs() - start});
    return true;
}

// Frees the lowest `bytes` of the reserved space again: room for the file
// system's own tables while the probe writes (turning reserved space into
// written space takes some), and for what the user asked to leave free, at
// the end a counterfeit drive does not lose. The far end stays reserved.
void ProbeRun::releaseLowEnd(std::uint64_t bytes)
{
    std::vector<ProbeSpan> byPlace = m_spans;
    std::sort(byPlace.begin(), byPlace.end(), [](const ProbeSpan &a, const ProbeSpan &b) { return a.where < b.where; });
    for (const ProbeSpan &s : byPlace) {
        if (m_released >= bytes)
            break;
        const std::uint64_t n = std::min(s.length, alignDown(bytes - m_released + kProbeBlock - 1, kProbeBlock));
        if (n == 0 || releaseRange(m_files[s.file - 1].slot->fd(), s.offset, n) != 0)
            break;   // a file system that cannot punch holes keeps it all reserved
        m_released += n;
    }
}

void ProbeRun::mapSpans(ProbeRecord &rec)
{
    // Where each file's bytes lie on the device, when the file system tells.
    std::vector<ProbeSpan> spans;
    bool placed = true;
    for (std::size_t i = 0; i < m_files.size() && placed; ++i) {
        const auto extents = placedExtents(m_files[i].slot->fd(), m_files[i].bytes);
        // A reserved file lies somewhere; once the low end is freed again,
        // a file that lay wholly there lies nowhere, and the others still
        // tell where the device's bytes are.
        placed = extents.has_value() && (!extents->empty() || m_released > 0);
        if (placed)
            for (const Extent &e : *extents)
                spans.push_back({i + 1, e.offset, e.address, std::min(e.length, m_files[i].bytes - e.offset)});
    }
    struct statfs fs {};
    if (placed && !spans.empty() && ::fstatfs(m_files.front().slot->fd(), &fs) == 0) {
        rec.addressed = true;
        // The device's own size where the system tells it: the far end is
        // where a counterfeit loses what is written.
        rec.span = deviceBytesOf(m_files.front().slot->fd())
                       .value_or(static_cast<std::uint64_t>(fs.f_blocks) * static_cast<std::uint64_t>(fs.f_frsize));
        for (const ProbeSpan &s : spans)
            rec.span = std::max(rec.span, s.where + s.length);
    } else {
        // Else the files one after another, as the reserved space.
        spans.clear();
        std::uint64_t where = 0;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            spans.push_back({i + 1, 0, where, m_files[i].bytes});
            where += m_files[i].bytes;
        }
        rec.addressed = false;
        rec.span = where;
    }
    std::sort(spans.begin(), spans.end(), [](const ProbeSpan &a, const ProbeSpan &b) { return a.where < b.where; });
    m_spans = std::move(spans);
}

void ProbeRun::answered(int error)
{
    ++m_ops;
    if (error == 0) {
        m_lastAnswer = m_ops;
    } else if (m_firstFailure == 0) {
        m_firstFailure = m_ops;
        m_firstError = error;
    }
}

bool ProbeRun::writeRound(const std::vector<std::uint64_t> &places, int round)
{
    std::vector<ProbePointRecord> fresh;
    for (const std::uint64_t where : places) {
        const ProbeSpan *s = spanOf(m_spans, where);
        if (!s)
            continue;
        ProbePointRecord p;
        p.round = round;
        p.file = s->file;
        p.offset = s->offset + (where - s->where);
        p.where = where;
        p.bytes = kProbeBlock;
        p.path = pathOf(s->file);
        if (m_placeOf.emplace(std::pair(p.file, p.offset), where).second)
            fresh.push_back(p);
    }
    // The highest place first: where a drive folds a high place onto a low
    // one, the low one is written last and keeps its own data, and the high
    // one reads back the low one's.
    std::sort(fresh.begin(), fresh.end(),
              [](const ProbePointRecord &a, const ProbePointRecord &b) { return a.where > b.where; });
    if (!keep(fresh))
        return false;
    std::size_t since = 0;
    for (ProbePointRecord &p : fresh) {
        if (p.state != PointState::Ok)
            continue;   // a device's block that could not be kept is not written
        if (stopped() || (++since % 64 == 0 && !m_view.eventPoint())) {
            m_points.insert(m_points.end(), fresh.begin(), fresh.end());
            return false;
        }
        const Stamp stamp{m_run, p.file, fileBytes(p.file), fileCount(), kStampProbe};
        fillStamped(m_block.get(), stamp, p.offset, kProbeBlock);
        const int err = writeWhole(writeFd(p.file), m_block.get(), kProbeBlock, p.offset);
        answered(err);
        if (err != 0)
            p.state = PointState::Unwritten;
        else
            markChanged(p.offset);
    }
    // On the drive, and out of the cache, before anything is read back.
    if (m_device) {
        answered(m_device->flushAndDropCache());
    } else {
        for (ProbeFile &f : m_files) {
            answered(::fdatasync(f.slot->fd()) == 0 ? 0 : errno);
            if (!m_direct)
                ::posix_fadvise(f.slot->fd(), 0, 0, POSIX_FADV_DONTNEED);
        }
    }
    m_points.insert(m_points.end(), fresh.begin(), fresh.end());
    return true;
}

bool ProbeRun::keep(std::vector<ProbePointRecord> &fresh)
{
    if (!m_device || m_options.destructive)
        return true;
    if (m_kept.size() + fresh.size() > kMaxKept) {
        fail(QStringLiteral("Cannot probe %1: it would change more blocks than the probe keeps (%2)")
                 .arg(shownText(m_device->path()), sizeText(kMaxKept * kProbeBlock)));
        return false;
    }
    // Every block of the round as it is now, before any of them is written,
    // and on the backup drive before the first of them is.
    const std::size_t first = m_kept.size();
    for (ProbePointRecord &p : fresh) {
        KeptBlock k;
        k.offset = p.offset;
        k.changed = false;   // until its write goes through
        const int err = readWhole(m_device->fd(), m_block.get(), kProbeBlock, p.offset);
        answered(err);
        if (err != 0) {
            p.state = PointState::Unreadable;   // what cannot be kept is not written
            continue;
        }
        k.data.assign(m_block.get(), m_block.get() + kProbeBlock);
        m_keptAt[k.offset] = m_kept.size();
        m_kept.push_back(std::move(k));
    }
    if (m_backup) {
        const QString why = m_backup->append(m_kept, first);
        if (!why.isEmpty()) {
            m_kept.resize(first);   // not written, so nothing to put back
            fail(why);
            return false;
        }
    }
    return true;
}

void ProbeRun::putBack(ProbeRecord &rec)
{
    if (!m_device || m_options.destructive || m_kept.empty()) {
        if (m_backup)
            m_backup->remove();
        return;
    }
    const RestoreResult r = putBlocksBack(*m_device, m_kept);
    rec.keptBlocks = m_kept.size();
    rec.restored = r.ok();
    if (r.ok()) {
        if (m_backup)
            m_backup->remove();
        return;
    }
    QString text = QStringLiteral("Cannot put back %1 of the %2 blocks the probe changed on %3: %4")
                       .arg(r.failed)
                       .arg(m_kept.size())
                       .arg(shownText(m_device->path()), r.error);
    if (m_backup)
        text += QStringLiteral("; %1 holds them: zfm probe --restore %1 %2 puts them back")
                    .arg(shownText(m_backup->path()), shownText(m_device->path()));
    fail(text);
}

// The place of the probe's block whose data a block read holds whole, as
// far as its sectors tell.
std::optional<std::uint64_t> ProbeRun::placeHeldAt(const std::uint8_t *data) const
{
    const SectorRead s = readSector(data, kSector);
    if (s.kind != SectorRead::Whole || s.stamp.run != m_run || s.offset % kProbeBlock != 0)
        return std::nullopt;
    const auto it = m_placeOf.find({s.stamp.file, s.offset});
    return it == m_placeOf.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void ProbeRun::classify(ProbePointRecord &p, const std::uint8_t *data) const
{
    std::size_t own = 0, zero = 0;
    std::optional<std::uint64_t> holds;
    for (std::size_t at = 0; at < kProbeBlock; at += kSector) {
        const SectorRead s = readSector(data + at, kSector);
        if (s.kind == SectorRead::Zero) {
            ++zero;
            continue;
        }
        if (s.kind != SectorRead::Whole || s.stamp.run != m_run)
            continue;
        const std::uint64_t blockAt = alignDown(s.offset, kProbeBlock);
        if (s.stamp.file == p.file && blockAt == p.offset && s.offset == p.offset + at) {
            ++own;
        } else if (!holds) {
            // Where the sector found was written, less this sector's place
            // in its block: the other block's place, as far as the drive
            // folded it onto this one.
            if (const auto it = m_placeOf.find({s.stamp.file, blockAt});
                it != m_placeOf.end() && it->second + (s.offset - blockAt) >= at)
                holds = it->second + (s.offset - blockAt) - at;
        }
    }
    const std::size_t sectors = kProbeBlock / kSector;
    p.holds.reset();
    if (own == sectors)
        p.state = PointState::Ok;
    else if (holds) {
        p.state = PointState::OtherPoint;
        p.holds = holds;
    } else if (zero == sectors)
        p.state = PointState::Zero;
    else
        p.state = PointState::Other;
}

void ProbeRun::readAll()
{
    for (ProbePointRecord &p : m_points) {
        // A block once found not as written stays so: it told what it told.
        if (p.state != PointState::Ok)
            continue;
        const int err = readWhole(readFd(p.file), m_block.get(), kProbeBlock, p.offset);
        answered(err);
        if (err != 0) {
            p.state = PointState::Unreadable;
            continue;
        }
        classify(p, m_block.get());
    }
    if (!m_direct && !m_device)
        for (ProbeFile &f : m_files)
            ::posix_fadvise(f.reader, 0, 0, POSIX_FADV_DONTNEED);
}

// A drive that wraps folds a place at or past its real size K onto the
// place K lower, where two places of the probe rarely meet unless K is a
// multiple of the first round's spacing. Here blocks are written at equal
// steps G from the far end down, and one stretch of G low bytes is read
// whole: one of the blocks past K lands in it, and names where it landed.
// The least distance between where a block was written and where it is
// found is K (or a multiple of it, when none fell between K and 2K).
std::optional<std::uint64_t> ProbeRun::wrapFound(const HeldBounds &bounds, int round)
{
    constexpr std::uint64_t kMaxSteps = 2048;
    // The stretch to read: at the start of the lowest span that holds it whole.
    const std::uint64_t top = bounds.high;
    const std::uint64_t step =
        std::max(kMebi, alignDown((top + kMaxSteps - 1) / kMaxSteps + kProbeBlock - 1, kProbeBlock));
    const ProbeSpan *window = nullptr;
    for (const ProbeSpan &s : m_spans)
        if (s.length >= step + 2 * kProbeBlock && s.where + step + 2 * kProbeBlock <= top) {
            window = &s;
            break;
        }
    if (!window)
        return std::nullopt;
    const std::uint64_t base = alignDown(window->where + kProbeBlock - 1, kProbeBlock);
    std::vector<std::uint64_t> places;
    for (std::uint64_t p = alignDown(top - kProbeBlock, kProbeBlock); p >= base + step; p -= step)
        places.push_back(p);
    if (!writeRound(places, round))
        return std::nullopt;
    // The stretch, a MiB at a time, read past the cache like every block.
    std::optional<std::uint64_t> least;
    for (std::uint64_t at = base; at < base + step && !stopped(); at += kProbeBlock) {
        const std::uint64_t offset = window->offset + (at - window->where);
        const int err = readWhole(readFd(window->file), m_block.get(), kProbeBlock, offset);
        answered(err);
        if (err != 0)
            continue;
        const std::optional<std::uint64_t> held = placeHeldAt(m_block.get());
        if (held && *held > at && (!least || *held - at < *least))
            least = *held - at;
    }
    return least;
}

bool ProbeRun::roundDone(int round, const HeldBounds &bounds, ProbeRecord &rec)
{
    rec.rounds = round;
    const auto ok = static_cast<std::uint64_t>(std::count_if(
        m_points.begin(), m_points.end(), [](const ProbePointRecord &p) { return p.state == PointState::Ok; }));
    m_view.post(ev::ProbeRound{round, m_points.size(), ok, bounds.low, bounds.high});
    return m_view.eventPoint() && !stopped();
}

ProbeRecord::Status ProbeRun::verdictOf(const HeldBounds &bounds, ProbeRecord &rec)
{
    if (stoppedAnswering()) {
        rec.error = m_firstError;
        return ProbeRecord::Status::Failed;
    }
    rec.badBlocks = bounds.badBlocks;
    rec.firstBadBlock = bounds.firstBad;
    if (bounds.badBlocks > 0)
        rec.error = m_firstError;
    if (!bounds.honest)
        return ProbeRecord::Status::Counterfeit;
    if (bounds.badBlocks > 0)
        return ProbeRecord::Status::Faulty;
    if (rec.readFrom == ReadFrom::MayBeCached || rec.reservedForRoot > 0)
        return ProbeRecord::Status::Unproven;
    return ProbeRecord::Status::Honest;
}

void ProbeRun::removeFiles()
{
    for (ProbeFile &f : m_files) {
        try {
            f.slot->close();
            if (!m_options.keepFiles)
                removeFileIfPresent(f.place);
        } catch (const StorageError &e) {
            m_view.post(ev::Warning{e.message()});
        }
    }
}

// The free space new files can have below `limit`: what the probe reserved
// there, and what it freed again at the low end.
std::uint64_t usableBelow(const std::vector<ProbeSpan> &spans, std::uint64_t limit, std::uint64_t released)
{
    std::uint64_t bytes = released;
    for (const ProbeSpan &s : spans)
        if (s.where < limit)
            bytes += std::min(s.length, limit - s.where);
    return bytes;
}

// The free space reserved, its low end freed again, and how it is read:
// false, with the failure told, when it cannot be.
bool ProbeRun::setUp(const Folder &folder, ProbeRecord &rec)
{
    // Every block the caller may write, the root reserve too where it may;
    // what it may not is named in the verdict.
    const Folder::Space space = folder.space();
    const std::uint64_t writable = space.writable();
    const std::uint64_t margin = kLowMargin + m_options.leave;
    if (writable < margin + kLeastProbed) {
        // Too little because of what --leave keeps is a refused setting, as in fill.
        rec.status = m_options.leave > 0 && writable >= kLowMargin + kLeastProbed ? ProbeRecord::Status::Refused
                                                                                  : ProbeRecord::Status::Failed;
        fail(QStringLiteral("%1 has %2 free: too little to probe, which needs %3 (%4 to reserve and probe, %5 left "
                            "free for the file system%6)")
                 .arg(shownText(folder.path()), sizeText(writable), sizeText(margin + kLeastProbed),
                      sizeText(kLeastProbed), sizeText(kLowMargin),
                      m_options.leave ? QStringLiteral(" and %1 as asked").arg(sizeText(m_options.leave)) : QString()));
        return false;
    }
    rec.reservedForRoot = space.reservedForRoot;
    if (!reserve(folder, alignDown(writable, kMebi), rec))
        return false;
    mapSpans(rec);
    if (rec.addressed) {
        releaseLowEnd(margin);
    } else {
        // Places in the reserved space tell nothing of the device: the
        // margin comes off the last file.
        ProbeFile &last = m_files.back();
        const std::uint64_t cut = std::min(margin, last.bytes > kMebi ? last.bytes - kMebi : 0);
        if (::ftruncate(last.slot->fd(), static_cast<off_t>(last.bytes - cut)) == 0) {
            last.bytes -= cut;
            m_released = cut;
        }
    }
    mapSpans(rec);
    std::uint64_t reachedTo = 0;
    for (const ProbeSpan &s : m_spans)
        reachedTo = std::max(reachedTo, s.where + s.length);
    rec.farEndUnchecked = rec.span > reachedTo ? rec.span - reachedTo : 0;
    // Direct reads and writes reach the drive; else each round is flushed
    // and dropped from the cache.
    for (ProbeFile &f : m_files)
        for (const int fd : {f.slot->fd(), f.reader})
            m_direct = m_direct && directOn(fd);
    rec.readFrom = m_direct || inMemory(folder.fd()) ? ReadFrom::Drive : ReadFrom::MayBeCached;
    return true;
}

// Round after round until the bounds are close: none when stopped.
std::optional<HeldBounds> ProbeRun::rounds(ProbeRecord &rec)
{
    std::vector<std::uint64_t> places = firstPlaces(m_spans, rec.span);
    HeldBounds bounds;
    for (int round = 1; round <= kMaxRounds && !places.empty(); ++round) {
        if (!writeRound(places, round))
            return std::nullopt;
        readAll();
        bounds = heldBounds(m_points, rec.span, m_wrap);
        if (!roundDone(round, bounds, rec))
            return std::nullopt;
        if (!bounds.honest && bounds.folded && !m_wrapSought && !stoppedAnswering()) {
            // Folded blocks: where they really land tells the size.
            m_wrapSought = true;
            if (const std::optional<std::uint64_t> w = wrapFound(bounds, ++round); w && *w > 0)
                m_wrap = w;
            readAll();
            bounds = heldBounds(m_points, rec.span, m_wrap);
            if (!roundDone(round, bounds, rec))
                return std::nullopt;
        }
        // Close enough: within 1 MiB, or a five-hundredth of the size.
        if (bounds.honest || stoppedAnswering() || bounds.keptNone()
            || bounds.high - bounds.low <= std::max(kMebi, bounds.high / 512))
            break;
        places = placesBetween(m_spans, bounds.low, bounds.high, kPointsBetween);
    }
    return bounds;
}

ProbeRecord ProbeRun::run()
{
    ProbeRecord rec;
    const double start = preciseMs();
    auto finish = [&](ProbeRecord::Status status) {
        if (rec.status != ProbeRecord::Status::CannotProbe && rec.status != ProbeRecord::Status::Refused)
            rec.status = status;
        removeFiles();
        rec.points = m_points.size();
        rec.okPoints = static_cast<std::uint64_t>(std::count_if(
            m_points.begin(), m_points.end(), [](const ProbePointRecord &p) { return p.state == PointState::Ok; }));
        rec.ms = preciseMs() - start;
        return rec;
    };
    std::optional<Folder> folder;
    try {
        folder.emplace(m_options.folder);
        folder->lock();
        if (!prepare(*folder, rec))
            return finish(stopped() ? ProbeRecord::Status::Stopped : rec.status);
        // The probe's own files of an earlier run go first.
        deleteJunk(*folder, kProbePrefix);
        if (!setUp(*folder, rec))
            return finish(stopped() ? ProbeRecord::Status::Stopped : ProbeRecord::Status::Failed);
        return finish(probeAndConclude(rec, QStringLiteral("The drive of %1").arg(shownText(folder->path()))));
    } catch (const StorageError &e) {
        fail(e.message(), e.error());
        return finish(ProbeRecord::Status::Failed);
    }
}

ProbeRecord::Status ProbeRun::probeAndConclude(ProbeRecord &rec, const QString &what)
{
    const std::optional<HeldBounds> bounds = rounds(rec);
    if (!bounds)
        return ProbeRecord::Status::Stopped;
    rec.heldLow = bounds->low;
    rec.heldHigh = bounds->high;
    if (!bounds->honest)
        rec.lostAs = bounds->lostAs;
    rec.usable = rec.addressed ? usableBelow(m_spans, bounds->high, m_released) : bounds->high;
    std::sort(m_points.begin(), m_points.end(),
              [](const ProbePointRecord &a, const ProbePointRecord &b) { return a.where < b.where; });
    for (const ProbePointRecord &p : m_points)
        m_view.post(ev::ProbePoint{p});
    const ProbeRecord::Status status = verdictOf(*bounds, rec);
    if (status == ProbeRecord::Status::Failed)
        fail(QStringLiteral("%1 stopped answering while it was probed: %2").arg(what, systemReason(m_firstError)),
             m_firstError);
    return status;
}

bool ProbeRun::setUpDevice(ProbeRecord &rec)
{
    const QString shown = shownText(m_device->path());
    if (m_options.destructive)
        m_view.post(ev::Warning{QStringLiteral("%1: --destructive: the blocks the probe writes are not put back, "
                                               "so what the device holds is no longer whole")
                                    .arg(shown)});
    else if (m_backup)
        m_view.post(ev::Warning{QStringLiteral("%1: each block is kept before it is written, here and in %2, and put "
                                               "back at the end; if zfm is killed, zfm probe --restore %2 %1 puts "
                                               "them back")
                                    .arg(shown, shownText(m_backup->path()))});
    else
        m_view.post(ev::Warning{QStringLiteral("%1: each block is kept in memory before it is written and put back "
                                               "at the end; a kill (SIGKILL) or a lost stick would leave them "
                                               "changed: --backup FILE keeps them on another drive too")
                                    .arg(shown)});
    const std::uint64_t bytes = alignDown(m_device->bytes(), kProbeBlock);
    if (bytes < kLeastProbed) {
        fail(QStringLiteral("%1 holds %2: too little to probe, which needs %3")
                 .arg(shown, sizeText(m_device->bytes()), sizeText(kLeastProbed)));
        return false;
    }
    m_spans = {ProbeSpan{1, 0, 0, bytes}};
    rec.addressed = true;
    rec.span = m_device->bytes();
    rec.files = 1;
    m_direct = m_device->direct();
    // Past the device's cache: direct reads, and its cache emptied before each round's reads.
    const int err = m_device->flushAndDropCache();
    rec.readFrom = m_direct || err == 0 ? ReadFrom::Drive : ReadFrom::MayBeCached;
    return !stopped();
}

ProbeRecord ProbeRun::runOnDevice()
{
    ProbeRecord rec;
    rec.device = m_options.device;
    const double start = preciseMs();
    auto finish = [&](ProbeRecord::Status status) {
        if (rec.status != ProbeRecord::Status::Refused)
            rec.status = status;
        if (m_device)
            putBack(rec);
        rec.points = m_points.size();
        rec.okPoints = static_cast<std::uint64_t>(std::count_if(
            m_points.begin(), m_points.end(), [](const ProbePointRecord &p) { return p.state == PointState::Ok; }));
        rec.ms = preciseMs() - start;
        return rec;
    };
    try {
        // Refused, whatever --yes says: a device in use, mounted or not one.
        m_device = std::make_unique<BlockDevice>(m_options.device);
        if (!m_options.destructive && !m_options.backup.isEmpty())
            m_backup = std::make_unique<BackupFile>(m_options.backup, *m_device);
    } catch (const StorageError &e) {
        rec.status = ProbeRecord::Status::Refused;
        fail(e.message(), e.error());
        m_device.reset();
        return finish(ProbeRecord::Status::Refused);
    }
    if (!setUpDevice(rec))
        return finish(stopped() ? ProbeRecord::Status::Stopped : ProbeRecord::Status::Failed);
    return finish(probeAndConclude(rec, shownText(m_device->path())));
}

}   // namespace

ProbeRecord Prober::run(const ProbeOptions &options, const StopToken &stop)
{
    ProbeRun probe(m_view, options, stop);
    ProbeRecord rec = options.device.isEmpty() ? probe.run() : probe.runOnDevice();
    m_view.post(ev::ProbeDone{rec});
    return rec;
}

RestoreResult restoreFromBackup(const QString &backup, const QString &device)
{
    RestoreResult r;
    try {
        const BlockDevice dev(device);
        QFile file(backup);
        if (!file.open(QIODevice::ReadOnly))
            throw StorageError(QStringLiteral("Cannot read"), backup, file.errorString());
        const QByteArray all = file.readAll();
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(all.constData());
        if (static_cast<std::size_t>(all.size()) < kKeptHeader || std::memcmp(bytes, kKeptMagic, 8) != 0
            || getWord(bytes + 16) != kProbeBlock)
            throw StorageError(QStringLiteral("Cannot restore from"), backup,
                               QStringLiteral("it is not a file of blocks a probe kept"));
        if (getWord(bytes + 8) != dev.bytes())
            throw StorageError(QStringLiteral("Cannot restore from"), backup,
                               QStringLiteral("it was kept from a device of %1, and %2 holds %3")
                                   .arg(sizeText(getWord(bytes + 8)), shownText(device), sizeText(dev.bytes())));
        std::vector<KeptBlock> kept;
        // Whole records only: a probe killed while it wrote one had not written that block yet.
        for (std::size_t at = kKeptHeader; at + 8 + kProbeBlock <= static_cast<std::size_t>(all.size());
             at += 8 + kProbeBlock) {
            KeptBlock k;
            k.offset = getWord(bytes + at);
            if (k.offset % kProbeBlock != 0 || k.offset + kProbeBlock > dev.bytes())
                throw StorageError(QStringLiteral("Cannot restore from"), backup,
                                   QStringLiteral("a block's place lies outside the device"));
            k.data.assign(bytes + at + 8, bytes + at + 8 + kProbeBlock);
            kept.push_back(std::move(k));
        }
        return putBlocksBack(dev, kept);
    } catch (const StorageError &e) {
        r.error = e.message();
        return r;
    }
}

}   // namespace zfm
