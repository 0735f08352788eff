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

HeldBounds heldBounds(const std::vector<ProbePointRecord> &points, std::uint64_t end)
{
    HeldBounds b;
    std::optional<std::pair<std::uint64_t, PointState>> first;   // the lowest place past the real size
    std::optional<std::uint64_t> nearest;   // the least distance of two places that share a cell
    auto past = [&](std::uint64_t where, PointState how) {
        if (!first || where < first->first)
            first = {where, how};
    };
    for (const ProbePointRecord &p : points) {
        if (p.state == PointState::Ok)
            continue;
        if (p.state == PointState::OtherPoint && p.holds) {
            past(std::max(p.where, *p.holds), PointState::OtherPoint);
            const std::uint64_t d = p.where > *p.holds ? p.where - *p.holds : *p.holds - p.where;
            if (d > 0 && (!nearest || d < *nearest))
                nearest = d;
        } else {
            past(p.where, p.state == PointState::OtherPoint ? PointState::Other : p.state);
        }
    }
    auto heldBelow = [&](std::uint64_t limit) {
        std::uint64_t held = 0;
        for (const ProbePointRecord &p : points)
            if (p.state == PointState::Ok && p.where + p.bytes <= limit)
                held = std::max(held, p.where + p.bytes);
        return held;
    };
    if (!first) {
        b.low = heldBelow(end);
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
    b.low = heldBelow(b.high);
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
    void mapSpans(ProbeRecord &rec);
    bool writeRound(const std::vector<std::uint64_t> &places, int round);
    void readAll();
    void classify(ProbePointRecord &p, const std::uint8_t *data) const;
    void removeFiles();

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
};

bool ProbeRun::prepare(const Folder &folder, ProbeRecord &rec)
{
    const DriveInfo drive = driveInfo(folder.path());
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

bool ProbeRun::reserve(const Folder &folder, std::uint64_t want, ProbeRecord &rec)
{
    const double start = preciseMs();
    std::uint64_t left = want;
    std::uint64_t largest = want;   // the longest file the file system takes
    int spaceTries = 0;
    while (left >= kMebi && !stopped()) {
        const std::uint64_t number = m_files.size() + 1;
        ProbeFile f;
        f.place = folder.place(probeLeaf(number));
        f.slot = std::make_unique<FileSlot>(FileSlot::create(f.place));
        std::uint64_t bytes = std::min(left, largest);
        int err = 0;
        while ((err = reserveSpace(f.slot->fd(), bytes)) == EFBIG && bytes > kMebi)
            bytes = alignDown(bytes / 2, kMebi);
        if (err == ENOSPC && spaceTries++ < 4) {
            // The free space shrank meanwhile, or the file system's own
            // bookkeeping takes some: a little less.
            f.slot->close();
            removeFileIfPresent(f.place);
            left = alignDown(left - left / 32, kMebi);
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
        largest = bytes;
        f.bytes = bytes;
        left -= bytes;
        rec.reserved += bytes;
        m_files.push_back(std::move(f));
    }
    rec.files = m_files.size();
    if (m_files.empty())
        return false;
    m_view.post(ev::ProbeReserved{rec.reserved, rec.files, preciseMs() - start});
    return true;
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
        rec.span = static_cast<std::uint64_t>(fs.f_blocks) * static_cast<std::uint64_t>(fs.f_frsize);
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
        if (writeWhole(f.slot->fd(), m_block.get(), kProbeBlock, p.offset) != 0)
            p.state = PointState::Unwritten;
    }
    // On the drive, and out of the cache, before anything is read back.
    for (ProbeFile &f : m_files) {
        ::fdatasync(f.slot->fd());
        if (!m_direct)
            ::posix_fadvise(f.slot->fd(), 0, 0, POSIX_FADV_DONTNEED);
    }
    m_points.insert(m_points.end(), fresh.begin(), fresh.end());
    return true;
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
        if (readWhole(f.reader, m_block.get(), kProbeBlock, p.offset) != 0) {
            p.state = PointState::Unreadable;
            continue;
        }
        classify(p, m_block.get());
    }
    if (!m_direct)
        for (ProbeFile &f : m_files)
            ::posix_fadvise(f.reader, 0, 0, POSIX_FADV_DONTNEED);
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
        const std::uint64_t free = folder->freeBytes();
        const std::uint64_t margin = std::max(16 * kMebi, free / 100) + m_options.leave;
        if (free < margin + 16 * kMebi) {
            fail(QStringLiteral("%1 has %2 free: too little to probe (it keeps %3 free)")
                     .arg(shownText(folder->path()), sizeText(free), sizeText(margin)));
            return finish(ProbeRecord::Status::Failed);
        }
        if (!reserve(*folder, alignDown(free - margin, kMebi), rec))
            return finish(stopped() ? ProbeRecord::Status::Stopped : ProbeRecord::Status::Failed);
        // Direct reads and writes reach the drive; else each round is
        // flushed and dropped from the cache.
        for (ProbeFile &f : m_files)
            for (const int fd : {f.slot->fd(), f.reader}) {
                const int flags = ::fcntl(fd, F_GETFL);
                m_direct = m_direct && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
            }
        struct statfs fs {};
        const bool inMemory =
            ::fstatfs(folder->fd(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
        rec.readFrom = m_direct || inMemory ? ReadFrom::Drive : ReadFrom::MayBeCached;
        mapSpans(rec);
        std::vector<std::uint64_t> places = firstPlaces(m_spans, rec.span);
        HeldBounds bounds;
        for (int round = 1; round <= kMaxRounds && !places.empty(); ++round) {
            if (!writeRound(places, round))
                return finish(ProbeRecord::Status::Stopped);
            readAll();
            bounds = heldBounds(m_points, rec.span);
            rec.rounds = round;
            m_view.post(ev::ProbeRound{round, m_points.size(),
                                       static_cast<std::uint64_t>(std::count_if(
                                           m_points.begin(), m_points.end(),
                                           [](const ProbePointRecord &p) { return p.state == PointState::Ok; })),
                                       bounds.low, bounds.high});
            if (!m_view.eventPoint() || stopped())
                return finish(ProbeRecord::Status::Stopped);
            // Close enough: within 1 MiB, or a five-hundredth of the size.
            if (bounds.honest || bounds.high - bounds.low <= std::max(kMebi, bounds.high / 512))
                break;
            places = placesBetween(m_spans, bounds.low, bounds.high, kPointsBetween);
        }
        rec.heldLow = bounds.low;
        rec.heldHigh = bounds.high;
        if (!bounds.honest)
            rec.lostAs = bounds.lostAs;
        std::sort(m_points.begin(), m_points.end(),
                  [](const ProbePointRecord &a, const ProbePointRecord &b) { return a.where < b.where; });
        for (const ProbePointRecord &p : m_points)
            m_view.post(ev::ProbePoint{p});
        const ProbeRecord::Status status = !bounds.honest ? ProbeRecord::Status::Counterfeit
            : rec.readFrom == ReadFrom::MayBeCached       ? ProbeRecord::Status::Unproven
                                                          : ProbeRecord::Status::Honest;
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
