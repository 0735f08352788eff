// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/maker.h"

#include "jobs/junkfiles.h"
#include "jobs/results.h"
#include "storage/clock.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <cerrno>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

namespace zfm {

namespace {

// The window was closed at an event point: the job writes nothing more.
struct JobAborted {};

// Why a job cannot go on: a setting refused before anything is written, or
// old files that could not be deleted. Shown as it stands.
struct JobError {
    QString message;
    bool refused = true;   // a setting, not a failure of the drive
};

}   // namespace

class Maker::Events final : public ChunkEvents {
public:
    Events(Maker &m, Job job) : m_maker(m), m_job(job) {}
    // The file the chunks that follow belong to.
    void setFile(std::uint64_t number) { m_file = number; }
    void chunkWritten(long long i) override
    {
        m_maker.flipShape();
        m_maker.m_host.setFsizeCaption(plain(64.0 * double(i)));
        m_maker.eventPoint();
    }
    bool stopRequested() const override { return m_maker.m_stop; }
    void chunkOnDrive(std::uint64_t chunk, std::uint64_t offset, std::uint64_t bytes, double ms) override
    {
        if (m_maker.m_results)
            m_maker.m_results->chunkDone(ChunkRecord{m_job, m_file, chunk, offset, bytes, ms});
    }

private:
    Maker &m_maker;
    Job m_job;
    std::uint64_t m_file = 0;
};

Maker::Maker(JobHost &host, Results *results, MakerSeams seams)
    : m_freeSpace(std::move(seams.freeSpace)), m_clock(std::move(seams.clock)), m_host(host), m_results(results)
{
}

void Maker::started(const JobStart &start)
{
    if (m_results)
        m_results->jobStarted(start);
}

void Maker::fileDone(const FileRecord &r)
{
    m_files += 1;
    m_bytes += r.bytes;
    if (m_results)
        m_results->fileDone(r);
    const QString line = listLine(r);
    if (!line.isEmpty())
        m_host.addLine(line);
}

FileRecord Maker::written(Job job, std::uint64_t number, const QString &path, double startMs) const
{
    FileRecord r;
    r.job = job;
    r.file = number;
    r.path = path;
    r.bytes = m_writer.fileBytes();
    r.ms = preciseMs() - startMs;
    return r;
}

std::optional<Stamp> Maker::stampFor(std::uint64_t file, std::uint64_t length) const
{
    if (!m_host.stampedData())
        return std::nullopt;
    return Stamp{m_run, file, length, m_runFiles};
}

void Maker::eventPoint()
{
    m_host.processEvents();
    if (m_host.closing())
        throw JobAborted{};
}

void Maker::flipShape()
{
    m_host.setShapeColour(flipBlue(m_host.shapeColour()));
}

void Maker::make()
{
    if (m_running)
        return;   // the job in progress has the buffer and the file slot
    m_running = true;
    struct Running {
        bool &flag;
        ~Running() { flag = false; }
    } running{m_running};

    m_stop = false;
    m_run = newRunId();
    m_runFiles = 0;
    m_start = m_clock();
    const double start = preciseMs();
    m_job = Job::Make;
    m_files = m_bytes = m_skipped = 0;
    m_failed = m_refused = false;
    // The folder is held, and locked, from its first use to the job's end.
    struct Held {
        std::optional<Folder> &folder;
        ~Held() { folder.reset(); }
    } held{m_folder};
    m_host.clearList();
    m_host.setShapeVisible(true);
    try {
        frame();
    } catch (const JobAborted &) {
        return;   // the window is going away: write nothing more, show nothing more
    } catch (const StorageError &e) {
        fail(e.message(), false);
    } catch (const JobError &e) {
        fail(e.message, e.refused);
    } catch (const std::bad_alloc &) {
        fail(QStringLiteral("Not enough memory to go on with the job (the write buffer alone takes 64 MiB)."), false);
    }
    m_writer.setStamp(std::nullopt);
    m_buf.resetZero(2);
    m_host.setShapeVisible(false);
    m_host.setFsizeVisible(false);

    JobRecord done;
    done.job = m_job;
    done.files = m_files;
    done.bytes = m_bytes;
    done.clockMs = elapsedMs(m_start, m_clock());
    done.ms = preciseMs() - start;
    done.failed = m_failed;
    done.refused = m_refused;
    done.stopped = m_stop;
    done.skippedPieces = m_skipped;
    done.sizeSetting = m_sizeSetting;
    done.countSetting = m_countSetting;
    m_folder.reset();
    try {
        done.freeBytes = freeAt(m_host.folder());
    } catch (const StorageError &) {
    }
    const QString summary = listLine(done);
    if (!summary.isEmpty())
        m_host.addLine(summary);
    if (m_results)
        m_results->jobDone(done);
    m_host.setTimeCaption(timeCaption(done));
    m_host.setFreeCaption(freeCaption(done));
}

void Maker::fail(const QString &text, bool refused)
{
    m_failed = true;
    m_refused = refused;
    if (refused)
        m_host.refuse(text);
    else
        m_host.message(text);
}

void Maker::frame()
{
    eventPoint();
    if (m_host.fragment()) {
        m_job = Job::Fragment;
        fragmentBranch();
        return;
    }
    m_host.setFsizeCaption(QStringLiteral("0"));
    m_host.setFsizeVisible(true);
    eventPoint();
    if (m_host.fillDisk()) {
        m_job = Job::Fill;
        prcFill();
    } else {
        prcMake();
    }
}

Folder &Maker::folderNow()
{
    const QString text = m_host.folder();
    if (m_folder && m_folder->path() == text) {
        m_folder->checkStillAt();
        return *m_folder;
    }
    Folder next(text);
    next.lock();
    m_folder = std::move(next);
    return *m_folder;
}

std::uint64_t Maker::freeOf(const Folder &folder) const
{
    return m_freeSpace ? m_freeSpace(folder.path()) : folder.freeBytes();
}

std::uint64_t Maker::freeOf(const Folder &folder, const Place &piece) const
{
    return m_freeSpace ? m_freeSpace(piece.path) : folder.freeBytes();
}

std::uint64_t Maker::freeAt(const QString &path) const
{
    return m_freeSpace ? m_freeSpace(path) : getFreeSpace(path);
}

QString Maker::freeCaptionNow() const
{
    try {
        return freeCaption(bytesToMB(double(freeAt(m_host.folder()))));
    } catch (const StorageError &) {
        return QStringLiteral(" unknown");
    }
}

// A setting as a message quotes it: a pasted 400-digit number is cut short.
static QString quoted(const QString &text)
{
    constexpr qsizetype kLongest = 40;
    return u'"' + (text.size() > kLongest ? text.left(kLongest) + u'\u2026' : text) + u'"';
}

static void checkSize(double size, const QString &text)
{
    if (size < 0)
        throw JobError{
            QStringLiteral("The file size %1 cannot be written: it must be 0 bytes or more.").arg(quoted(text))};
    if (!std::isfinite(size) || size >= 18446744073709551616.0)
        throw JobError{QStringLiteral("The file size %1 is too large: no drive holds a file of that many bytes.")
                           .arg(quoted(text))};
}

static void checkCount(double count, const QString &text)
{
    if (!std::isfinite(count) || roundHalfEven(count) > Maker::kMaxCount)
        throw JobError{QStringLiteral("The file count %1 is too large: at most %2 files can be numbered.")
                           .arg(quoted(text), plain(Maker::kMaxCount))};
}

void Maker::prcMake()
{
    const QString sizeText = m_host.sizeText(), countText = m_host.countText();
    const double size = toNumber(sizeText);
    const double count = toNumber(countText);
    checkSize(size, sizeText);
    checkCount(count, countText);

    const std::uint64_t free = freeOf(folderNow());
    if (double(free) < size * count) {
        m_failed = m_refused = true;
        m_host.sizeOver(size * count, free);
        return;
    }
    // The settings as whole numbers, once: files to make and the bytes of each.
    const double rounded = roundHalfEven(count);
    const std::uint64_t n = rounded > 0 ? std::uint64_t(rounded) : 0;
    const std::uint64_t fileBytes = settingBytes(size);
    m_runFiles = n;
    started({Job::Make, n, n * fileBytes});
    Events events(*this, Job::Make);
    try {
        for (std::uint64_t i = 1; i <= n; ++i) {
            flipShape();
            m_host.setCountText(plain(double(i)) + u'/' + plain(count));
            eventPoint();
            const bool stamped = m_host.stampedData();
            if (m_host.rndData() && !stamped)
                m_buf.makeRndData(m_rng, WriteBuffer::bytesUsedBy(fileBytes));
            m_writer.setStamp(stampFor(i, fileBytes));
            const std::int32_t t = m_clock();
            const double t0 = preciseMs();
            const Place name = folderNow().place(junkLeaf(double(i)));
            events.setFile(i);
            m_writer.makeFile(fileBytes, name, events);
            FileRecord r = written(Job::Make, i, name.path, t0);
            r.lineMs = double(elapsedMs(t, m_clock())) + 1.0;
            r.sizeSetting = size;
            fileDone(r);
            if (m_stop)
                break;
        }
    } catch (const JobAborted &) {
        throw;
    } catch (...) {
        m_host.setCountText(plain(count));   // the user's setting comes back
        throw;
    }
    m_host.setCountText(plain(count));
}

FillPlan Maker::showFillPlan()
{
    return showPlan(freeAt(m_host.folder()));
}

FillPlan Maker::showPlan(std::uint64_t free)
{
    FillPlan plan;
    plan.count = free / kFillFileBytes;
    plan.rest = free % kFillFileBytes;
    m_host.setFillPlan(plain(double(plan.count)), plain(double(plan.rest)));
    return plan;
}

void Maker::refreshFillPlan()
{
    try {
        showFillPlan();
    } catch (const StorageError &) {
        m_host.setFillPlan(QStringLiteral("?"), QStringLiteral("?"));
    }
}

void Maker::prcFill()
{
    const FillPlan plan = showPlan(freeOf(folderNow()));
    m_host.setCompCaption(QStringLiteral("Start DiskFill"));
    m_runFiles = plan.count + (plan.rest > 0 ? 1 : 0);
    started({Job::Fill, plan.count + (plan.rest > 0 ? 1 : 0), plan.count * kFillFileBytes + plan.rest});
    Events events(*this, Job::Fill);
    std::uint64_t i = 1;
    std::uint64_t last = 0;
    // The record of file i: after it is written, or when a full drive cut it short.
    double t0 = 0;
    QString name;
    auto record = [&] { fileDone(written(Job::Fill, i, name, t0)); };
    auto fillFile = [&](std::uint64_t bytes) {
        name.clear();
        const Place place = folderNow().place(junkLeaf(double(i)));
        name = place.path;
        events.setFile(i);
        m_writer.setStamp(stampFor(i, bytes));
        t0 = preciseMs();
        m_writer.makeFile(bytes, place, events);
        record();
    };
    try {
        for (i = 1; i <= plan.count; ++i) {
            const bool stamped = m_host.stampedData();
            if (m_host.rndData() && !stamped)
                m_buf.makeRndData(m_rng);
            fillFile(kFillFileBytes);
            m_host.setCompCaption(plain(double(i)) + QStringLiteral("Files complete"));
            if (m_stop)
                break;
        }
        const bool stopped = i <= plan.count;
        // The remainder file takes the next number, or after a Stop the
        // number of the file during which Stop was seen.
        const bool rest = plan.rest > 0;
        if (rest)
            fillFile(plan.rest);
        last = (rest || stopped) ? i : i - 1;
    } catch (const StorageError &e) {
        // A full drive is where Fill Disk is meant to end: the file cut short
        // stays, and the job is finished.
        if (!e.diskFull())
            throw;
        // A file that a full drive kept from being created is not there to count.
        const bool created = !name.isEmpty() && m_writer.fileCreated();
        if (created)
            record();
        last = created ? i : i - 1;
    }
    m_host.setCompCaption(plain(double(last)) + QStringLiteral("Files complete"));
}

QString Maker::splitCountRefusal(const QString &text)
{
    return QStringLiteral("The split count %1 cannot be used: each file needs 1 piece or more.").arg(quoted(text));
}

QString Maker::emptyPieceRefusal(const QString &text, double fSize)
{
    return QStringLiteral("The split count %1 cannot be used: files of %2 bytes cut into that many pieces "
                          "give pieces of 0 bytes; use a split count of at most %3.")
        .arg(quoted(text), plain(std::floor(fSize)), plain(std::max(1.0, std::floor(fSize))));
}

void Maker::fragmentBranch()
{
    const QString sizeText = m_host.sizeText(), countText = m_host.countText();
    const double fSize = toNumber(sizeText);
    const double fCount = toNumber(countText);
    const QString strPath = m_host.folder();
    const QString splitText = m_host.splitText();
    const double dCount = toNumber(splitText);
    checkSize(fSize, sizeText);
    checkCount(fCount, countText);
    if (!std::isfinite(dCount) || dCount < 1)
        throw JobError{splitCountRefusal(splitText)};
    if (dCount >= 2 && std::floor(fSize / dCount) < 1)
        throw JobError{emptyPieceRefusal(splitText, fSize)};
    if (fCount < 0)
        throw JobError{QStringLiteral("The file count %1 cannot be used: fragmented files need a count of 0 or more.")
                           .arg(quoted(countText))};

    // The summary line follows from the job's record, at its end.
    m_sizeSetting = fSize;
    m_countSetting = fCount;
    MakeFlg(strPath, fSize, fCount, dCount);
}

namespace {

// The fragmented job's settings as whole numbers: the passes that write a
// piece into every file, the bytes of such a piece, and of the last one.
struct Pieces {
    std::uint64_t passes = 0;
    std::uint64_t piece = 0, last = 0;
    double pieceSetting = 0;   // the piece as the settings give it, for the caption
};

Pieces piecesFor(double fSize, double dCount)
{
    Pieces p;
    p.pieceSetting = std::floor(fSize / dCount);
    const double passes = std::floor(dCount - 1);
    p.passes = passes >= 18446744073709551616.0 ? UINT64_MAX : std::uint64_t(passes);
    p.piece = settingBytes(p.pieceSetting);
    p.last = settingBytes(fSize - (dCount - 1) * p.pieceSetting);
    return p;
}

}   // namespace

std::uint64_t Maker::fragmentBytes(double fSize, double dCount)
{
    const Pieces p = piecesFor(fSize, dCount);
    return p.passes * p.piece + p.last;
}

void Maker::MakeFlg(const QString &strPath, double fSize, double fCount, double dCount)
{
    m_folder.emplace(strPath);
    m_folder->lock();
    const Folder &folder = *m_folder;
    const DeleteResult old = deleteJunk(folder, kFragPrefix, m_writer.openFile());
    if (old.failed)
        throw JobError{old.firstError, false};
    if (old.foreign)
        throw JobError{old.firstForeign, false};

    // The folder was read once, before the first piece: names are built from
    // it, so a new folder chosen meanwhile does not move the running job. They
    // are kept in a table, up to a size where building them as they are needed
    // costs less than holding them.
    const std::uint64_t n = fCount >= 1 ? std::uint64_t(std::floor(fCount)) : 0;
    std::vector<Place> table;
    if (n <= 65536) {
        table.reserve(std::size_t(n));
        for (std::uint64_t k = 1; k <= n; ++k)
            table.push_back(folder.place(fragLeaf(double(k))));
    }
    auto name = [&](std::uint64_t k) { return table.empty() ? folder.place(fragLeaf(double(k))) : table[k - 1]; };

    const Pieces pieces = piecesFor(fSize, dCount);
    const std::uint64_t fileBytes = pieces.passes * pieces.piece + pieces.last;
    m_runFiles = n;
    started({Job::Fragment, n, n * fileBytes});

    // Each file as its first piece created it: every later piece is written
    // only into that same file; with what it holds and the time spent on it.
    // Grown only as files are created, so it holds 40 bytes for each file
    // this job put on the drive.
    struct Made {
        std::optional<FileId> id;
        std::uint64_t bytes = 0;
        double ms = 0;
    };
    std::vector<Made> made;
    Events events(*this, Job::Fragment);
    auto write = [&](std::uint64_t k, std::uint64_t bytes) {
        const std::size_t i = std::size_t(k - 1);
        Made m = i < made.size() ? made[i] : Made{};
        const bool stamped = m_host.stampedData();
        m_writer.setStamp(stampFor(k + kFragmentStamp, fileBytes));
        const double t0 = preciseMs();
        const Place place = name(k);
        const std::uint64_t wrote = m_writer.fWrite(
            place, bytes, m_host.rndData() && !stamped, m_rng, [&] { return freeOf(folder, place); }, events, m.id);
        if (bytes > 0 && wrote == 0)
            ++m_skipped;   // no room for it: the file ends without it
        m.bytes += wrote;
        m.ms += preciseMs() - t0;
        if (m.id && i >= made.size())
            made.resize(i + 1);
        if (m.id)
            made[i] = m;
    };

    if (n >= 1) {
        for (std::uint64_t p = 1; p <= pieces.passes; ++p) {
            // What each file holds after this pass.
            const QString held = plain(std::floor(pieces.pieceSetting * double(p) / kMiB));
            for (std::uint64_t k = 1; k <= n; ++k) {
                write(k, pieces.piece);
                flipShape();
                m_host.setFsizeCaption(held);
                eventPoint();
            }
            if (m_stop)
                break;
            folder.checkStillAt();
        }
    }
    for (std::uint64_t k = 1; k <= n; ++k)
        write(k, pieces.last);
    // On the drive before the job's clock is read: the rate is the drive's,
    // and bytes it lost are reported rather than shown as a rate.
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (!made[i].id)
            continue;
        const double t0 = preciseMs();
        m_writer.flushPieces(name(i + 1), *made[i].id);
        FileRecord r;
        r.job = Job::Fragment;
        r.file = i + 1;
        r.path = name(i + 1).path;
        r.bytes = made[i].bytes;
        r.ms = made[i].ms + preciseMs() - t0;
        fileDone(r);
    }
}

DeleteResult Maker::delFiles()
{
    DeleteResult r;
    try {
        const QString text = m_host.folder();
        // While a job runs in this folder it holds the lock: Del Files works
        // in the folder the job holds. Otherwise the folder is opened and
        // locked for the deletion, so it never sweeps under another job.
        std::optional<Folder> own;
        const Folder *folder = nullptr;
        if (m_running && m_folder && m_folder->path() == text && m_folder->stillAt(text)) {
            folder = &*m_folder;
        } else {
            try {
                own.emplace(text);
            } catch (const StorageError &e) {
                if (e.error() == ENOENT || e.error() == ENOTDIR)
                    return r;   // a folder that is not there holds nothing to delete
                throw;
            }
            own->lock();
            folder = &*own;
        }
        r = deleteJunk(*folder, kJunkPrefix, m_writer.openFile());
        if (m_results && !m_running) {
            JobRecord done;
            done.job = Job::Delete;
            done.files = std::uint64_t(r.deleted);
            done.failed = r.failed > 0;
            m_results->jobDone(done);
        }
        const QString report = deleteReport(r, text);
        if (!report.isEmpty())
            m_host.message(report);
    } catch (const StorageError &e) {
        ++r.failed;
        r.firstError = e.message();
        m_host.message(e.message());
    }
    return r;
}

void Maker::rndChanged(bool on)
{
    if (!on)
        m_buf.resetZeroWhenIdle(1);
}

}   // namespace zfm
