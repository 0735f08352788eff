// SPDX-License-Identifier: GPL-3.0-or-later
// The Make command and its jobs: numbered files, Fill Disk and fragmented
// files, plus Stop, Del Files and the RndData switch. A job reads its
// settings from JobSettings when it needs them and tells JobView what it
// does; the front end reacts only at the jobs' event points.
#pragma once

#include "jobs/jobview.h"
#include "jobs/junkfiles.h"
#include "jobs/results.h"
#include "jobs/settings.h"
#include "storage/clock.h"
#include "storage/driveinfo.h"
#include "storage/folder.h"
#include "storage/freespace.h"
#include "storage/stamp.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace zfm {

// Where a job's free-space and clock readings come from: the system's,
// unless a test hands in others. A free-space reading is asked with the path
// of the folder, or of the piece about to be written; without one, a job asks
// the file system of the folder it holds.
struct MakerSeams {
    FreeSpaceFn freeSpace;
    std::function<std::int32_t()> clock = [] { return tickMs(); };
    // When named: each job tells what runs, where and when, as the run
    // record of this program (ev::RunStarted), read on the job's thread as
    // it starts. zfm, which records more of a run, writes its own.
    QString program = {};
};

// A fragmented job's settings as whole numbers: the passes that write a
// piece into every file, the bytes of such a piece and of the last one.
struct Pieces {
    std::uint64_t passes = 0;
    std::uint64_t piece = 0, last = 0;
    double pieceSetting = 0;   // a piece as the settings give it, before rounding
    std::uint64_t fileBytes() const { return passes * piece + last; }
};
Pieces piecesFor(double fSize, double dCount);

class Maker {
public:
    // `results`, when given, also receives the records of what every job measured.
    Maker(const JobSettings &settings, JobView &view, Results *results = nullptr, MakerSeams seams = {});

    // The Make command: runs one job inside the job frame, until it ends or
    // `stop` is requested. A Make that arrives while a job runs is ignored.
    void make(const StopToken &stop = StopToken());
    // Whether the last (or the running) job was asked to stop.
    bool stopRequested() const { return m_stop.requested(); }
    bool running() const { return m_running; }

    // Del Files: every ZindrelFile*.junk in the folder except the file being
    // written and those of other users. Without a folder: the settings' one.
    DeleteResult delFiles(const QString &path);
    DeleteResult delFiles() { return delFiles(m_settings.folder()); }
    // The RndData box changed.
    void rndChanged(bool on);

    // Tell the view the fill plan for `folder` now: none when its free
    // space cannot be read.
    void refreshFillPlan(const QString &folder);
    // The folder's free bytes now, or none when they cannot be read.
    std::optional<std::uint64_t> freeNow(const QString &folder) const;

    // Bytes written by the running job's writer so far, for a progress line
    // on another thread.
    std::uint64_t bytesWritten() const { return m_writer.bytesWritten(); }

    // The last job's stamped run, when it wrote one.
    const std::optional<RunWritten> &lastRun() const { return m_written; }

    WriteBuffer &buffer() { return m_buf; }
    Writer &writer() { return m_writer; }
    Random &random() { return m_rng; }

private:
    class Events;
    class Fragments;
    void frame();
    // The folder the next file goes to: the one held, while the settings'
    // folder is still that one; else the settings' folder, opened and locked.
    Folder &folderNow();
    std::uint64_t freeOf(const Folder &folder) const;
    // What Fill Disk may fill: the free space, or all the caller can write (JobTuning).
    std::uint64_t fillRoomOf(const Folder &folder) const;
    std::uint64_t freeOf(const Folder &folder, const Place &piece) const;
    std::uint64_t freeAt(const QString &path) const;
    FillPlan planFor(std::uint64_t free);
    // Counts the file a failed write cut short (number: 0 for none).
    void cutShort(std::uint64_t number, const Place &place, std::uint64_t planned);
    void numberedFiles(const JobSizes &sizes);
    void fillDisk();
    void fragmentedFiles(const JobSizes &sizes);
    void piecePasses(Fragments &files, const Pieces &pieces);
    void eventPoint();
    void fail(const QString &text, int error = 0);
    void fileDone(const FileRecord &r);
    // The record of the whole file the writer just wrote, begun at startMs.
    FileRecord written(Job job, std::uint64_t number, const QString &path, double startMs) const;
    std::optional<Stamp> stampFor(std::uint64_t file, std::uint64_t length) const;
    // Stamped data for file `number` (fragmented: with kFragmentStamp) of
    // `length` bytes; the first file carries the run's head.
    void stampNext(std::uint64_t number, std::uint64_t length);
    // The first file is made: where it is, for the head written at the end.
    void firstFileMade(const Place &place, std::optional<FileId> id, std::uint64_t length);
    // The run's head, written again now that it has ended.
    void recordEnd(std::uint64_t end);
    bool randomData() const;
    RunRecord runStarted() const;
    // Stop acts within the write in flight, and the job ends there.
    bool stoppedAtOnce() const { return (m_stop.requested() && m_tuning.pacing.stopWithin) || m_view.ending(); }
    static std::uint64_t replacedBytes(const Folder &folder, std::uint64_t files);

    const FreeSpaceFn m_freeSpace;
    const std::function<std::int32_t()> m_clock;
    const QString m_program;
    const JobSettings &m_settings;
    JobView &m_view;
    RecordsToView m_toView;
    ResultsTee m_records;   // to the view, and to whoever else keeps them
    WriteBuffer m_buf;
    Writer m_writer{m_buf};
    Random m_rng;
    std::optional<Folder> m_folder;   // held while a job runs
    std::uint64_t m_run = 0, m_runFiles = 0;   // the running job's stamp: its identity and its files
    QByteArray m_host;   // where it runs, for the head
    // The run's first file, whose first sector is the head.
    struct HeadFile {
        Place place;
        FileId id;
        FileId folder;
        Stamp stamp;
    };
    std::optional<HeadFile> m_headFile;
    std::optional<RunWritten> m_written;
    std::uint64_t m_reservedForRoot = 0;   // a fill: the free space held for root, which it cannot write
    std::uint64_t m_lastBytes = 0;   // what the last file done holds
    std::uint64_t m_fileBytes = 0;   // a whole file's bytes as planned
    bool m_stamped = false;   // the job wrote stamped data
    bool m_full = false;   // Fill Disk ended at a full drive
    // The running job's stop, which its front end may request from any thread.
    StopToken m_stop;
    std::atomic<bool> m_running = false;
    std::int32_t m_start = 0;
    DriveTemperature m_temperature;   // the drive's, where it tells one
    // The running job, as its record at the end tells it.
    Job m_job = Job::Make;
    std::uint64_t m_files = 0, m_bytes = 0, m_skipped = 0;
    std::uint64_t m_directFiles = 0, m_bufferedFiles = 0;
    bool m_failed = false, m_refused = false;
    JobSizes m_sizes;
    JobTuning m_tuning;
};

}   // namespace zfm
