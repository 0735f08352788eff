// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verify.h"

#include "jobs/junkfiles.h"
#include "jobs/maker.h"
#include "jobs/verdict.h"
#include "storage/clock.h"
#include "storage/fileslot.h"
#include "storage/folder.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/parallel.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"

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
#include <unistd.h>
#include <vector>

namespace zfm {

namespace {

constexpr std::size_t kReadChunk = WriteBuffer::kMax;
constexpr std::size_t kAlign = 4096;   // direct I/O: buffer, offset and length

struct FreeDeleter {
    void operator()(std::uint8_t *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

Buffer alignedBuffer()
{
    auto *p = static_cast<std::uint8_t *>(std::aligned_alloc(kAlign, kReadChunk));
    if (!p)
        throw std::bad_alloc();
    return Buffer(p);
}

struct Entry {
    QByteArray name;
    QString path;
    std::optional<std::uint64_t> number;   // as stamped: fragmented files add 2^32; none: not a name of ours
    bool fragment = false;
    bool missing = false;   // a file of the run that is not there
    std::optional<Stamp> header;   // what its first sector names, when it is a whole stamped sector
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

std::optional<Stamp> firstStamp(const Folder &folder, const Entry &e)
{
    const int fd = ::openat(folder.fd(), e.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::uint8_t sector[kSector];
    ssize_t n;
    do {
        n = ::pread(fd, sector, kSector, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    Stamp stamp;
    std::uint64_t offset = 1;
    if (n <= 0 || !readStamp(sector, static_cast<std::size_t>(n), &stamp, &offset) || offset != 0)
        return std::nullopt;
    return stamp;
}

// The run a kind of file (numbered or fragmented) is checked against: the
// one that wrote its file number 1, which every run writes first; else the
// newest run any of its files names.
std::optional<Stamp> referenceRun(const std::vector<Entry> &files, bool fragment)
{
    const std::uint64_t one = fragment ? kFragmentStamp + 1 : 1;
    std::optional<Stamp> newest;
    for (const Entry &e : files) {
        if (e.fragment != fragment || !e.header || !e.number || e.header->file != *e.number)
            continue;
        if (*e.number == one)
            return e.header;
        if (!newest || e.header->run > newest->run)
            newest = e.header;
    }
    return newest;
}

// The number of the last file a Fill Disk run left: the drive was full
// there (or Stop was pressed), so it may be cut short and the files the
// plan had after it were never made. 0 for any other run.
std::uint64_t fillEnd(const std::vector<Entry> &files, const Stamp &run, bool fragment)
{
    if (!(run.flags & kStampFill))
        return 0;
    const std::uint64_t base = fragment ? kFragmentStamp : 0;
    std::uint64_t last = 0;
    for (const Entry &e : files) {
        if (e.missing || e.fragment != fragment || !e.number || *e.number <= base || *e.number - base > run.files)
            continue;
        if (e.header && e.header->run != run.run)
            continue;   // an earlier run's
        last = std::max(last, *e.number - base);
    }
    return last;
}

// The folder's junk files, and the files of each run that are not there, in
// name order; for stamped data, the run each kind of file (numbered,
// fragmented) is checked against, and a Fill Disk run's last file.
struct Listing {
    std::vector<Entry> files;
    std::optional<Stamp> runs[2];
    std::uint64_t fillLast[2] = {0, 0};
};

Listing junkFiles(const Folder &folder, bool stamped)
{
    Listing listing;
    std::vector<Entry> &out = listing.files;
    for (const QByteArray &name : listJunk(folder, kJunkPrefix)) {
        out.push_back(entryFor(folder, name));
        if (stamped)
            out.back().header = firstStamp(folder, out.back());
    }
    if (!stamped)
        return listing;
    std::vector<Entry> missing;
    for (const bool fragment : {false, true}) {
        const int kind = fragment ? 1 : 0;
        listing.runs[kind] = referenceRun(out, fragment);
        const std::optional<Stamp> &ref = listing.runs[kind];
        if (!ref)
            continue;
        listing.fillLast[kind] = fillEnd(out, *ref, fragment);
        const std::uint64_t last = ref->flags & kStampFill ? listing.fillLast[kind] : ref->files;
        std::vector<bool> seen(static_cast<std::size_t>(std::min<std::uint64_t>(last, 1u << 24)) + 1, false);
        for (const Entry &e : out) {
            const std::uint64_t base = fragment ? kFragmentStamp : 0;
            if (e.fragment == fragment && e.number && *e.number > base && *e.number - base < seen.size())
                seen[static_cast<std::size_t>(*e.number - base)] = true;
        }
        for (std::size_t k = 1; k < seen.size(); ++k) {
            if (seen[k])
                continue;
            Entry e = entryFor(
                folder, (fragment ? fragLeaf(static_cast<double>(k)) : junkLeaf(static_cast<double>(k))).toUtf8());
            e.missing = true;
            missing.push_back(e);
        }
    }
    out.insert(out.end(), missing.begin(), missing.end());
    std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return listing;
}

// What one read of up to 64 MiB brought.
struct Read {
    std::size_t n = 0;
    int err = 0;
    double doneMs = 0;
};

Read readChunk(int fd, std::uint8_t *buf, std::uint64_t offset, std::uint64_t length, bool direct)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - offset));
    std::size_t got = 0;
    Read r;
    while (got < want) {
        std::size_t ask = want - got;
        if (direct)
            ask = (ask + kAlign - 1) / kAlign * kAlign;
        const ssize_t n = ::pread(fd, buf + got, ask, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.err = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (direct && static_cast<std::size_t>(n) % kAlign != 0)
            break;   // the end of the file, within a block
    }
    r.n = std::min(got, want);
    r.doneMs = preciseMs();
    return r;
}

struct Stopped {};

// The bytes a file holds as made with the size given (and the pieces, for fragmented files).
std::uint64_t madeBytes(const Entry &e, const VerifyOptions &options)
{
    return e.fragment ? piecesFor(*options.size, options.pieces).fileBytes() : settingBytes(*options.size);
}

// What the files are checked against: what they hold, the size they were
// made with, and for stamped data the run each kind of file belongs to.
struct Expectations {
    DataKind kind = DataKind::Stamped;
    const VerifyOptions *options = nullptr;
    std::optional<Stamp> runs[2];   // numbered files, fragmented files
    std::uint64_t fillLast[2] = {0, 0};   // a Fill Disk run's last file, which may be cut short

    const std::optional<Stamp> &runOf(const Entry &e) const { return runs[e.fragment ? 1 : 0]; }
    bool cutByFullDrive(const Entry &e) const
    {
        const std::uint64_t last = fillLast[e.fragment ? 1 : 0];
        return last > 0 && *e.number == last + (e.fragment ? kFragmentStamp : 0);
    }
};

// What one file should hold: its bytes, and their stamp when stamped.
struct Expected {
    std::uint64_t bytes = 0;
    Stamp stamp;
    bool stale = false;   // a file an earlier run left: none of it is this run's
};

Expected expectedOf(const Entry &e, std::uint64_t length, const Expectations &x)
{
    const VerifyOptions &options = *x.options;
    Expected out;
    out.bytes = options.size ? madeBytes(e, options) : length;
    out.stamp = Stamp{0, *e.number, out.bytes, 0};
    if (x.kind != DataKind::Stamped)
        return out;
    const std::optional<Stamp> &run = x.runOf(e);
    if (run && e.header && e.header->file == *e.number && e.header->run != run->run) {
        out.stale = true;
        return out;
    }
    if (run) {
        out.stamp.run = run->run;
        out.stamp.files = run->files;
        out.stamp.flags = run->flags;
        if (!options.size)
            out.bytes = e.header && e.header->run == run->run ? e.header->length : run->length;
        out.stamp.length = out.bytes;
        // Fill Disk ends where the drive is full: its last file holds what
        // fitted, its sectors stamped with the length it was to have.
        if (x.cutByFullDrive(e))
            out.bytes = std::min(out.bytes, length);
        return out;
    }
    if (!options.size && length == 0)
        out.bytes = 1;   // nothing stamped to tell the size by: an empty file proves nothing
    out.stamp.length = out.bytes;
    return out;
}

// Where the reading of a file reports: a chunk read (which may throw
// Stopped), a read that failed.
struct Reports {
    std::function<void(const ChunkRecord &)> chunk;
    std::function<void(const QString &)> warn;
};

// One core's stretch of a chunk read from memory: read a MiB at a time into
// its own buffer and checked while it is still in the core's cache.
struct CachedPiece {
    static constexpr std::size_t kStep = std::size_t(1) << 20;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kStep);
    SectorCounts counts;
    std::optional<std::uint64_t> firstBad;
    std::optional<std::uint64_t> endedAt;   // where a read came short, or failed
    int err = 0;

    // The bytes [from, from + n) of the file.
    void readAndCheck(int fd, std::uint64_t from, std::size_t n, DataKind kind, const Stamp &stamp)
    {
        SectorChecker checker(kind, stamp);
        endedAt.reset();
        err = 0;
        for (std::size_t at = 0; at < n; at += kStep) {
            const std::size_t ask = std::min(kStep, n - at);
            std::size_t got = 0;
            while (got < ask) {
                const ssize_t m = ::pread(fd, buffer.data() + got, ask - got, static_cast<off_t>(from + at + got));
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0) {
                    err = m < 0 ? errno : 0;
                    break;
                }
                got += static_cast<std::size_t>(m);
            }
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
FileFindings readAndCheckCached(int fd, std::uint64_t length, const Expected &want, const Expectations &x,
                                const Reports &reports, std::uint64_t fileNumber, double startMs)
{
    constexpr std::size_t kGrain = std::size_t(4) << 20;
    std::vector<CachedPiece> pieces(partsFor(kReadChunk, kGrain));
    FileFindings found;
    found.length = length;
    found.expected = want.bytes;
    std::uint64_t chunk = 0;
    double last = startMs;
    std::uint64_t offset = 0;
    while (offset < length) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - offset));
        for (CachedPiece &p : pieces) {   // a piece may get no stretch
            p.counts = {};
            p.firstBad.reset();
            p.endedAt.reset();
        }
        inParallel(n, kGrain, kSector, [&](std::size_t k, std::size_t begin, std::size_t end) {
            pieces[k].readAndCheck(fd, offset + begin, end - begin, x.kind, want.stamp);
        });
        // In file order: the first bad sector, and where the file ended.
        std::uint64_t readHere = n;
        int err = 0;
        for (std::size_t k = 0; k < partsFor(n, kGrain); ++k) {
            const CachedPiece &p = pieces[k];
            found.sectors += p.counts;
            if (p.firstBad && !found.firstBadSector)
                found.firstBadSector = p.firstBad;
            if (p.endedAt && *p.endedAt - offset < readHere) {
                readHere = *p.endedAt - offset;
                err = p.err;
            }
        }
        const double done = preciseMs();
        if (readHere > 0)
            reports.chunk(ChunkRecord{Job::Verify, fileNumber, ++chunk, offset, readHere, done - last, {}});
        last = done;
        offset += readHere;
        if (readHere < n) {
            found.readFailed = err != 0;
            break;   // the file ends sooner than it did when listed
        }
    }
    found.read = offset;
    return found;
}

// Reads the open file from the drive, two chunks in flight, and checks
// every sector as it streams past.
FileFindings readAndCheck(int fd, const Entry &e, std::uint64_t length, const Expected &want, const Expectations &x,
                          Buffer (&bufs)[2], const Reports &reports, std::uint64_t fileNumber, double startMs)
{
    const VerifyOptions &options = *x.options;
    // From the drive, not the cache: what is still to be written goes
    // first, then the file's pages are dropped and it is read directly.
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // A file system in memory has no drive to read from: its bytes are
    // read as the page cache's are.
    struct statfs fs {};
    const bool inMemory = ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    const int flags = ::fcntl(fd, F_GETFL);
    const bool direct = !inMemory && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    if (!direct && x.kind != DataKind::Random)
        return readAndCheckCached(fd, length, want, x, reports, fileNumber, startMs);

    // A RndData piece has a pattern of its own: where each piece starts.
    std::uint64_t piece = 0, lastPiece = 0;
    if (e.fragment && options.pieces >= 2) {
        const Pieces p = piecesFor(options.size ? *options.size : static_cast<double>(want.bytes), options.pieces);
        piece = p.piece;
        lastPiece = p.passes;
        if (piece == 0)
            piece = lastPiece = 0;
    }
    SectorChecker checker(x.kind, want.stamp, piece, lastPiece);
    FileFindings found;
    found.length = length;
    found.expected = want.bytes;
    std::uint64_t chunk = 0;
    double last = startMs;
    int slot = 0;
    auto readAt = [&](int which, std::uint64_t offset) {
        return std::async(std::launch::async, readChunk, fd, bufs[which].get(), offset, length, direct);
    };
    std::future<Read> next;
    if (length > 0)
        next = readAt(0, 0);
    std::uint64_t offset = 0;
    while (offset < length) {
        const Read r = next.get();
        const std::uint8_t *data = bufs[slot].get();
        const std::uint64_t here = offset;
        offset += r.n;
        slot ^= 1;
        if (r.err == 0 && r.n > 0 && offset < length)
            next = readAt(slot, offset);   // the drive reads on while this chunk is checked
        if (r.err != 0 || r.n == 0) {
            reports.warn(StorageError(QStringLiteral("Cannot read"), e.path, r.err ? r.err : EIO).message());
            found.readFailed = true;
            break;
        }
        checker.check(data, r.n, here);
        ++chunk;
        reports.chunk(ChunkRecord{Job::Verify, fileNumber, chunk, here, r.n, r.doneMs - last, {}});
        last = r.doneMs;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    found.read = offset;
    found.sectors = checker.counts;
    found.firstBadSector = checker.firstBad;
    return found;
}

// One file's record, its verdict included.
FileRecord checkFile(const Folder &folder, const Entry &e, const Expectations &x, Buffer (&bufs)[2],
                     const Reports &reports)
{
    const double start = preciseMs();
    FileRecord rec;
    rec.job = Job::Verify;
    rec.file = e.number ? *e.number & (kFragmentStamp - 1) : 0;
    rec.path = e.path;
    auto verdict = [&](Verdict v) {
        rec.verdict = v;
        if (v != Verdict::Ok && !rec.firstBad && rec.badBytes > 0)
            rec.firstBad = 0;   // none of it is as written
        rec.ms = preciseMs() - start;
        return rec;
    };
    if (e.missing) {
        // Every byte its run wrote into it is gone.
        if (x.options->size)
            rec.badBytes = madeBytes(e, *x.options);
        else if (const std::optional<Stamp> &run = x.runOf(e))
            rec.badBytes = run->length;
        return verdict(Verdict::Missing);
    }
    const int fd = ::openat(folder.fd(), e.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reports.warn(StorageError(QStringLiteral("Cannot read"), e.path, errno).message());
        return verdict(Verdict::Unreadable);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return verdict(Verdict::Unreadable);
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (!e.number) {
        // Not a name this program gives: no file of any run.
        rec.badBytes = length;
        return verdict(Verdict::Corrupt);
    }
    const Expected want = expectedOf(e, length, x);
    if (want.stale) {
        rec.badBytes = length;
        return verdict(Verdict::Stale);
    }
    const FileFindings found = readAndCheck(fd, e, length, want, x, bufs, reports, rec.file, start);
    const FileVerdict v = verdictOf(found);
    rec.bytes = found.read;
    rec.okBytes = v.okBytes;
    rec.badBytes = v.badBytes;
    rec.firstBad = v.firstBad;
    return verdict(v.verdict);
}

}   // namespace

Verifier::Verifier(JobView &view, Results *results) : m_view(view), m_records(view, results) {}

VerifySummary Verifier::run(const VerifyOptions &options)
{
    m_stop = false;
    VerifySummary summary;
    const double jobStart = preciseMs();
    // Only stamped data names each sector's file and place: it is what
    // verify checks unless told that the files hold zeros or RndData.
    Expectations x;
    x.kind = options.kind.value_or(DataKind::Stamped);
    x.options = &options;
    JobRecord done;
    done.job = Job::Verify;
    done.sizesUnchecked = x.kind != DataKind::Stamped && !options.size;

    std::optional<Folder> folder;
    Listing listing;
    try {
        folder.emplace(options.folder);
        folder->lock();
        listing = junkFiles(*folder, x.kind == DataKind::Stamped);
    } catch (const StorageError &e) {
        m_view.failure(e.message());
        summary.failed = true;
        done.failed = true;
        m_records.jobDone(done);
        return summary;
    }
    const std::vector<Entry> &files = listing.files;
    summary.none = files.empty();
    if (summary.none)
        return summary;

    JobStart start{Job::Verify, files.size(), 0};
    for (const Entry &e : files) {
        struct stat st {};
        if (!e.missing && ::fstatat(folder->fd(), e.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            start.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    m_records.jobStarted(start);

    for (const int k : {0, 1}) {
        x.runs[k] = listing.runs[k];
        x.fillLast[k] = listing.fillLast[k];
    }
    Buffer bufs[2] = {alignedBuffer(), alignedBuffer()};
    const Reports reports{[this](const ChunkRecord &r) {
                              m_records.chunkDone(r);
                              m_view.processEvents();
                              if (m_stop || m_view.closing())
                                  throw Stopped{};
                          },
                          [this](const QString &text) { m_view.warning(text); }};
    for (const Entry &e : files) {
        FileRecord rec;
        try {
            rec = checkFile(*folder, e, x, bufs, reports);
        } catch (const Stopped &) {
            summary.stopped = true;
            break;
        }
        summary.files += 1;
        if (rec.verdict != Verdict::Ok)
            summary.badFiles += 1;
        done.files += 1;
        done.bytes += rec.bytes;
        done.okBytes += rec.okBytes;
        done.badBytes += rec.badBytes;
        if (rec.firstBad && !done.firstBadOffset) {
            done.firstBadPath = rec.path;
            done.firstBadOffset = rec.firstBad;
        }
        m_records.fileDone(rec);
    }

    done.ms = preciseMs() - jobStart;
    done.failed = summary.failed;
    done.stopped = summary.stopped;
    done.badFiles = summary.badFiles;
    try {
        done.freeBytes = folder->freeBytes();
    } catch (const StorageError &) {
    }
    m_records.jobDone(done);
    return summary;
}

}   // namespace zfm
