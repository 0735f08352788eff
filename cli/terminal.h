// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's side of the jobs: the settings they read, the view their events
// come to, and the output their records are rendered to. One job runs in
// each folder given, all at once, each on a thread of its own.
#pragma once

#include "cli/console.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "jobs/jobview.h"
#include "jobs/recordfields.h"
#include "jobs/results.h"
#include "jobs/settings.h"

#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace zfm::cli {

// One job's records, rendered to the console in the chosen format and tagged
// with its folder; what they tell of progress, to the job's lane.
class JobOutput : public Results {
public:
    // `tag`: what text lines and messages begin with when several folders
    // run at once (empty: one folder, no tag).
    JobOutput(const Options &options, Console &console, Lane &lane, QString tag);

    // The record that opens the folder's output: it goes out before the
    // first record of the job, and not at all when a setting is refused.
    void run(const RunRecord &r);
    void jobStarted(const JobStart &start) override;
    void fileDone(const FileRecord &r) override;
    void chunkDone(const ChunkRecord &r) override;
    void jobDone(const JobRecord &r) override;
    // Fill Disk's "NFiles complete" steps, which text shows as the window does.
    void fillStep(std::uint64_t filesComplete);
    // The probe: its reserve and rounds (text), its blocks (csv, json), its verdict.
    void probeReserved(const ev::ProbeReserved &r);
    void probeRound(const ev::ProbeRound &r);
    void probePoint(const ProbePointRecord &r);
    void probeDone(const ProbeRecord &r);
    void speedFileWritten(const ev::SpeedFileWritten &w);
    void speedTest(const SpeedTestRecord &r);
    void speedDone(const SpeedRecord &r);
    // A message on stderr, naming the folder when several run.
    void message(const QString &text);

    // The last job record, as it was written, and the last verify's.
    const JobRecord &lastJob() const { return m_lastJob; }
    const JobRecord &lastRead() const { return m_lastRead; }
    // The run record and every record of the run as JSON lines, whatever
    // the format and --chunks: what the history keeps. None when nothing ran.
    std::optional<std::pair<RunRecord, QString>> kept() const;
    void forgetKept() { m_kept.clear(); }
    // The run record of the run being kept, from its start.
    const std::optional<RunRecord> &runKept() const { return m_runKept; }

private:
    void text(const QString &lines);
    void runFirst();
    template <class R>
    void machine(R r)
    {
        runFirst();
        r.folder = m_folder;
        m_console.put(m_format == Format::Csv ? csvLine(r) : jsonLine(r));
    }
    // For the history, as they came: rendered once the run has ended, so
    // that the job does not spend its time on them; nothing when the run
    // stays out of the history.
    template <class R>
    void keep(const R &r)
    {
        if (m_keeping)
            m_kept.emplace_back(std::in_place_type<R>, r);
    }

    Format m_format;
    bool m_chunks;
    QString m_folder;
    Console &m_console;
    Lane &m_lane;
    QString m_tag;
    std::optional<std::uint64_t> m_lastStep;
    JobRecord m_lastJob, m_lastRead;
    std::optional<ProbeRecord> m_lastProbe;
    std::optional<RunRecord> m_run;   // not yet out
    std::optional<RunRecord> m_runKept;
    bool m_keeping;   // the run goes into the history
    std::vector<
        std::variant<FileRecord, ChunkRecord, JobRecord, ProbePointRecord, ProbeRecord, SpeedTestRecord, SpeedRecord>>
        m_kept;
};

// The parsed options as one job's settings, and its events as zfm shows
// them: records to the output, progress to the lane, messages to stderr.
class TerminalHost : public JobSettings, public JobView {
public:
    TerminalHost(const Options &options, JobOutput &output, Lane &lane);

    bool failed() const { return m_failed; }
    bool refused() const { return m_refused; }

    // JobSettings
    Job job() const override;
    JobSizes sizes() const override { return m_options.sizes; }
    QString folder() const override { return m_options.folder; }
    DataKind data() const override { return m_options.data.value_or(DataKind::Stamped); }
    JobTuning tuning() const override;

    // JobView: the events zfm shows.
    void post(const JobEvent &e) override;

private:
    void refuse(const QString &text);
    void failure(const QString &text);
    void refusal(const Refusal &r);
    void sizeOver(double needed, std::uint64_t free);

    const Options &m_options;
    JobOutput &m_output;
    Lane &m_lane;
    bool m_failed = false, m_refused = false;
    bool m_readOnlyAtStart = false;   // the folder's file system was mounted read-only before the job began
};

// The bytes per write of zfm's jobs: progress moves, and Stop acts, within
// a chunk.
constexpr std::size_t kWriteStep = 4U << 20;

// Ctrl-C, SIGTERM and SIGHUP: the first asks the jobs to stop, a second
// ends the program at once. SIGPIPE and SIGXFSZ are ignored, so that a
// reader gone away and a file-size limit come back as errors of the writes
// they stopped.
void catchInterrupts();
bool interrupted();
// The signal that asked the jobs to stop, or 0.
int interruptSignal();
// While true, a second stop signal does not end the program at once: a
// device probe is putting back the blocks it changed.
void holdDeviceBlocks(bool holds);

// The whole program: returns its exit status.
int run(int argc, char *argv[]);

}   // namespace zfm::cli
