// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/drivecheck.h"

#include "jobs/refusal.h"
#include "jobs/runrecord.h"
#include "storage/formats.h"
#include "storage/storageerror.h"
#include "storage/systemdrive.h"

#include <algorithm>
#include <unistd.h>
#include <variant>

namespace zfm {

namespace {

// Checks a drive by filling it and reading it back. checkPlan looks at the folder without writing
// and tells what a check would do. DriveCheck::run then lets Maker fill the folder, and Verifier
// reads back what that run wrote, provided the fill was neither refused, failed nor stopped. Both
// jobs post through Tap, which keeps the last job record, the failure text and the verdict counts
// before passing events on, and both write to one record log, from which the speed curves are
// drawn.
constexpr std::size_t kCheckStep = std::size_t{4} << 20;   // Stop acts within a step, as in zfm

std::vector<SpeedPoint> readPoints(const std::vector<Record> &records)
{
    std::vector<SpeedPoint> points;
    // The total takes in the current chunk before its point is made, so a point lies at its
    // chunk's end: two chunks of kGiB bytes plot at 1 and 2.
    double bytes = 0;
    // The log holds the fill's records too, so chunks of other jobs are passed over; counting them
    // would shift the read curve along.
    for (const Record &r : records)
        if (const auto *c = std::get_if<ChunkRecord>(&r); c && c->job == Job::Verify) {
            bytes += static_cast<double>(c->bytes);
            points.push_back(
                {bytes / kGiB, mibPerSecond(c->bytes, c->ms), c->file, c->chunk, c->offset, c->bytes, c->ms});
        }
    return points;
}

}   // namespace

CheckPlan checkPlan(const QString &program, const QString &folder)
{
    CheckPlan p;
    p.run = newRunRecord(program, Job::Fill, folder, true);
    p.run.data = dataName(DataKind::Stamped);
    try {
        const Folder f(folder);
        const Folder::Space space = f.space();
        p.free = space.writable();
        p.reservedForRoot = space.reservedForRoot;
        p.clears = ownJunk(f);
    } catch (const StorageError &) {
        // The throw may come from ownJunk, after free was set. Clearing it keeps a half-read plan
        // from showing a figure; clears is then still empty, so writes() gives 0.
        p.free.reset();
    }
    // Outside the try, so the finding is filled in even when the folder's space could not be read.
    p.systemDrive = systemDriveFinding(systemDriveFacts(folder));
    return p;
}

void DriveCheck::Tap::post(const JobEvent &e)
{
    std::visit(Overloaded{
                   [&](const ev::FileDone &f) {
                       if (f.record.job != Job::Verify)
                           return;
                       // A linear search in a vector keeps the verdicts in the order they were
                       // first seen, which a map would lose.
                       auto it = std::find_if(verdicts.begin(), verdicts.end(),
                                              [&](const auto &v) { return v.first == f.record.verdict; });
                       if (it == verdicts.end())
                           verdicts.emplace_back(f.record.verdict, 1);
                       else
                           ++it->second;
                   },
                   [&](const ev::JobDone &j) { lastJob = j.record; },
                   [&](const ev::Failure &f) {
                       if (failure.isEmpty())
                           failure = f.text;   // the first error is the one that counts
                   },
                   [&](const ev::Refused &r) { failure = refusalText(r.refusal, QString()); },
                   [](const auto &) {},
               },
               e);
    view.post(e);
}

DriveCheck::DriveCheck(const QString &program, const QString &folder, JobView &view)
    : m_program(program), m_folder(folder), m_tap(view), m_maker(*this, m_tap, &m_log), m_verifier(m_tap, &m_log)
{
}

JobTuning DriveCheck::tuning() const
{
    // As zfm fills: in steps that Stop ends within, the folder's older junk
    // files deleted first so that the drive really fills.
    JobTuning t;
    t.pacing.step = kCheckStep;
    t.pacing.stopWithin = true;
    t.fillClearsOldFiles = true;
    t.fillTakesWhatCallerCanWrite = true;
    return t;
}

CheckOutcome DriveCheck::run(const StopToken &stop)
{
    CheckOutcome out;
    RunRecord run = newRunRecord(m_program, Job::Fill, m_folder, true);
    run.data = dataName(DataKind::Stamped);
    run.readFrom = readBackFrom(run.drive);
    m_log.clear();
    m_log.runStarted(run);
    m_maker.make(stop);
    const bool refused = m_tap.lastJob && m_tap.lastJob->refused;
    // Copied out now, because lastJob is emptied before the read-back and then takes the
    // verifier's record.
    if (m_tap.lastJob)
        out.written = *m_tap.lastJob;
    out.run = m_maker.lastRun();
    out.writeCurve = summarize(speedPoints(m_log.records()));
    // Tested before the stop, so a fill that failed and was also stopped is reported as failed,
    // with its text.
    if (refused || !m_tap.failure.isEmpty() || out.written.failed) {
        out.status = refused ? CheckOutcome::Status::Refused : CheckOutcome::Status::Failed;
        out.text = m_tap.failure;
        return out;
    }
    // The token is asked as well as the record: a Stop that arrives just after the last write
    // still keeps the read-back from starting. Without a run there is nothing to verify against.
    if (stop.requested() || out.written.stopped || !out.run) {
        out.status = CheckOutcome::Status::Stopped;
        return out;
    }
    m_tap.reading = true;
    // Without this, a verifier that ended without a JobDone would leave the fill's record to pass
    // as the read-back's.
    m_tap.lastJob.reset();
    VerifyOptions vo;
    vo.folder = m_folder;
    vo.kind = DataKind::Stamped;
    vo.written = out.run;
    const VerifySummary s = m_verifier.run(vo, stop);
    out.bytesRead = m_verifier.bytesRead();
    out.read = m_tap.lastJob;
    out.verdicts = m_tap.verdicts;
    out.readCurve = summarize(readPoints(m_log.records()));
    // The order ranks the outcomes: a read-back stopped after finding two bad files is Stopped,
    // not HoldsOnly, and bad bytes outweigh unproven ones. Holds is what remains when none of the
    // others applies.
    if (s.failed || !out.read) {
        out.status = CheckOutcome::Status::Failed;
        out.text = m_tap.failure;
    } else if (s.stopped) {
        out.status = CheckOutcome::Status::Stopped;
    } else if (s.badFiles > 0 || out.read->badBytes > 0) {
        out.status = CheckOutcome::Status::HoldsOnly;
    } else if (s.unproven || s.unchecked) {
        out.status = CheckOutcome::Status::Unproven;
    } else {
        out.status = CheckOutcome::Status::Holds;
    }
    return out;
}

DeleteResult DriveCheck::deleteFiles()
{
    return m_maker.delFiles();
}

}   // namespace zfm
