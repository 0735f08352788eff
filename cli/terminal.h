// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's side of the jobs: the settings they read, the view their events
// come to, and the output their records are rendered to.
#pragma once

#include "cli/options.h"
#include "cli/progress.h"
#include "jobs/jobview.h"
#include "jobs/results.h"
#include "jobs/settings.h"

#include <QString>
#include <cstdio>
#include <functional>
#include <optional>

namespace zfm::cli {

// Renders each record to stdout as it arrives, in the chosen format.
class Output : public Results {
public:
    Output(Format format, bool chunks, std::FILE *out, Progress &progress);

    void jobStarted(const JobStart &start) override;
    void fileDone(const FileRecord &r) override;
    void chunkDone(const ChunkRecord &r) override;
    void jobDone(const JobRecord &r) override;
    // Fill Disk's "NFiles complete" steps, which text shows as the window does.
    void fillStep(std::uint64_t filesComplete);

    // A record could not be written (a full disk, a closed stdout, a reader
    // that went away): the job is to stop, and nothing more is written.
    bool broken() const { return m_broken != 0; }
    int brokenError() const { return m_broken; }
    // The last job record, as it was written.
    const JobRecord &lastJob() const { return m_lastJob; }
    // Every record is out: flushes what is left, as a write would.
    void finish();

private:
    void put(const QString &line);
    void headerOnce();   // CSV's header, before the first record
    // A record as CSV or JSON; text lines differ by kind of record.
    template <class R>
    void putMachine(const R &r)
    {
        put(m_format == Format::Csv ? csvLine(r) : jsonLine(r));
    }

    Format m_format;
    bool m_chunks;
    std::FILE *m_out;
    Progress &m_progress;
    bool m_header = false;
    std::optional<std::uint64_t> m_lastStep;
    int m_broken = 0;   // the errno of the first write that failed
    JobRecord m_lastJob;
};

// The parsed options as the jobs' settings, and their events as zfm shows
// them: records to the output, progress to the status line, messages to stderr.
class TerminalHost : public JobSettings, public JobView {
public:
    TerminalHost(const Options &options, Output &output, Progress &progress);

    // Runs at an event point once Ctrl-C, SIGTERM or SIGHUP has come, or
    // the records can no longer be written.
    std::function<void()> onInterrupt;
    bool failed() const { return m_failed; }
    bool refused() const { return m_refused; }

    // JobSettings
    Job job() const override;
    JobSizes sizes() const override { return m_options.sizes; }
    QString folder() const override { return m_options.folder; }
    DataKind data() const override { return m_options.data.value_or(DataKind::Zero); }

    // JobView
    void jobStarted(const JobStart &start) override { m_output.jobStarted(start); }
    void fileDone(const FileRecord &r) override { m_output.fileDone(r); }
    void chunkDone(const ChunkRecord &r) override { m_output.chunkDone(r); }
    void jobDone(const JobRecord &r) override { m_output.jobDone(r); }
    void pieceWritten(std::uint64_t pass, double eachHolds) override;
    void fillStep(std::uint64_t filesComplete) override { m_output.fillStep(filesComplete); }
    void processEvents() override;
    void failure(const QString &text) override;
    void warning(const QString &text) override;
    void refusal(const Refusal &r) override;
    void sizeOver(double needed, std::uint64_t free) override;

private:
    void refuse(const QString &text);

    const Options &m_options;
    Output &m_output;
    Progress &m_progress;
    bool m_failed = false, m_refused = false;
};

// Ctrl-C, SIGTERM and SIGHUP: the first asks the job to stop at its next
// event point, a second ends the program at once. SIGPIPE and SIGXFSZ are
// ignored, so that a reader gone away and a file-size limit come back as
// errors of the writes they stopped.
void catchInterrupts();
bool interrupted();
// The signal that asked the job to stop, or 0.
int interruptSignal();

// The whole program: returns its exit status.
int run(int argc, char *argv[]);

}   // namespace zfm::cli
