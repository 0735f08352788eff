// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's side of the jobs: the host they read their settings from and show
// their progress in, and the output their records are rendered to.
#pragma once

#include "cli/options.h"
#include "cli/progress.h"
#include "jobs/jobhost.h"
#include "jobs/results.h"

#include <QString>
#include <cstdio>
#include <functional>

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
    void compStep(const QString &caption);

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
    QString m_lastStep;
    int m_broken = 0;   // the errno of the first write that failed
    JobRecord m_lastJob;
};

class TerminalHost : public JobHost {
public:
    TerminalHost(const Options &options, Output &output, Progress &progress);

    // Runs at an event point once Ctrl-C, SIGTERM or SIGHUP has come, or
    // the records can no longer be written.
    std::function<void()> onInterrupt;
    bool failed() const { return m_failed; }
    bool refused() const { return m_refused; }

    QString sizeText() const override { return m_options.size; }
    QString countText() const override { return m_count; }
    void setCountText(const QString &text) override { m_count = text; }
    QString splitText() const override { return m_options.pieces; }
    QString folder() const override { return m_options.folder; }
    bool rndData() const override { return m_options.data == DataKind::Random; }
    bool fillDisk() const override { return m_options.command == Command::Fill; }
    bool fragment() const override { return m_options.command == Command::Fragment; }
    bool stampedData() const override { return m_options.data == DataKind::Stamped; }
    void setFsizeCaption(const QString &caption) override;
    void setFsizeVisible(bool) override {}
    void setTimeCaption(const QString &) override {}
    void setFreeCaption(const QString &) override {}
    void setFillPlan(const QString &, const QString &) override {}
    void setCompCaption(const QString &caption) override { m_output.compStep(caption); }
    void clearList() override {}
    void addLine(const QString &) override {}   // the same lines come from the records
    void setShapeVisible(bool) override {}
    std::uint32_t shapeColour() const override { return m_colour; }
    void setShapeColour(std::uint32_t bgr) override { m_colour = bgr; }
    void processEvents() override;
    bool closing() const override { return false; }
    void message(const QString &text) override;
    void warn(const QString &text) override;
    void refuse(const QString &text) override;
    void sizeOver(double needed, std::uint64_t free) override;

private:
    const Options &m_options;
    Output &m_output;
    Progress &m_progress;
    QString m_count;
    std::uint32_t m_colour = 0;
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
