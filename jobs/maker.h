// SPDX-License-Identifier: GPL-3.0-or-later
// The Make command and its jobs: numbered files, Fill Disk and fragmented
// files, plus Stop, Del Files and the RndData switch. Everything runs on the
// window's one thread; the window reacts only at the jobs' event points.
#pragma once

#include "jobs/jobhost.h"
#include "jobs/junkfiles.h"
#include "jobs/results.h"
#include "storage/clock.h"
#include "storage/folder.h"
#include "storage/freespace.h"
#include "storage/stamp.h"
#include "storage/writebuffer.h"
#include "storage/writers.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace zfm {

struct FillPlan {
    std::uint64_t count = 0;   // files of kFillFileBytes
    std::uint64_t rest = 0;   // bytes of the remainder file
};

// Where a job's free-space and clock readings come from: the system's,
// unless a test hands in others. A free-space reading is asked with the path
// of the folder, or of the piece about to be written; without one, a job asks
// the file system of the folder it holds.
struct MakerSeams {
    FreeSpaceFn freeSpace;
    std::function<std::int32_t()> clock = [] { return tickMs(); };
};

class Maker {
public:
    // `results`, when given, receives the records of what every job measured.
    explicit Maker(JobHost &host, Results *results = nullptr, MakerSeams seams = {});

    // The Make command: runs one job inside the job frame. A Make that
    // arrives while a job runs is ignored.
    void make();
    void stop() { m_stop = true; }
    bool stopRequested() const { return m_stop; }
    bool running() const { return m_running; }

    // Del Files: every ZindrelFile*.junk in the folder except the file being
    // written and those of other users.
    DeleteResult delFiles();
    // The RndData box changed.
    void rndChanged(bool on);

    // Compute and show the fill plan for the folder. Throws StorageError.
    FillPlan showFillPlan();
    // The same outside a job: a failed query shows "?" instead of a message.
    void refreshFillPlan();
    // LabelFree's caption for the folder now.
    QString freeCaptionNow() const;

    // Why a split count below 1 cannot be used.
    static QString splitCountRefusal(const QString &text);
    // Why a split count that cuts files of fSize bytes into empty pieces cannot be used.
    static QString emptyPieceRefusal(const QString &text, double fSize);
    // What a whole fragmented file of that size and split count holds.
    static std::uint64_t fragmentBytes(double fSize, double dCount);

    // The longest count of numbered or fragmented files.
    static constexpr double kMaxCount = 2147483647.0;

    WriteBuffer &buffer() { return m_buf; }
    Writer &writer() { return m_writer; }
    Random &random() { return m_rng; }

private:
    const FreeSpaceFn m_freeSpace;
    const std::function<std::int32_t()> m_clock;
    class Events;
    void frame();
    // The folder the next file goes to: the one held, while the window's
    // folder is still that one; else the window's folder, opened and locked.
    Folder &folderNow();
    std::uint64_t freeOf(const Folder &folder) const;
    std::uint64_t freeOf(const Folder &folder, const Place &piece) const;
    std::uint64_t freeAt(const QString &path) const;
    FillPlan showPlan(std::uint64_t free);
    void prcMake();
    void prcFill();
    void fragmentBranch();
    void MakeFlg(const QString &strPath, double fSize, double fCount, double dCount);
    void eventPoint();
    void flipShape();
    void fail(const QString &text, bool refused);
    void started(const JobStart &start);
    void fileDone(const FileRecord &r);
    // The record of the whole file the writer just wrote, begun at startMs.
    FileRecord written(Job job, std::uint64_t number, const QString &path, double startMs) const;
    std::optional<Stamp> stampFor(std::uint64_t file, std::uint64_t length) const;

    JobHost &m_host;
    Results *m_results;
    WriteBuffer m_buf;
    Writer m_writer{m_buf};
    Random m_rng;
    std::optional<Folder> m_folder;   // held while a job runs
    std::uint64_t m_run = 0, m_runFiles = 0;   // the running job's stamp: its identity and its files
    bool m_stop = false;
    bool m_running = false;
    std::int32_t m_start = 0;
    // The running job, as its record at the end tells it.
    Job m_job = Job::Make;
    std::uint64_t m_files = 0, m_bytes = 0, m_skipped = 0;
    bool m_failed = false, m_refused = false;
    double m_sizeSetting = 0, m_countSetting = 0;
};

}   // namespace zfm
