// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verify.h"

#include "jobs/junkfiles.h"
#include "jobs/maker.h"
#include "jobs/recordtext.h"
#include "jobs/verdict.h"
#include "storage/clock.h"
#include "storage/driveinfo.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/parallel.h"
#include "storage/rawio.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"

#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/magic.h>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zfm {

namespace {

constexpr std::size_t kReadChunk = WriteBuffer::kMax;
constexpr std::size_t kAlign = 4096;   // direct I/O: buffer, offset and length
constexpr std::size_t kGrain = std::size_t(4) << 20;   // a core's least share of a chunk
// A file with this many blocks the drive will not read is not read further.
constexpr std::uint64_t kMaxBadBlocks = 64;

using Buffer = AlignedBytes;

Buffer alignedBuffer()
{
    Buffer b = alignedBytes(kAlign, kReadChunk);
    if (!b)
        throw std::bad_alloc();
    return b;
}

// What the reads go on by, asked from the reading threads: whether to give
// up (Stop, End), and a count of the bytes read so far, for progress.
struct ReadControl {
    const StopToken &stop;
    const JobView &view;
    std::atomic<std::uint64_t> &bytesRead;
    bool abandoned() const { return stop.requested() || view.ending(); }
    void took(std::size_t n) const { bytesRead.fetch_add(n, std::memory_order_relaxed); }
};

// A read asks for a quarter of a second of the drive at a time, as far as
// its last read tells, so that Stop and End wait for little on a slow drive
// and a fast one gets large reads.
class ReadPiece {
public:
    static constexpr std::size_t kLeast = std::size_t(256) << 10;
    static constexpr std::size_t kMost = std::size_t(16) << 20;
    std::size_t bytes() const { return m_bytes; }
    void took(std::size_t n, double ms)
    {
        if (n < m_bytes)
            return;   // a short read tells nothing of the rate
        const double quarter = ms > 0 ? static_cast<double>(n) * 250.0 / ms : static_cast<double>(kMost);
        const auto next = static_cast<std::size_t>(std::clamp(quarter, double(kLeast), double(kMost)));
        m_bytes = next / kLeast * kLeast;
    }

private:
    std::size_t m_bytes = std::size_t(1) << 20;
};

struct Entry {
    QByteArray name;
    QString path;
    std::optional<std::uint64_t> number;   // as stamped: fragmented files add 2^32; none: not a name of ours
    bool fragment = false;
    bool missing = false;   // a file of the run that is not there
};

Entry entryFor(const Folder &folder, const QByteArray &name)
{
    Entry e;
    e.name = name;
    e.path = folder.place(name).path;
    e.fragment = isFragmentName(name);
    e.number = junkNumber(name);
    if (e.number && e.fragment)
        *e.number += kFragmentStamp;
    return e;
}

// What reading one file gathered: for stamped data its sectors by run, to be
// judged once the run is known; for zeros and RndData, checked as they came.
struct Gathered {
    DataKind kind = DataKind::Stamped;
    StampScan scan;
    std::optional<SectorChecker> checker;
    FileFindings found;   // its length, how far it was read, the blocks that could not be
    std::uint64_t badBlocks = 0;
    int firstErrno = 0;
    std::uint64_t firstErrorAt = 0;

    // The file's bytes [offset, offset + n), in file order.
    void take(const std::uint8_t *data, std::size_t n, std::uint64_t offset)
    {
        if (kind != DataKind::Stamped) {
            checker->check(data, n, offset);
            return;
        }
        // Every sector stands on its own: pieces of the stretch at once.
        scanInParallel(scan, data, n, offset);
    }
    void unreadable(std::uint64_t at, std::size_t n, int err)
    {
        found.sectors.unreadable += n;
        firstAt(found.firstBadSector, at);
        ++badBlocks;
        if (!firstErrno) {
            firstErrno = err;
            firstErrorAt = at;
        }
    }
    bool givenUp() const { return badBlocks >= kMaxBadBlocks; }
};

// After a read of [from, from + n) failed: the stretch again block by block,
// so that what the drive still reads is checked and only the blocks it will
// not read are lost. Returns how far it got: n, unless the file ended or
// too many blocks failed.
std::size_t readAroundErrors(int fd, std::uint8_t *buf, std::uint64_t from, std::size_t n, bool direct, Gathered &g)
{
    std::size_t at = 0;
    while (at < n && !g.givenUp()) {
        const std::size_t want = std::min(kAlign, n - at);
        const ssize_t r = preadRetrying(fd, buf + at, direct ? kAlign : want, from + at);
        if (r < 0) {
            g.unreadable(from + at, want, errno);
            at += want;
            continue;
        }
        const std::size_t got = std::min(static_cast<std::size_t>(r), want);
        if (got > 0)
            g.take(buf + at, got, from + at);
        at += got;
        if (got < want)
            break;   // the file ends here
    }
    return at;
}

// What one read of up to 64 MiB brought.
struct Read {
    std::size_t n = 0;
    int err = 0;
    double doneMs = 0;
    bool abandoned = false;   // Stop or End came while it read
};

// [offset, offset + want) read whole, or up to the file's end or an error,
// in pieces sized to the drive, each counted as it comes.
Read readSpan(int fd, std::uint8_t *buf, std::uint64_t offset, std::size_t want, bool direct, const ReadControl &ctl)
{
    std::size_t got = 0;
    Read r;
    ReadPiece piece;
    while (got < want) {
        if (ctl.abandoned()) {
            r.abandoned = true;
            break;
        }
        std::size_t ask = std::min(want - got, piece.bytes());
        if (direct)
            ask = (ask + kAlign - 1) / kAlign * kAlign;
        const double t0 = preciseMs();
        const ssize_t n = preadRetrying(fd, buf + got, ask, offset + got);
        if (n < 0) {
            r.err = errno;
            break;
        }
        if (n == 0)
            break;
        const auto taken = static_cast<std::size_t>(n);
        piece.took(taken, preciseMs() - t0);
        ctl.took(std::min(taken, want - got));
        got += taken;
        if (taken < ask)
            break;   // the end of the file
    }
    r.n = std::min(got, want);
    r.doneMs = preciseMs();
    return r;
}

// A chunk read, direct reads split into `inFlight` reads at once, so that a
// fast drive has that many requests to work on.
Read readChunk(int fd, std::uint8_t *buf, std::uint64_t offset, std::uint64_t length, bool direct, std::size_t inFlight,
               const ReadControl &ctl)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - offset));
    constexpr std::size_t kPartAlign = std::size_t(1) << 20;
    // At least one aligned MiB a part: a last chunk of a few bytes is one read.
    const std::size_t part =
        std::max(kPartAlign, (want / std::max<std::size_t>(inFlight, 1) + kPartAlign - 1) / kPartAlign * kPartAlign);
    if (!direct || inFlight <= 1 || want <= part)
        return readSpan(fd, buf, offset, want, direct, ctl);
    std::vector<Read> parts((want + part - 1) / part);
    std::vector<std::thread> readers;
    readers.reserve(parts.size() - 1);
    for (std::size_t i = 1; i < parts.size(); ++i)
        readers.emplace_back([&, i] {
            parts[i] = readSpan(fd, buf + i * part, offset + i * part, std::min(part, want - i * part), direct, ctl);
        });
    parts[0] = readSpan(fd, buf, offset, std::min(part, want), direct, ctl);
    for (std::thread &t : readers)
        t.join();
    // The bytes from the chunk's start without a gap, and the first error.
    Read r;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        r.n += parts[i].n;
        r.doneMs = std::max(r.doneMs, parts[i].doneMs);
        r.abandoned = r.abandoned || parts[i].abandoned;
        if (parts[i].err != 0 || parts[i].n < std::min(part, want - i * part)) {
            r.err = parts[i].err;
            break;
        }
    }
    for (const Read &p : parts)
        r.abandoned = r.abandoned || p.abandoned;
    return r;
}

struct Stopped {};

// Where the reading of a file reports: a chunk read (which may throw Stopped).
using ChunkReport = std::function<void(const ChunkRecord &)>;

// One core's stretch of a chunk read from memory: read a MiB at a time into
// its own buffer and gathered while it is still in the core's cache.
struct CachedPiece {
    static constexpr std::size_t kStep = std::size_t(1) << 20;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kStep);
    StampScan scan;   // stamped
    SectorCounts counts;   // zero
    std::optional<std::uint64_t> firstBad;
    std::optional<std::uint64_t> endedAt;   // where a read came short, or failed
    int err = 0;
    bool abandoned = false;   // Stop or End came while it read

    void readAndGather(int fd, std::uint64_t from, std::size_t n, const Gathered &g, const ReadControl &ctl)
    {
        scan = StampScan{};
        scan.file = g.scan.file;
        SectorChecker checker(DataKind::Zero, Stamp{});
        endedAt.reset();
        err = 0;
        abandoned = false;
        for (std::size_t at = 0; at < n; at += kStep) {
            if (ctl.abandoned()) {
                abandoned = true;
                break;
            }
            const std::size_t ask = std::min(kStep, n - at);
            std::size_t got = 0;
            while (got < ask) {
                const ssize_t m = preadRetrying(fd, buffer.data() + got, ask - got, from + at + got);
                if (m <= 0) {
                    err = m < 0 ? errno : 0;
                    break;
                }
                got += static_cast<std::size_t>(m);
            }
            ctl.took(got);
            if (g.kind == DataKind::Stamped)
                scan.add(buffer.data(), got, from + at);
            else
                checker.check(buffer.data(), got, from + at);
            if (got < ask) {
                endedAt = from + at + got;
                break;
            }
        }
        counts = checker.counts;
        firstBad = checker.firstBad;
    }
};

// Without direct I/O (tmpfs, some network file systems) the bytes come from
// memory: reading a whole chunk first would take them through memory three
// times. Here each core reads and checks its own stretch of the chunk. Zero
// and stamped data only, whose sectors each stand on their own.
void readCached(int fd, std::uint64_t length, Gathered &g, const ChunkReport &report, double startMs,
                const ReadControl &ctl)
{
    std::vector<CachedPiece> pieces(partsFor(kReadChunk, kGrain));
    std::vector<std::uint8_t> retry;   // for a stretch that failed
    std::uint64_t chunk = 0;
    double last = startMs;
    std::uint64_t offset = 0;
    bool ended = false;
    while (offset < length && !ended) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - offset));
        inParallel(n, kGrain, kSector, [&](std::size_t k, std::size_t begin, std::size_t end) {
            pieces[k].readAndGather(fd, offset + begin, end - begin, g, ctl);
        });
        for (const CachedPiece &p : pieces)
            if (p.abandoned)
                throw Stopped{};
        // In file order: what each piece found, a failed stretch read again
        // block by block, and where the file ended.
        std::uint64_t reached = offset;
        const std::size_t parts = partsFor(n, kGrain);
        const std::size_t each = (n / parts + kSector - 1) / kSector * kSector;
        for (std::size_t k = 0; k < parts && !ended; ++k) {
            const std::uint64_t begin = offset + std::min<std::uint64_t>(n, k * each);
            const std::uint64_t end = k + 1 == parts ? offset + n : offset + std::min<std::uint64_t>(n, (k + 1) * each);
            if (begin >= end)
                continue;
            const CachedPiece &p = pieces[k];
            if (g.kind == DataKind::Stamped) {
                g.scan.merge(p.scan);
            } else {
                g.checker->counts += p.counts;
                if (p.firstBad && !g.checker->firstBad)
                    g.checker->firstBad = p.firstBad;
            }
            reached = p.endedAt ? *p.endedAt : end;
            if (p.endedAt && p.err) {
                retry.resize(static_cast<std::size_t>(end - *p.endedAt));
                const std::size_t got = readAroundErrors(fd, retry.data(), *p.endedAt,
                                                         static_cast<std::size_t>(end - *p.endedAt), false, g);
                reached = *p.endedAt + got;
                ended = reached < end;
            } else if (p.endedAt) {
                ended = true;   // the file ends sooner than it did when listed
            }
        }
        const double done = preciseMs();
        if (reached > offset)
            report(ChunkRecord{
                Job::Verify, g.scan.file & (kFragmentStamp - 1), ++chunk, offset, reached - offset, done - last, {}});
        last = done;
        ended = ended || reached < offset + n;
        offset = reached;
    }
    g.found.read = offset;
}

// Reads the open file from the drive, two chunks in flight, gathering every
// sector as it streams past.
void readDirect(int fd, std::uint64_t length, bool direct, std::size_t inFlight, Gathered &g, Buffer (&bufs)[2],
                const ChunkReport &report, double startMs, const ReadControl &ctl)
{
    std::uint64_t chunk = 0;
    double last = startMs;
    int slot = 0;
    auto readAt = [&](int which, std::uint64_t offset) {
        return std::async(std::launch::async, readChunk, fd, bufs[which].get(), offset, length, direct, inFlight,
                          std::cref(ctl));
    };
    std::future<Read> next;
    if (length > 0)
        next = readAt(0, 0);
    std::uint64_t offset = 0;
    while (offset < length) {
        const Read r = next.get();
        if (r.abandoned)
            throw Stopped{};
        std::uint8_t *data = bufs[slot].get();
        const std::uint64_t here = offset;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - here));
        std::size_t covered = r.n;
        bool ended = false;
        if (r.err == 0 && r.n == want) {
            if (here + want < length)
                next = readAt(slot ^ 1, here + want);   // the drive reads on while this chunk is checked
            g.take(data, r.n, here);
        } else if (r.err == 0) {
            if (r.n > 0)
                g.take(data, r.n, here);
            ended = true;   // the file ends sooner than it did when listed
        } else {
            covered = readAroundErrors(fd, data, here, want, direct, g);
            ended = covered < want;
            if (!ended && here + want < length)
                next = readAt(slot ^ 1, here + want);
        }
        slot ^= 1;
        offset = here + covered;
        const double done = r.err ? preciseMs() : r.doneMs;
        if (covered > 0)
            report(
                ChunkRecord{Job::Verify, g.scan.file & (kFragmentStamp - 1), ++chunk, here, covered, done - last, {}});
        last = done;
        if (ended)
            break;
    }
    g.found.read = offset;
}

// What the reading of one file found.
struct ReadFile {
    Entry entry;
    bool opened = false;
    QString openError;   // why it could not be opened or read, when not
    std::uint64_t length = 0;
    Gathered g;
    double ms = 0;
};

// A RndData piece has a pattern of its own: where each piece starts.
SectorChecker checkerFor(const Entry &e, const VerifyOptions &options, std::uint64_t bytes)
{
    std::uint64_t piece = 0, lastPiece = 0;
    if (options.kind == DataKind::Random && e.fragment && options.pieces >= 2) {
        const Pieces p = piecesFor(options.size ? *options.size : static_cast<double>(bytes), options.pieces);
        piece = p.piece;
        lastPiece = p.passes;
        if (piece == 0)
            piece = lastPiece = 0;
    }
    return SectorChecker(*options.kind, Stamp{}, piece, lastPiece);
}

// The bytes a file holds as made with the size given (and the pieces, for fragmented files).
std::uint64_t madeBytes(const Entry &e, const VerifyOptions &options)
{
    return e.fragment ? piecesFor(*options.size, options.pieces).fileBytes() : settingBytes(*options.size);
}

// Reads one file from the drive: its cached pages are dropped first, what
// is still to be written goes first, and it is read directly where the file
// system allows.
ReadFile readFile(const Folder &folder, const Entry &e, const VerifyOptions &options, Buffer (&bufs)[2],
                  const ChunkReport &report, const ReadControl &ctl)
{
    const double start = preciseMs();
    ReadFile out;
    out.entry = e;
    out.g.kind = options.kind.value_or(DataKind::Stamped);
    out.g.scan.file = e.number.value_or(0);
    const int fd = ::openat(folder.fd(), e.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.openError = StorageError(QStringLiteral("Cannot read"), e.path, errno).message();
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.openError =
            StorageError(QStringLiteral("Cannot read"), e.path, QStringLiteral("it is not a regular file")).message();
        return out;
    }
    out.opened = true;
    out.length = static_cast<std::uint64_t>(st.st_size);
    out.g.found.length = out.length;
    if (out.g.kind != DataKind::Stamped)
        out.g.checker.emplace(checkerFor(e, options, out.length));
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // A file system in memory has no drive to read from: its bytes are read
    // as the page cache's are.
    const bool direct = !inMemory(fd) && directOn(fd);
    if (!direct && out.g.kind != DataKind::Random)
        readCached(fd, out.length, out.g, report, start, ctl);
    else
        readDirect(fd, out.length, direct, options.readsInFlight, out.g, bufs, report, start, ctl);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    out.g.found.readFailed = out.g.givenUp();
    out.ms = preciseMs() - start;
    return out;
}

// The record of a file as read, before its verdict.
FileRecord recordOf(const ReadFile &f)
{
    FileRecord rec;
    rec.job = Job::Verify;
    rec.file = f.entry.number ? *f.entry.number & (kFragmentStamp - 1) : 0;
    rec.path = f.entry.path;
    rec.bytes = f.g.found.read;
    rec.ms = f.ms;
    return rec;
}

void applyVerdict(FileRecord &rec, const FileFindings &found)
{
    const FileVerdict v = verdictOf(found);
    rec.verdict = v.verdict;
    rec.okBytes = v.okBytes;
    rec.badBytes = v.badBytes;
    rec.firstBad = v.firstBad;
}

CheckedRun::End endOf(const RunExtent &x)
{
    if (!x.headFound)
        return CheckedRun::End::Unknown;
    switch (x.end) {
    case RunHead::Done:
        return CheckedRun::End::Done;
    case RunHead::Stopped:
        return CheckedRun::End::Stopped;
    case RunHead::Full:
        return CheckedRun::End::Full;
    case RunHead::Failed:
        return CheckedRun::End::Failed;
    default:
        return CheckedRun::End::Early;
    }
}

// A file judged, with its name for the order they are reported in, and
// whether it counts in the verdict.
struct Judged {
    QByteArray name;
    FileRecord record;
    bool counted = true;
};

// Every file of one kind (numbered or fragmented) judged against the run it
// is checked against: the newest found, or the one just written.
class KindJudge {
public:
    // toldStamped: the user said the files hold stamped data of that size,
    // so that a file without any stamp is judged against it.
    KindJudge(bool fragment, const VerifyOptions &options, bool toldStamped)
        : m_fragment(fragment), m_options(options), m_toldStamped(toldStamped)
    {
    }

    // The files read of this kind, in name order; `complete`: every file was
    // read, so that a file of the run that is not there is missing.
    void judge(const std::vector<const ReadFile *> &files, const Folder &folder, bool complete,
               std::vector<Judged> &out, std::vector<CheckedRun> &runs)
    {
        std::vector<const StampScan *> scans;
        for (const ReadFile *f : files)
            if (f->opened)
                scans.push_back(&f->g.scan);
        const std::uint64_t base = m_fragment ? kFragmentStamp : 0;
        std::optional<std::uint64_t> run;
        if (m_options.written)
            run = m_options.written->run;
        else
            run = newestRun(scans);
        if (!run) {
            for (const ReadFile *f : files)
                out.push_back(m_toldStamped && f->opened && m_options.size ? lostStamps(*f) : notOfRun(*f));
            return;
        }
        RunExtent x = extentOf(*run, base, scans);
        if (const std::optional<RunWritten> &w = m_options.written) {
            x.files = w->files;
            x.fileBytes = w->fileBytes;
            x.lastBytes = w->lastBytes;
            x.end = w->end;
            x.headFound = true;
            x.flags = w->fill ? kStampFill : 0;
            x.host = QSysInfo::machineHostName().toUtf8();
        }
        CheckedRun checked;
        checked.job = m_fragment ? Job::Fragment : (x.flags & kStampFill) ? Job::Fill : Job::Make;
        checked.id = *run;
        checked.host = QString::fromUtf8(x.host);
        checked.end = endOf(x);
        checked.files = x.files;
        checked.justWritten = m_options.written.has_value();
        runs.push_back(checked);

        std::vector<bool> seen(static_cast<std::size_t>(std::min<std::uint64_t>(x.files, 1U << 24)) + 1, false);
        for (const ReadFile *f : files) {
            const std::uint64_t k = *f->entry.number - base;
            if (k < 1 || k > x.files) {
                out.push_back(notOfRun(*f));
                continue;
            }
            if (k < seen.size())
                seen[static_cast<std::size_t>(k)] = true;
            out.push_back(ofRun(*f, x));
        }
        if (!complete)
            return;
        for (std::size_t k = 1; k < seen.size(); ++k) {
            if (seen[k])
                continue;
            const Entry e = entryFor(
                folder, (m_fragment ? fragLeaf(static_cast<double>(k)) : junkLeaf(static_cast<double>(k))).toUtf8());
            Judged j{e.name, {}, true};
            j.record.job = Job::Verify;
            j.record.file = k;
            j.record.path = e.path;
            j.record.verdict = Verdict::Missing;
            // Every byte the run wrote into it is gone.
            j.record.badBytes = x.expectedBytes(k, nullptr);
            if (j.record.badBytes)
                j.record.firstBad = 0;
            out.push_back(j);
        }
    }

private:
    static Judged notOfRun(const ReadFile &f)
    {
        Judged j{f.entry.name, recordOf(f), false};
        j.record.verdict = f.opened && !f.g.scan.stamped() ? Verdict::Unstamped : Verdict::OtherRun;
        return j;
    }
    // A file that should hold stamped data of the size given and holds no
    // stamp at all: cut short (an empty file is), or its bytes lost.
    Judged lostStamps(const ReadFile &f) const
    {
        Judged j{f.entry.name, recordOf(f), true};
        const std::uint64_t expected = madeBytes(f.entry, m_options);
        if (f.length < expected) {
            j.record.verdict = Verdict::Short;
            j.record.badBytes = expected - f.length;
            j.record.firstBad = f.length;
            if (f.length == 0)
                return j;
        }
        j.record.verdict = f.g.firstErrno                ? Verdict::Unreadable
            : f.g.scan.garbage == 0 && f.g.scan.zero > 0 ? Verdict::Zeroed
                                                         : Verdict::Corrupt;
        j.record.badBytes = std::max(expected, f.length);
        j.record.firstBad = 0;
        return j;
    }
    static Judged ofRun(const ReadFile &f, const RunExtent &x)
    {
        Judged j{f.entry.name, recordOf(f), true};
        const std::uint64_t k = *f.entry.number - x.base;
        if (!f.opened) {
            j.record.verdict = Verdict::Unreadable;
            j.record.badBytes = x.expectedBytes(k, nullptr);
            j.record.firstBad = 0;
            return j;
        }
        applyVerdict(j.record, findingsFor(f.g.scan, x, f.g.found));
        return j;
    }

    bool m_fragment;
    const VerifyOptions &m_options;
    bool m_toldStamped;
};

// Zeros or RndData: each file against the size it was made with, or its own length.
Judged judgeUnstamped(const ReadFile &f, const VerifyOptions &options)
{
    Judged j{f.entry.name, recordOf(f), true};
    if (!f.entry.number) {
        j.record.verdict = Verdict::OtherRun;
        j.counted = false;
        return j;
    }
    const std::uint64_t expected = options.size ? madeBytes(f.entry, options) : f.length;
    if (!f.opened) {
        j.record.verdict = Verdict::Unreadable;
        j.record.badBytes = expected;
        j.record.firstBad = 0;
        return j;
    }
    FileFindings found = f.g.found;
    found.sectors += f.g.checker->counts;
    if (f.g.checker->firstBad)
        firstAt(found.firstBadSector, *f.g.checker->firstBad);
    found.expected = expected;
    applyVerdict(j.record, found);
    return j;
}

// Every file of the listing judged: stamped data against the run of its
// kind, zeros and RndData against their size. In name order.
std::vector<Judged> judgeAll(const std::vector<ReadFile> &read, const Folder &folder, const VerifyOptions &options,
                             bool toldStamped, bool complete, std::vector<CheckedRun> &runs)
{
    std::vector<Judged> judged;
    if (options.kind != DataKind::Stamped) {
        for (const ReadFile &f : read)
            judged.push_back(judgeUnstamped(f, options));
        return judged;
    }
    for (const bool fragment : {false, true}) {
        std::vector<const ReadFile *> ofKind;
        for (const ReadFile &f : read)
            if (f.entry.number && f.entry.fragment == fragment)
                ofKind.push_back(&f);
        const bool written = options.written && options.written->fragments == fragment;
        if (!ofKind.empty() || written)
            KindJudge(fragment, options, toldStamped).judge(ofKind, folder, complete, judged, runs);
    }
    for (const ReadFile &f : read) {
        if (f.entry.number)
            continue;
        Judged j{f.entry.name, recordOf(f), false};   // not a name this program gives
        j.record.verdict = Verdict::OtherRun;
        judged.push_back(j);
    }
    std::stable_sort(judged.begin(), judged.end(), [](const Judged &a, const Judged &b) { return a.name < b.name; });
    return judged;
}

// What went wrong reading a file, for a warning; empty when nothing did.
QString readTrouble(const ReadFile &f)
{
    if (!f.openError.isEmpty())
        return f.openError;
    if (!f.g.firstErrno)
        return {};
    return StorageError(QStringLiteral("Cannot read"), f.entry.path,
                        QStringLiteral("%1 at byte %2; %3 of 4 KiB could not be read")
                            .arg(systemReason(f.g.firstErrno))
                            .arg(f.g.firstErrorAt)
                            .arg(f.g.badBlocks == 1 ? QStringLiteral("1 block")
                                                    : QStringLiteral("%1 blocks").arg(f.g.badBlocks)))
        .message();
}

// The judged files added up into the job's record and the summary.
void addUp(const std::vector<Judged> &judged, JobRecord &done, VerifySummary &summary)
{
    for (const Judged &j : judged) {
        const FileRecord &rec = j.record;
        done.bytes += rec.bytes;
        if (!j.counted) {
            ++summary.otherRunFiles;
            if (rec.verdict == Verdict::Unstamped)
                ++summary.unstampedFiles;
            continue;
        }
        summary.files += 1;
        if (rec.verdict != Verdict::Ok)
            summary.badFiles += 1;
        if (rec.verdict != Verdict::Missing)
            done.files += 1;   // read
        done.okBytes += rec.okBytes;
        done.badBytes += rec.badBytes;
        if (rec.firstBad && !done.firstBadOffset) {
            done.firstBadPath = rec.path;
            done.firstBadOffset = rec.firstBad;
        }
    }
}

// Where no stamp could be checked: the failure, when it is that the files
// would not be read.
std::optional<ev::Failure> unreadFailure(const std::vector<ReadFile> &read, const QString &folder)
{
    std::uint64_t numbered = 0, troubled = 0;
    int reason = 0;
    for (const ReadFile &f : read) {
        if (!f.entry.number)
            continue;
        ++numbered;
        if (!f.openError.isEmpty() || f.g.firstErrno) {
            ++troubled;
            reason = reason ? reason : f.g.firstErrno;
        }
    }
    if (troubled == 0)
        return std::nullopt;
    return ev::Failure{QStringLiteral("Cannot read %1: %2 of %3 junk files failed to read%4, so no stamp could be "
                                      "checked: the drive does not answer as it should")
                           .arg(folder)
                           .arg(troubled)
                           .arg(numbered)
                           .arg(reason ? QStringLiteral(" (") + systemReason(reason) + u')' : QString()),
                       reason};
}

}   // namespace

// Kernel file systems are read past the cache, each file with direct reads.
// A FUSE file system over a block device reads the device through its page
// cache, which reading the files directly does not get past: that cache is
// dropped where the program may (as root), else the verdict cannot prove
// the drive, and says so before it reads.
ReadFrom Verifier::readFromDrive(const Folder &folder)
{
    const DriveInfo drive = driveInfo(folder.path());
    if (!drive.readsThroughDeviceCache())
        return ReadFrom::Drive;
    int error = 0;
    if (dropDeviceCache(folder.fd(), drive.source, &error))
        return ReadFrom::CacheDropped;
    m_view.post(ev::Warning{QStringLiteral("%1 is read through the cache of %2, which cannot be dropped here (%3): %4")
                                .arg(folder.path(), drive.source, systemReason(error), mayBeCachedAdvice())});
    return ReadFrom::MayBeCached;
}

Verifier::Verifier(JobView &view, Results *results) : m_view(view), m_toView(view), m_records(m_toView, results) {}

VerifySummary Verifier::run(const VerifyOptions &given, const StopToken &stop)
{
    VerifySummary summary;
    const double jobStart = preciseMs();
    m_bytesRead = 0;
    // Only stamped data names each sector's run, file and place: it is what
    // verify checks unless told that the files hold zeros or RndData.
    VerifyOptions options = given;
    options.kind = given.kind.value_or(DataKind::Stamped);
    JobRecord done;
    done.job = Job::Verify;
    done.sizesUnchecked = options.kind != DataKind::Stamped && !options.size;

    std::optional<Folder> folder;
    std::vector<Entry> entries;
    try {
        folder.emplace(options.folder);
        folder->lock();
        for (const QByteArray &name : listJunk(*folder, kJunkPrefix)) {
            Entry e = entryFor(*folder, name);
            // After a job, only what it wrote.
            if (!options.written || (e.number && e.fragment == options.written->fragments))
                entries.push_back(std::move(e));
        }
    } catch (const StorageError &e) {
        m_view.post(ev::Failure{e.message()});
        summary.failed = true;
        done.failed = true;
        m_records.jobDone(done);
        return summary;
    }
    summary.none = entries.empty() && !options.written;
    if (summary.none)
        return summary;

    done.readFrom = readFromDrive(*folder);

    JobStart start{Job::Verify, entries.size(), 0};
    for (const Entry &e : entries) {
        struct stat st {};
        if (::fstatat(folder->fd(), e.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            start.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    m_records.jobStarted(start);

    // Every file read first: the run each is checked against is the newest
    // found in all of them.
    Buffer bufs[2] = {alignedBuffer(), alignedBuffer()};
    const ChunkReport report = [this, &stop](const ChunkRecord &r) {
        m_records.chunkDone(r);
        if (!m_view.eventPoint() || stop.requested() || m_view.ending())
            throw Stopped{};
    };
    const ReadControl control{stop, m_view, m_bytesRead};
    std::vector<ReadFile> read;
    read.reserve(entries.size());
    for (const Entry &e : entries) {
        if (!e.number) {   // not a name this program gives: not read
            ReadFile f;
            f.entry = e;
            read.push_back(std::move(f));
            continue;
        }
        try {
            read.push_back(readFile(*folder, e, options, bufs, report, control));
        } catch (const Stopped &) {
            summary.stopped = true;
            break;
        }
        if (const QString trouble = readTrouble(read.back()); !trouble.isEmpty())
            m_view.post(ev::Warning{trouble});
    }

    const bool toldStamped = given.kind == DataKind::Stamped && given.size.has_value();
    const std::vector<Judged> judged = judgeAll(read, *folder, options, toldStamped, !summary.stopped, done.runs);
    addUp(judged, done, summary);
    for (const Judged &j : judged)
        m_records.fileDone(j.record);
    summary.unchecked =
        options.kind == DataKind::Stamped && done.runs.empty() && !summary.stopped && summary.files == 0;
    // Nothing to check because nothing could be read: the drive does not
    // answer, which is a failure with the system's reason, not a folder of
    // files written as zeros.
    if (summary.unchecked) {
        if (const std::optional<ev::Failure> f = unreadFailure(read, folder->path())) {
            m_view.post(*f);
            summary.unchecked = false;
            summary.failed = true;
        }
    }
    summary.mayBeCached = done.readFrom == ReadFrom::MayBeCached;
    summary.unproven = summary.mayBeCached && !summary.badFiles && !summary.stopped;

    if (options.written && !summary.stopped && !summary.failed) {
        done.reservedForRoot = summary.reservedForRoot = options.written->reservedForRoot;
        summary.unproven = summary.unproven || (done.reservedForRoot > 0 && !summary.badFiles);
    }
    if (summary.stopped)   // what was read of a file the stop cut short counts too
        done.bytes = std::max(done.bytes, m_bytesRead.load(std::memory_order_relaxed));
    done.ms = preciseMs() - jobStart;
    done.failed = summary.failed;
    done.stopped = summary.stopped;
    done.badFiles = summary.badFiles;
    done.otherRunFiles = summary.otherRunFiles;
    done.unstampedFiles = summary.unstampedFiles;
    done.unchecked = summary.unchecked;
    try {
        done.freeBytes = folder->freeBytes();
    } catch (const StorageError &) {
    }
    m_records.jobDone(done);
    return summary;
}

}   // namespace zfm
