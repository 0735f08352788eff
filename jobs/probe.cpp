// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/probe.h"

#include "jobs/junkfiles.h"
#include "storage/clock.h"
#include "storage/driveinfo.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/reserve.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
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
// junk files and lost+found, or any folder above it on the same drive.
bool holdsOtherFiles(const Folder &folder)
{
    struct stat here {
    }, up{};
    if (::fstatat(folder.fd(), "..", &up, 0) != 0 || ::fstat(folder.fd(), &here) != 0 || up.st_dev == here.st_dev)
        return true;   // not the top of its file system: the drive holds more than this folder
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

struct AlignedFree {
    void operator()(std::uint8_t *p) const { std::free(p); }   // NOLINT(cppcoreguidelines-no-malloc)
};
using Block = std::unique_ptr<std::uint8_t, AlignedFree>;

Block alignedBlock()
{
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc)
    return Block(static_cast<std::uint8_t *>(std::aligned_alloc(kProbeBlock, kProbeBlock)));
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

// One probe as it runs.
class ProbeRun {
public:
    ProbeRun(JobView &view, const ProbeOptions &options, const StopToken &stop)
        : m_view(view), m_options(options), m_stop(stop), m_run(newRunId())
    {
    }

    ProbeRecord run();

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
    std::optional<HeldBounds> rounds(ProbeRecord &rec);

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
        placed = extents.has_value();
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
        p.path = m_files[s->file - 1].place.path;
        if (m_placeOf.emplace(std::pair(p.file, p.offset), where).second)
            fresh.push_back(p);
    }
    // The highest place first: where a drive folds a high place onto a low
    // one, the low one is written last and keeps its own data, and the high
    // one reads back the low one's.
    std::sort(fresh.begin(), fresh.end(),
              [](const ProbePointRecord &a, const ProbePointRecord &b) { return a.where > b.where; });
    std::size_t since = 0;
    for (ProbePointRecord &p : fresh) {
        if (stopped() || (++since % 64 == 0 && !m_view.eventPoint()))
            return false;
        const ProbeFile &f = m_files[p.file - 1];
        const Stamp stamp{m_run, p.file, f.bytes, m_files.size(), kStampProbe};
        fillStamped(m_block.get(), stamp, p.offset, kProbeBlock);
        const int err = writeWhole(f.slot->fd(), m_block.get(), kProbeBlock, p.offset);
        answered(err);
        if (err != 0)
            p.state = PointState::Unwritten;
    }
    // On the drive, and out of the cache, before anything is read back.
    for (ProbeFile &f : m_files) {
        answered(::fdatasync(f.slot->fd()) == 0 ? 0 : errno);
        if (!m_direct)
            ::posix_fadvise(f.slot->fd(), 0, 0, POSIX_FADV_DONTNEED);
    }
    m_points.insert(m_points.end(), fresh.begin(), fresh.end());
    return true;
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
        const ProbeFile &f = m_files[p.file - 1];
        const int err = readWhole(f.reader, m_block.get(), kProbeBlock, p.offset);
        answered(err);
        if (err != 0) {
            p.state = PointState::Unreadable;
            continue;
        }
        classify(p, m_block.get());
    }
    if (!m_direct)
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
    const ProbeFile &f = m_files[window->file - 1];
    for (std::uint64_t at = base; at < base + step && !stopped(); at += kProbeBlock) {
        const std::uint64_t offset = window->offset + (at - window->where);
        const int err = readWhole(f.reader, m_block.get(), kProbeBlock, offset);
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
        for (const int fd : {f.slot->fd(), f.reader}) {
            const int flags = ::fcntl(fd, F_GETFL);
            m_direct = m_direct && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
        }
    struct statfs fs {};
    const bool inMemory = ::fstatfs(folder.fd(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    rec.readFrom = m_direct || inMemory ? ReadFrom::Drive : ReadFrom::MayBeCached;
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
        const std::optional<HeldBounds> bounds = rounds(rec);
        if (!bounds)
            return finish(ProbeRecord::Status::Stopped);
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
            fail(QStringLiteral("The drive of %1 stopped answering while it was probed: %2")
                     .arg(shownText(folder->path()), systemReason(m_firstError)),
                 m_firstError);
        return finish(status);
    } catch (const StorageError &e) {
        fail(e.message(), e.error());
        return finish(ProbeRecord::Status::Failed);
    }
}

}   // namespace

void Prober::tell(const JobEvent &e)
{
    m_view.post(e);
    if (holdsJob(e))
        m_view.answered();
}

ProbeRecord Prober::run(const ProbeOptions &options, const StopToken &stop)
{
    // The job's events, each held for its answer where the window holds it.
    class Telling : public JobView {
    public:
        explicit Telling(Prober &p) : m_p(p) {}
        void post(const JobEvent &e) override { m_p.tell(e); }
        bool eventPoint() override { return m_p.m_view.eventPoint(); }
        bool ending() const override { return m_p.m_view.ending(); }

    private:
        Prober &m_p;
    } telling(*this);
    ProbeRun probe(telling, options, stop);
    ProbeRecord rec = probe.run();
    m_view.post(ev::ProbeDone{rec});
    return rec;
}

}   // namespace zfm
