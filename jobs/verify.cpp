// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/verify.h"

#include "jobs/maker.h"
#include "storage/clock.h"
#include "storage/fileslot.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/stamp.h"
#include "storage/storageerror.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zfm {

namespace {

constexpr std::size_t kReadChunk = WriteBuffer::kMax;
constexpr std::size_t kAlign = 4096;   // direct I/O: buffer, offset and length
constexpr std::size_t kPattern = WriteBuffer::kPattern;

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
    QString path;
    std::uint64_t number = 0;   // as stamped: fragmented files add 2^32
    bool fragment = false;
};

std::vector<Entry> junkFiles(const QString &folder)
{
    std::vector<Entry> out;
    const QByteArray dirPath = nativePath(folder);
    DIR *dir = ::opendir(dirPath.constData());
    if (!dir)
        throw StorageError(QStringLiteral("Cannot list the folder"), folder, errno);
    const int dfd = ::dirfd(dir);
    while (struct dirent *e = ::readdir(dir)) {
        const QString name = QString::fromUtf8(e->d_name);
        if (!matchesJunk(name, kJunkPrefix))
            continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;   // only files the program writes: never through a link
        Entry entry;
        entry.path = folder + u'/' + name;
        entry.fragment = matchesJunk(name, kFragPrefix);
        const QString prefix = entry.fragment ? kFragPrefix : kJunkPrefix;
        const QString digits = name.mid(prefix.size(), name.size() - prefix.size() - kJunkSuffix.size());
        entry.number = digits.toULongLong() + (entry.fragment ? kFragmentStamp : 0);
        out.push_back(entry);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return out;
}

// What one read of up to 64 MiB brought.
struct Read {
    std::size_t n = 0;
    int err = 0;
    double doneMs = 0;
};

Read readChunk(int fd, std::uint8_t *buf, std::uint64_t offset, std::uint64_t length, bool direct)
{
    const std::size_t want = std::size_t(std::min<std::uint64_t>(kReadChunk, length - offset));
    std::size_t got = 0;
    Read r;
    while (got < want) {
        std::size_t ask = want - got;
        if (direct)
            ask = (ask + kAlign - 1) / kAlign * kAlign;
        const ssize_t n = ::pread(fd, buf + got, ask, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.err = errno;
            break;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
        if (direct && std::size_t(n) % kAlign != 0)
            break;   // the end of the file, within a block
    }
    r.n = std::min(got, want);
    r.doneMs = preciseMs();
    return r;
}

bool allZero(const std::uint8_t *p, std::size_t n)
{
    static const std::uint8_t zeros[kSector] = {};
    return std::memcmp(p, zeros, n) == 0;
}

// Checks a file's bytes as they stream past in order, sector by sector.
class Checker {
public:
    Checker(DataKind kind, const Stamp &stamp, std::uint64_t pieceLength, std::uint64_t lastPiece)
        : m_kind(kind), m_stamp(stamp), m_pieceLength(pieceLength), m_lastPiece(lastPiece)
    {
    }

    void check(const std::uint8_t *data, std::size_t n, std::uint64_t offset)
    {
        for (std::size_t at = 0; at < n; at += kSector) {
            const std::size_t len = std::min(kSector, n - at);
            count(sector(data + at, len, offset + at), len);
        }
    }

    std::uint64_t ok = 0, changed = 0, overwritten = 0, corrupt = 0;

private:
    SectorState sector(const std::uint8_t *p, std::size_t len, std::uint64_t offset)
    {
        switch (m_kind) {
        case DataKind::Zero:
            return allZero(p, len) ? SectorState::Ok : SectorState::Corrupt;
        case DataKind::Stamped:
            return checkStampedSector(p, len, m_stamp, offset);
        case DataKind::Random:
            return randomSector(p, len, offset);
        }
        return SectorState::Corrupt;
    }

    // Each RndData piece repeats its own first 8192 bytes.
    SectorState randomSector(const std::uint8_t *p, std::size_t len, std::uint64_t offset)
    {
        bool good = true;
        std::uint64_t x = offset;
        const std::uint64_t end = offset + len;
        while (x < end) {
            std::uint64_t piece = 0, start = 0, stop = end;
            if (m_pieceLength > 0) {
                piece = std::min(x / m_pieceLength, m_lastPiece);
                start = piece * m_pieceLength;
                if (piece < m_lastPiece)
                    stop = std::min(end, start + m_pieceLength);
            }
            if (piece != m_piece) {
                m_piece = piece;
                m_pattern.clear();
            }
            std::uint64_t rel = x - start;
            const std::uint8_t *seg = p + (x - offset);
            std::size_t segLen = std::size_t(stop - x);
            if (rel < kPattern) {
                const std::size_t take = std::min<std::size_t>(segLen, std::size_t(kPattern - rel));
                m_pattern.insert(m_pattern.end(), seg, seg + take);
                seg += take;
                segLen -= take;
                rel += take;
            }
            for (std::size_t q = std::size_t(rel % kPattern); segLen > 0; q = 0) {
                const std::size_t k = std::min(segLen, kPattern - q);
                if (std::memcmp(seg, m_pattern.data() + q, k) != 0)
                    good = false;
                seg += k;
                segLen -= k;
            }
            x = stop;
        }
        return good ? SectorState::Ok : SectorState::Corrupt;
    }

    void count(SectorState s, std::size_t len)
    {
        switch (s) {
        case SectorState::Ok:
            ok += len;
            break;
        case SectorState::Changed:
            changed += len;
            break;
        case SectorState::Overwritten:
            overwritten += len;
            break;
        case SectorState::Corrupt:
            corrupt += len;
            break;
        }
    }

    DataKind m_kind;
    Stamp m_stamp;
    std::uint64_t m_pieceLength;   // 0: the file is one piece
    std::uint64_t m_lastPiece;   // the index of the last piece, which runs to the end
    std::uint64_t m_piece = ~std::uint64_t(0);
    std::vector<std::uint8_t> m_pattern;
};

DataKind kindOf(const std::uint8_t *first, std::size_t n, std::uint64_t number)
{
    std::uint64_t length = 0;
    if (stampedLength(first, std::min(n, kSector), number, &length))
        return DataKind::Stamped;
    return allZero(first, std::min(n, kSector)) ? DataKind::Zero : DataKind::Random;
}

struct Stopped {};

}   // namespace

Verifier::Verifier(JobHost &host, Results *results) : m_host(host), m_results(results) {}

VerifySummary Verifier::run(const VerifyOptions &options)
{
    m_stop = false;
    VerifySummary summary;
    const double jobStart = preciseMs();
    const QString folder = m_host.folder();
    std::vector<Entry> files;
    try {
        files = junkFiles(folder);
    } catch (const StorageError &e) {
        m_host.message(e.message());
        summary.failed = true;
        return summary;
    }
    summary.none = files.empty();
    if (summary.none)
        return summary;

    JobStart start{Job::Verify, files.size(), 0};
    for (const Entry &e : files) {
        struct stat st {};
        if (::stat(nativePath(e.path).constData(), &st) == 0)
            start.bytes += std::uint64_t(st.st_size);
    }
    if (m_results)
        m_results->jobStarted(start);

    JobRecord done;
    done.job = Job::Verify;
    Buffer bufs[2] = {alignedBuffer(), alignedBuffer()};

    for (const Entry &e : files) {
        const double fileStart = preciseMs();
        const int fd = ::open(nativePath(e.path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            m_host.message(StorageError(QStringLiteral("Cannot read"), e.path, errno).message());
            summary.failed = true;
            continue;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::uint64_t length = std::uint64_t(st.st_size);
        // From the drive, not the cache: what is still to be written goes
        // first, then the file's pages are dropped and it is read directly.
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        const int flags = ::fcntl(fd, F_GETFL);
        const bool direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;

        FileRecord rec;
        rec.job = Job::Verify;
        rec.file = e.number & (kFragmentStamp - 1);
        rec.path = e.path;

        std::optional<Checker> checker;
        std::uint64_t expected = length;
        bool readFailed = false;
        std::uint64_t chunk = 0;
        double last = fileStart;
        int slot = 0;
        auto readAt = [&](int which, std::uint64_t offset) {
            return std::async(std::launch::async, readChunk, fd, bufs[which].get(), offset, length, direct);
        };
        std::future<Read> next = readAt(0, 0);
        std::uint64_t offset = 0;
        try {
            while (offset < length) {
                const Read r = next.get();
                const std::uint8_t *data = bufs[slot].get();
                const std::uint64_t here = offset;
                offset += r.n;
                slot ^= 1;
                if (r.err == 0 && r.n > 0 && offset < length)
                    next = readAt(slot, offset);   // the drive reads on while this chunk is checked
                if (r.err != 0 || r.n == 0) {
                    m_host.message(StorageError(QStringLiteral("Cannot read"), e.path, r.err ? r.err : EIO).message());
                    summary.failed = true;
                    readFailed = true;
                    break;
                }
                if (!checker) {
                    const DataKind kind = options.kind ? *options.kind : kindOf(data, r.n, e.number);
                    std::uint64_t stamped = 0;
                    if (options.size)
                        expected = e.fragment ? Maker::fragmentBytes(*options.size, options.pieces)
                                              : settingBytes(*options.size);
                    else if (kind == DataKind::Stamped
                             && stampedLength(data, std::min(r.n, kSector), e.number, &stamped))
                        expected = stamped;
                    std::uint64_t piece = 0, lastPiece = 0;
                    if (e.fragment && options.pieces >= 2) {
                        piece = std::uint64_t(
                            std::floor((options.size ? *options.size : double(expected)) / options.pieces));
                        lastPiece = std::uint64_t(std::floor(options.pieces - 1));
                        if (piece == 0)
                            piece = lastPiece = 0;
                    }
                    checker.emplace(kind, Stamp{e.number, expected}, piece, lastPiece);
                }
                checker->check(data, r.n, here);
                ++chunk;
                if (m_results)
                    m_results->chunkDone(ChunkRecord{Job::Verify, rec.file, chunk, here, r.n, r.doneMs - last});
                last = r.doneMs;
                m_host.processEvents();
                if (m_stop || m_host.closing())
                    throw Stopped{};
            }
        } catch (const Stopped &) {
            summary.stopped = true;
            break;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);

        rec.bytes = offset;
        rec.ms = preciseMs() - fileStart;
        if (checker) {
            rec.okBytes = checker->ok;
            rec.badBytes = checker->changed + checker->overwritten + checker->corrupt;
        }
        const std::uint64_t unread = expected > offset ? expected - offset : 0;
        rec.badBytes += unread;
        if (checker && checker->overwritten)
            rec.verdict = Verdict::Overwritten;
        else if (readFailed || (checker && checker->corrupt))
            rec.verdict = Verdict::Corrupt;
        else if (checker && checker->changed)
            rec.verdict = Verdict::Changed;
        else if (length < expected)
            rec.verdict = Verdict::Short;
        else if (length > expected) {
            rec.verdict = Verdict::Changed;   // grown past what was written
            rec.badBytes += length - expected;
            rec.okBytes -= std::min(rec.okBytes, length - expected);
        }
        summary.files += 1;
        if (rec.verdict != Verdict::Ok)
            summary.badFiles += 1;
        done.files += 1;
        done.bytes += rec.bytes;
        if (m_results)
            m_results->fileDone(rec);
    }

    done.ms = preciseMs() - jobStart;
    done.failed = summary.failed;
    done.stopped = summary.stopped;
    try {
        done.freeBytes = getFreeSpace(folder);
    } catch (const StorageError &) {
    }
    if (m_results)
        m_results->jobDone(done);
    return summary;
}

}   // namespace zfm
