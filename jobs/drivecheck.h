// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a drive holds what it claims, and how fast it takes and gives
// back data: its free space filled with stamped files, then every file read
// back past the cache. The same jobs as `zfm fill -d stamped --verify`, so
// that both front ends give the same verdict on the same drive.
#pragma once

#include "jobs/jobview.h"
#include "jobs/junkfiles.h"
#include "jobs/maker.h"
#include "jobs/recordlog.h"
#include "jobs/runrecord.h"
#include "jobs/settings.h"
#include "jobs/verify.h"
#include "storage/systemdrive.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zfm {

// What a check of a folder would do, read now.
struct CheckPlan {
    RunRecord run;   // the drive behind the folder
    std::optional<std::uint64_t> free;   // bytes free that the check may write; none when they cannot be read
    OwnJunk clears;   // the older junk files it deletes first, whose space it writes too
    std::uint64_t reservedForRoot = 0;   // free space held for root, which it cannot write
    std::uint64_t writes() const { return free.value_or(0) + clears.bytes; }
    SystemDriveFinding systemDrive;   // whether it is the system's own drive, or an empty mount point
};
// `program` names the front end in the run record.
CheckPlan checkPlan(const QString &program, const QString &folder);

struct CheckOutcome {
    enum class Status {
        Holds,   // every byte read back as written
        HoldsOnly,   // some were not: the drive is smaller than it claims, or loses data
        Unproven,   // as written, but maybe read from a cache
        Stopped,
        Failed,
        Refused,
    };
    Status status = Status::Failed;
    JobRecord written;   // the fill's record
    std::optional<JobRecord> read;   // verify's, once it ran
    std::vector<std::pair<Verdict, std::uint64_t>> verdicts;   // the files', by count, as first seen
    CurveSummary writeCurve, readCurve;
    std::optional<RunWritten> run;   // which run wrote the files
    std::uint64_t bytesRead = 0;   // read back, judged or not (a stopped check's)
    QString text;   // the failure or refusal, in the jobs' words
};

class DriveCheck final : public JobSettings {
public:
    // The events of both jobs go to `view`, in order, on the job's thread.
    DriveCheck(const QString &program, const QString &folder, JobView &view);

    // On the job's thread: fills, reads back, and gives the verdict. `stop`
    // ends it within the write or read in flight.
    CheckOutcome run(const StopToken &stop);
    // From any thread, while it runs.
    std::uint64_t bytesWritten() const { return m_maker.bytesWritten(); }
    std::uint64_t bytesRead() const { return m_verifier.bytesRead(); }
    bool reading() const { return m_tap.reading.load(); }
    // After run(): what was run and every record, as zfm's CSV gives them.
    const RecordLog &records() const { return m_log; }
    // The check's files, as Del Files deletes junk files.
    DeleteResult deleteFiles();

    Job job() const override { return Job::Fill; }
    JobSizes sizes() const override { return {}; }
    QString folder() const override { return m_folder; }
    DataKind data() const override { return DataKind::Stamped; }
    JobTuning tuning() const override;

private:
    // Between the jobs and the front end: keeps what the verdict needs.
    struct Tap : JobView {
        explicit Tap(JobView &to) : view(to) {}
        void post(const JobEvent &e) override;
        bool eventPoint() override { return view.eventPoint(); }
        bool ending() const override { return view.ending(); }
        JobView &view;
        std::atomic<bool> reading = false;
        QString failure;
        std::optional<JobRecord> lastJob;
        std::vector<std::pair<Verdict, std::uint64_t>> verdicts;
    };

    QString m_program;
    QString m_folder;
    Tap m_tap;
    RecordLog m_log;
    Maker m_maker;
    Verifier m_verifier;
};

}   // namespace zfm
