// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/maker.h"

#include "jobs/junkfiles.h"
#include "jobs/results.h"
#include "jobs/runrecord.h"
#include "storage/clock.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zfm {

namespace {

// The window was closed at an event point: the job writes nothing more.
struct JobAborted {};

// A setting refused before anything is written.
struct Refused {
    Refusal refusal;
};

// Old files that could not be deleted: shown as it stands.
struct JobError {
    QString message;
    int error = 0;   // the system's errno behind it
};

}   // namespace

class Maker::Events final : public ChunkEvents {
public:
    Events(Maker &m, Job job) : m_maker(m), m_job(job) {}
    // The file the chunks that follow belong to.
    void setFile(std::uint64_t number) { m_file = number; }
    void chunkWritten(long long i) override
    {
        m_maker.m_view.post(ev::Flipped{});
        m_maker.m_view.post(ev::ChunkWritten{static_cast<std::uint64_t>(i)});
        m_maker.eventPoint();
    }
    bool stopRequested() const override { return m_maker.m_stop.requested(); }
    bool endRequested() const override { return m_maker.m_view.ending(); }
    void chunkOnDrive(std::uint64_t chunk, std::uint64_t offset, std::uint64_t bytes, double ms) override
    {
        m_maker.m_records.chunkDone(
            ChunkRecord{m_job, m_file, chunk, offset, bytes, ms, {}, m_maker.m_temperature.now()});
    }

private:
    Maker &m_maker;
    Job m_job;
    std::uint64_t m_file = 0;
};

Maker::Maker(const JobSettings &settings, JobView &view, Results *results, MakerSeams seams)
    : m_freeSpace(std::move(seams.freeSpace)), m_clock(std::move(seams.clock)), m_program(std::move(seams.program)),
      m_settings(settings), m_view(view), m_toView(view), m_records(m_toView, results)
{
}

void Maker::fileDone(const FileRecord &r)
{
    if (r.io)
        ++(*r.io == WriteIo::Direct ? m_directFiles : m_bufferedFiles);
    m_files += 1;
    m_bytes += r.bytes;
    m_lastBytes = r.bytes;
    m_records.fileDone(r);
}

FileRecord Maker::written(Job job, std::uint64_t number, const QString &path, double startMs) const
{
    FileRecord r;
    r.job = job;
    r.file = number;
    r.path = path;
    r.bytes = m_writer.fileBytes();
    r.ms = preciseMs() - startMs;
    r.io = m_writer.lastFileDirect() ? WriteIo::Direct : WriteIo::Buffered;
    return r;
}

std::optional<Stamp> Maker::stampFor(std::uint64_t file, std::uint64_t length) const
{
    if (m_settings.data() != DataKind::Stamped)
        return std::nullopt;
    return Stamp{m_run, file, length, m_runFiles, m_job == Job::Fill ? kStampFill : 0};
}

void Maker::stampNext(std::uint64_t number, std::uint64_t length)
{
    const std::optional<Stamp> stamp = stampFor(number, length);
    if (stamp && (number == 1 || number == kFragmentStamp + 1))
        m_writer.setStamp(*stamp, RunHead{RunHead::Running, 0, 0, m_host});
    else
        m_writer.setStamp(stamp);
    if (stamp)
        m_stamped = true;
}

void Maker::firstFileMade(const Place &place, std::optional<FileId> id, std::uint64_t length)
{
    const std::optional<Stamp> stamp = stampFor(m_job == Job::Fragment ? kFragmentStamp + 1 : 1, length);
    if (stamp && id && m_folder)
        m_headFile = HeadFile{place, *id, m_folder->id(), *stamp};
}

void Maker::recordEnd(std::uint64_t end)
{
    if (!m_stamped)
        return;
    m_written = RunWritten{m_run,
                           m_job == Job::Fragment,
                           m_files,
                           m_fileBytes,
                           m_lastBytes,
                           end,
                           m_job == Job::Fill,
                           m_job == Job::Fill ? m_reservedForRoot : 0};
    // The head goes into the run's first file only where it still is: in
    // the folder the job holds, under its name, the file the job made.
    if (!m_headFile || !m_folder || m_folder->id() != m_headFile->folder)
        return;
    try {
        Writer::rewriteHead(m_headFile->place, m_headFile->id, m_headFile->stamp,
                            RunHead{end, m_files, m_lastBytes, m_host});
    } catch (const StorageError &e) {
        if (e.error() == ENOENT || end == RunHead::Failed)
            return;   // deleted meanwhile: a read-back finds it missing; or the failure already says why
        m_view.post(
            ev::Warning{QStringLiteral("Cannot record where the run ended in its first file: %1").arg(e.message())});
    }
}

RunRecord Maker::runStarted() const
{
    const Job job = m_settings.job();
    const JobTuning tuning = m_settings.tuning();
    RunRecord run = newRunRecord(m_program, job, m_settings.folder(),
                                 tuning.fillClearsOldFiles && tuning.fillTakesWhatCallerCanWrite);
    const JobSizes set = m_settings.sizes();
    if (job != Job::Fill) {
        run.size = settingBytes(set.size);
        run.count = set.count;
    }
    if (job == Job::Fragment)
        run.pieces = set.pieces;
    run.data = dataName(m_settings.data());
    return run;
}

bool Maker::randomData() const
{
    return m_settings.data() == DataKind::Random;
}

void Maker::eventPoint()
{
    if (!m_view.eventPoint())
        throw JobAborted{};
}

void Maker::make(const StopToken &stop)
{
    if (m_running)
        return;   // the job in progress has the buffer and the file slot
    m_running = true;
    struct Running {
        std::atomic<bool> &flag;
        ~Running() { flag = false; }
    } running{m_running};

    m_stop = stop;
    m_run = newRunId();
    m_runFiles = 0;
    m_headFile.reset();
    m_written.reset();
    m_stamped = m_full = false;
    m_lastBytes = m_fileBytes = 0;
    if (m_host.isEmpty())
        m_host = QSysInfo::machineHostName().toUtf8();
    m_start = m_clock();
    const double start = preciseMs();
    m_job = Job::Make;
    m_files = m_bytes = m_skipped = 0;
    m_directFiles = m_bufferedFiles = 0;
    m_failed = m_refused = false;
    m_sizes = {};
    m_tuning = m_settings.tuning();
    m_writer.setPacing(m_tuning.pacing);
    m_writer.setDirectWrites(m_tuning.directWrites, m_tuning.writesInFlight);
    // The folder is held, and locked, from its first use to the job's end.
    struct Held {
        std::optional<Folder> &folder;
        ~Held() { folder.reset(); }
    } held{m_folder};
    m_view.post(ev::Begun{});
    // The drive's temperature, where it tells one, from the facts the run
    // record reads of it (the front end that makes its own reads them here).
    if (!m_program.isEmpty()) {
        const RunRecord run = runStarted();
        m_temperature = DriveTemperature(run.drive.temperatureInput);
        m_view.post(ev::RunStarted{run});
    } else {
        m_temperature = DriveTemperature(driveInfo(m_settings.folder()).temperatureInput);
    }
    try {
        frame();
        recordEnd(m_stop.requested() ? RunHead::Stopped : m_full ? RunHead::Full : RunHead::Done);
    } catch (const JobAborted &) {
        // The window is going away: no more data, nothing more shown; only
        // the run's head says that it was stopped, so that a read-back knows.
        recordEnd(RunHead::Stopped);
        return;
    } catch (const StorageError &e) {
        recordEnd(RunHead::Failed);
        fail(e.message(), e.error());
    } catch (const JobError &e) {
        recordEnd(RunHead::Failed);
        fail(e.message, e.error);
    } catch (const Refused &r) {
        m_failed = m_refused = true;
        m_view.post(ev::Refused{r.refusal});
    } catch (const std::bad_alloc &) {
        fail(QStringLiteral("Not enough memory to go on with the job (the write buffer alone takes 64 MiB)."));
    }
    m_writer.setStamp(std::nullopt);
    m_buf.resetZero(2);

    JobRecord done;
    done.job = m_job;
    done.files = m_files;
    done.bytes = m_bytes;
    done.clockMs = elapsedMs(m_start, m_clock());
    done.ms = preciseMs() - start;
    done.failed = m_failed;
    done.refused = m_refused;
    done.stopped = m_stop.requested();
    done.skippedPieces = m_skipped;
    done.directFiles = m_directFiles;
    done.bufferedFiles = m_bufferedFiles;
    done.sizeSetting = m_sizes.size;
    done.countSetting = m_sizes.count;
    m_folder.reset();
    try {
        done.freeBytes = freeAt(m_settings.folder());
    } catch (const StorageError &) {
    }
    m_records.jobDone(done);
    m_view.post(ev::Ended{done});
}

void Maker::fail(const QString &text, int error)
{
    m_failed = true;
    m_view.post(ev::Failure{text, error});
}

void Maker::frame()
{
    eventPoint();
    const Job job = m_settings.job();
    if (job == Job::Fragment) {
        m_job = Job::Fragment;
        fragmentedFiles(m_settings.sizes());
        return;
    }
    m_view.post(ev::FileProgress{true});
    eventPoint();
    if (job == Job::Fill) {
        m_job = Job::Fill;
        fillDisk();
    } else {
        numberedFiles(m_settings.sizes());
    }
}

Folder &Maker::folderNow()
{
    const QString path = m_settings.folder();
    if (m_folder && m_folder->path() == path) {
        m_folder->checkStillAt();
        return *m_folder;
    }
    Folder next(path);
    next.lock();
    m_folder = std::move(next);
    return *m_folder;
}

std::uint64_t Maker::freeOf(const Folder &folder) const
{
    return m_freeSpace ? m_freeSpace(folder.path()) : folder.freeBytes();
}

std::uint64_t Maker::fillRoomOf(const Folder &folder) const
{
    if (m_freeSpace || !m_tuning.fillTakesWhatCallerCanWrite)
        return freeOf(folder);
    return folder.space().writable();
}

std::uint64_t Maker::freeOf(const Folder &folder, const Place &piece) const
{
    return m_freeSpace ? m_freeSpace(piece.path) : folder.freeBytes();
}

std::uint64_t Maker::freeAt(const QString &path) const
{
    return m_freeSpace ? m_freeSpace(path) : getFreeSpace(path);
}

std::optional<std::uint64_t> Maker::freeNow(const QString &folder) const
{
    try {
        return freeAt(folder);
    } catch (const StorageError &) {
        return std::nullopt;
    }
}

static void checkSize(double size)
{
    if (size < 0)
        throw Refused{{Refusal::SizeNegative}};
    if (!std::isfinite(size) || size >= 18446744073709551616.0)
        throw Refused{{Refusal::SizeTooLarge}};
}

static void checkCount(double count)
{
    if (!std::isfinite(count) || roundHalfEven(count) > kMaxCount)
        throw Refused{{Refusal::CountTooLarge}};
}

void Maker::numberedFiles(const JobSizes &sizes)
{
    const double size = sizes.size, count = sizes.count;
    checkSize(size);
    checkCount(count);

    Folder &folder = folderNow();
    std::uint64_t free = freeOf(folder);
    if (m_tuning.replacedCountsAsFree && static_cast<double>(free) < size * count)
        free += replacedBytes(folder, static_cast<std::uint64_t>(std::max(0.0, roundHalfEven(count))));
    if (static_cast<double>(free) < size * count) {
        m_failed = m_refused = true;
        m_view.post(ev::SizeOver{size * count, free});
        return;
    }
    // The settings as whole numbers, once: files to make and the bytes of each.
    const double rounded = roundHalfEven(count);
    const std::uint64_t n = rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
    const std::uint64_t fileBytes = settingBytes(size);
    m_runFiles = n;
    m_fileBytes = fileBytes;
    m_records.jobStarted({Job::Make, n, n * fileBytes});
    Events events(*this, Job::Make);
    std::uint64_t writing = 0;   // the file being written
    Place name;
    try {
        for (std::uint64_t i = 1; i <= n; ++i) {
            m_view.post(ev::Flipped{});
            m_view.post(ev::NumberedFile{i, count});
            eventPoint();
            if (randomData())
                m_buf.makeRndData(m_rng, WriteBuffer::bytesUsedBy(fileBytes));
            stampNext(i, fileBytes);
            const std::int32_t t = m_clock();
            const double t0 = preciseMs();
            name = folderNow().place(junkLeaf(static_cast<double>(i)));
            events.setFile(i);
            writing = i;
            m_writer.makeFile(fileBytes, name, events);
            writing = 0;
            if (i == 1)
                firstFileMade(name, m_writer.lastCreated(), fileBytes);
            FileRecord r = written(Job::Make, i, name.path, t0);
            r.lineMs = static_cast<double>(elapsedMs(t, m_clock())) + 1.0;
            r.sizeSetting = size;
            fileDone(r);
            if (m_stop.requested())
                break;
        }
    } catch (const JobAborted &) {
        // End within a file: it keeps what it holds, and the run's head,
        // in its first file, says where the run ended.
        cutShort(writing, name, fileBytes);
        throw;
    } catch (const StorageError &) {
        cutShort(writing, name, fileBytes);
        m_view.post(ev::NumberedDone{count});   // the user's setting comes back
        throw;
    } catch (...) {
        m_view.post(ev::NumberedDone{count});
        throw;
    }
    m_view.post(ev::NumberedDone{count});
}

void Maker::cutShort(std::uint64_t number, const Place &place, std::uint64_t planned)
{
    // A file that a failed write cut short keeps what reached the drive: the
    // job's bytes count it, and the run's head says where it ended.
    if (number == 0 || !m_writer.fileCreated())
        return;
    if (number == 1)
        firstFileMade(place, m_writer.lastCreated(), planned);
    // What it holds: through the cache, its length, as long as the name
    // still leads to the file the job made.
    std::uint64_t holds = m_writer.fileBytes();
    struct stat st {};
    if (place.dir >= 0 && ::fstatat(place.dir, place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && m_writer.lastCreated() == FileId{st.st_dev, st.st_ino})
        holds = std::max(holds, static_cast<std::uint64_t>(st.st_size));
    m_files = number;
    m_bytes += holds;
    m_lastBytes = holds;
}

// The space the junk files 1 to `files` take, which the job's replace step
// frees: only regular files of this program's user.
std::uint64_t Maker::replacedBytes(const Folder &folder, std::uint64_t files)
{
    std::uint64_t bytes = 0;
    for (const QByteArray &name : listJunk(folder, kJunkPrefix)) {
        const std::optional<std::uint64_t> number = junkNumber(name);
        struct stat st {};
        if (isFragmentName(name) || !number || *number > files
            || ::fstatat(folder.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

FillPlan Maker::planFor(std::uint64_t free)
{
    FillPlan plan;
    plan.count = free / kFillFileBytes;
    plan.rest = free % kFillFileBytes;
    m_view.post(ev::FillPlanned{plan});
    return plan;
}

void Maker::refreshFillPlan(const QString &folder)
{
    try {
        planFor(freeAt(folder));
    } catch (const StorageError &) {
        m_view.post(ev::FillPlanned{std::nullopt});
    }
}

void Maker::fillDisk()
{
    if (m_tuning.leave > 0) {
        // What the fill may take: the free space, and what the older junk
        // files it removes first hold. Leaving all of it free fills nothing.
        Folder &folder = folderNow();
        const std::uint64_t room = fillRoomOf(folder) + (m_tuning.fillClearsOldFiles ? ownJunk(folder).bytes : 0);
        if (room <= m_tuning.leave)
            throw Refused{{Refusal::LeaveAboveFree, static_cast<double>(m_tuning.leave), static_cast<double>(room)}};
    }
    if (m_tuning.fillClearsOldFiles) {
        // The folder's older junk files go first, so that the drive really
        // fills and a read-back finds only this run's.
        const DeleteResult old = deleteJunk(folderNow(), kJunkPrefix, m_writer.openFile());
        if (old.failed)
            throw JobError{old.firstError, old.firstErrno};
        if (old.foreign)
            m_view.post(ev::Warning{deleteReport(old, m_folder->path())});
    }
    const std::uint64_t free = fillRoomOf(folderNow());
    m_reservedForRoot = 0;
    if (!m_freeSpace && m_tuning.fillTakesWhatCallerCanWrite)
        m_reservedForRoot = folderNow().space().reservedForRoot;
    const FillPlan plan = planFor(free > m_tuning.leave ? free - m_tuning.leave : 0);
    m_view.post(ev::FillStarted{});
    m_runFiles = plan.count + (plan.rest > 0 ? 1 : 0);
    m_fileBytes = plan.count > 0 ? kFillFileBytes : plan.rest;
    m_records.jobStarted({Job::Fill, m_runFiles, plan.count * kFillFileBytes + plan.rest});
    Events events(*this, Job::Fill);
    std::uint64_t i = 1;
    std::uint64_t last = 0;
    // The record of file i: after it is written, or when a full drive cut it short.
    double t0 = 0;
    QString name;
    Place place;
    std::uint64_t planned = 0;
    auto record = [&] {
        if (i == 1)
            firstFileMade(place, m_writer.lastCreated(), planned);
        fileDone(written(Job::Fill, i, name, t0));
    };
    auto fillFile = [&](std::uint64_t bytes) {
        name.clear();
        place = folderNow().place(junkLeaf(static_cast<double>(i)));
        name = place.path;
        planned = bytes;
        events.setFile(i);
        stampNext(i, bytes);
        t0 = preciseMs();
        m_writer.makeFile(bytes, place, events);
        record();
    };
    try {
        for (i = 1; i <= plan.count; ++i) {
            if (randomData())
                m_buf.makeRndData(m_rng);
            fillFile(kFillFileBytes);
            m_view.post(ev::FillStep{i});
            if (m_stop.requested())
                break;
        }
        const bool stopped = i <= plan.count;
        // The remainder file takes the next number, or after a Stop the
        // number of the file during which Stop was seen.
        const bool rest = plan.rest > 0 && !stoppedAtOnce();
        if (rest)
            fillFile(plan.rest);
        last = (rest || stopped) ? i : i - 1;
    } catch (const JobAborted &) {
        cutShort(name.isEmpty() ? 0 : i, place, planned);   // End within a file, as in the numbered job
        throw;
    } catch (const StorageError &e) {
        // A full drive is where Fill Disk is meant to end: the file cut short
        // stays, and the job is finished.
        if (!e.diskFull()) {
            cutShort(name.isEmpty() ? 0 : i, place, planned);
            throw;
        }
        m_full = true;
        // A file that a full drive kept from being created is not there to count.
        const bool created = !name.isEmpty() && m_writer.fileCreated();
        if (created)
            record();
        last = created ? i : i - 1;
    }
    m_view.post(ev::FillStep{last});
}

Pieces piecesFor(double fSize, double dCount)
{
    Pieces p;
    p.pieceSetting = std::floor(fSize / dCount);
    const double passes = std::floor(dCount - 1);
    p.passes = passes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(passes);
    p.piece = settingBytes(p.pieceSetting);
    p.last = settingBytes(fSize - (dCount - 1) * p.pieceSetting);
    return p;
}

static void checkFragmentSettings(const JobSizes &sizes)
{
    checkSize(sizes.size);
    checkCount(sizes.count);
    if (!std::isfinite(sizes.pieces) || sizes.pieces < 1)
        throw Refused{{Refusal::SplitBelowOne}};
    if (sizes.count < 0)
        throw Refused{{Refusal::CountNegative}};
}

// The fragmented job's files as it grows them: where each is, the file its
// first piece created (every later piece goes only into that same file), what
// it holds and the time spent on it.
class Maker::Fragments {
public:
    Fragments(Maker &maker, const Folder &folder, std::uint64_t count, std::uint64_t fileBytes)
        : m_maker(maker), m_folder(folder), m_count(count), m_fileBytes(fileBytes), m_events(maker, Job::Fragment)
    {
        // Names are kept in a table, up to a size where building them as
        // they are needed costs less than holding them.
        if (count <= 65536) {
            m_names.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t k = 1; k <= count; ++k)
                m_names.push_back(folder.place(fragLeaf(static_cast<double>(k))));
        }
    }
    std::uint64_t count() const { return m_count; }

    // Appends a piece of `bytes` to file k (1, 2, ...).
    void write(std::uint64_t k, std::uint64_t bytes)
    {
        const std::size_t i = static_cast<std::size_t>(k - 1);
        Made m = i < m_made.size() ? m_made[i] : Made{};
        m_maker.stampNext(k + kFragmentStamp, m_fileBytes);
        const double t0 = preciseMs();
        const Place place = name(k);
        const std::optional<FileId> before = m.id;
        const std::uint64_t wrote = m_maker.m_writer.fWrite(
            place, bytes, m_maker.randomData(), m_maker.m_rng, [&] { return m_maker.freeOf(m_folder, place); },
            m_events, m.id);
        if (bytes > 0 && wrote == 0 && !m_maker.m_writer.stoppedWithin())
            ++m_maker.m_skipped;   // no room for it: the file ends without it
        if (before && m_maker.m_writer.lastPieceCreated())
            m.bytes = 0;   // deleted meanwhile and begun again: it holds this piece alone
        m.bytes += wrote;
        m.ms += preciseMs() - t0;
        // Grown only as files are created, so it holds 40 bytes for each
        // file this job put on the drive.
        if (m.id && i >= m_made.size())
            m_made.resize(i + 1);
        if (m.id)
            m_made[i] = m;
    }

    // Every file on the drive, before the job's clock is read: the rate is
    // the drive's, and bytes it lost are reported rather than shown as a rate.
    void flushAll()
    {
        for (std::size_t i = 0; i < m_made.size(); ++i) {
            if (!m_made[i].id)
                continue;
            const double t0 = preciseMs();
            const Place place = name(i + 1);
            if (!m_maker.stoppedAtOnce())
                Writer::flushPieces(place, *m_made[i].id, m_events);
            FileRecord r;
            r.job = Job::Fragment;
            r.file = i + 1;
            r.path = place.path;
            r.bytes = m_made[i].bytes;
            r.ms = m_made[i].ms + preciseMs() - t0;
            r.io = WriteIo::Buffered;   // pieces go through the cache, each where the file ends
            m_maker.fileDone(r);
        }
    }

    // The file k that the job made, if it did.
    std::optional<FileId> made(std::uint64_t k) const
    {
        return k - 1 < m_made.size() ? m_made[k - 1].id : std::nullopt;
    }
    Place name(std::uint64_t k) const
    {
        return m_names.empty() ? m_folder.place(fragLeaf(static_cast<double>(k))) : m_names[k - 1];
    }

private:
    struct Made {
        std::optional<FileId> id;
        std::uint64_t bytes = 0;
        double ms = 0;
    };
    Maker &m_maker;
    const Folder &m_folder;
    const std::uint64_t m_count, m_fileBytes;
    Events m_events;
    std::vector<Place> m_names;
    std::vector<Made> m_made;
};

void Maker::fragmentedFiles(const JobSizes &sizes)
{
    checkFragmentSettings(sizes);
    // The summary line follows from the job's record, at its end.
    m_sizes = sizes;

    // The folder is read once, before the first piece, and held: a new
    // folder chosen meanwhile does not move the running job.
    m_folder.emplace(m_settings.folder());
    m_folder->lock();
    const Folder &folder = *m_folder;
    const DeleteResult old = deleteJunk(folder, kFragPrefix, m_writer.openFile());
    if (old.failed)
        throw JobError{old.firstError, old.firstErrno};
    if (old.foreign)
        throw JobError{old.firstForeign};

    const std::uint64_t n = sizes.count >= 1 ? static_cast<std::uint64_t>(std::floor(sizes.count)) : 0;
    const Pieces pieces = piecesFor(sizes.size, sizes.pieces);
    m_runFiles = n;
    m_fileBytes = pieces.fileBytes();
    m_records.jobStarted({Job::Fragment, n, n * pieces.fileBytes()});
    Fragments files(*this, folder, n, pieces.fileBytes());
    try {
        piecePasses(files, pieces);
    } catch (const JobAborted &) {
        // End between pieces: the run's head goes into the first file as
        // far as it was written.
        if (n > 0)
            firstFileMade(files.name(1), files.made(1), pieces.fileBytes());
        throw;
    }
    for (std::uint64_t k = 1; k <= n && !stoppedAtOnce(); ++k)
        files.write(k, pieces.last);
    files.flushAll();
    if (n > 0)
        firstFileMade(files.name(1), files.made(1), pieces.fileBytes());
}

void Maker::piecePasses(Fragments &files, const Pieces &pieces)
{
    if (files.count() == 0)
        return;
    for (std::uint64_t p = 1; p <= pieces.passes; ++p) {
        // What each file holds after this pass.
        const double held = pieces.pieceSetting * static_cast<double>(p);
        for (std::uint64_t k = 1; k <= files.count(); ++k) {
            files.write(k, pieces.piece);
            m_view.post(ev::Flipped{});
            m_view.post(ev::PieceWritten{p, held});
            eventPoint();
            if (stoppedAtOnce())
                return;
        }
        if (m_stop.requested())
            break;
        m_folder->checkStillAt();
    }
}

DeleteResult Maker::delFiles(const QString &path)
{
    DeleteResult r;
    try {
        // While a job runs in this folder it holds the lock: Del Files works
        // in the folder the job holds. Otherwise the folder is opened and
        // locked for the deletion, so it never sweeps under another job.
        std::optional<Folder> own;
        const Folder *folder = nullptr;
        if (m_running && m_folder && m_folder->path() == path && m_folder->stillAt(path)) {
            folder = &*m_folder;
        } else {
            try {
                own.emplace(path);
            } catch (const StorageError &e) {
                if (e.error() == ENOENT || e.error() == ENOTDIR)
                    return r;   // a folder that is not there holds nothing to delete
                throw;
            }
            own->lock();
            folder = &*own;
        }
        r = deleteJunk(*folder, kJunkPrefix, m_writer.openFile());
        if (!m_running) {
            JobRecord done;
            done.job = Job::Delete;
            done.files = static_cast<std::uint64_t>(r.deleted);
            done.failed = r.failed > 0;
            m_records.jobDone(done);
        }
        const QString report = deleteReport(r, path);
        if (!report.isEmpty())
            m_view.post(ev::Failure{report});
    } catch (const StorageError &e) {
        ++r.failed;
        r.firstError = e.message();
        m_view.post(ev::Failure{e.message()});
    }
    return r;
}

void Maker::rndChanged(bool on)
{
    if (!on)
        m_buf.resetZeroWhenIdle(1);
}

}   // namespace zfm
