// SPDX-License-Identifier: GPL-3.0-or-later
// What a job tells as it runs, as typed events through one sink, and what
// it asks of whoever runs it at its event points. The window turns the
// events into its captions and colours, zfm into its progress line and
// records, a test into what it checks: each handles the ones it cares about.
#pragma once

#include "jobs/refusal.h"
#include "jobs/results.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace zfm {

// Fill Disk's plan: files of kFillFileBytes, and the remainder.
struct FillPlan {
    std::uint64_t count = 0;
    std::uint64_t rest = 0;
};

namespace ev {

// The Make command's frame begins (the list emptied, the busy shape shown)
// and ends with the job's record (the shape hidden, the time and the free
// space shown).
struct Begun {};
struct Ended {
    JobRecord record;
};
// After each file, piece and chunk: the busy shape flips its colour.
struct Flipped {};
// Numbered and Fill Disk jobs show a file's progress from their start and
// hide it at the end; chunk 1, 2, ... of a whole file is written.
struct FileProgress {
    bool shown = false;
};
struct ChunkWritten {
    std::uint64_t chunk = 0;
};
// Numbered files: file `file` of `count` (as set) is next; the job is over.
struct NumberedFile {
    std::uint64_t file = 0;
    double count = 0;
};
struct NumberedDone {
    double count = 0;
};
// Fragmented files: a piece of pass `pass` went to a file; after the pass
// each file holds `eachHolds` bytes as the settings give them.
struct PieceWritten {
    std::uint64_t pass = 0;
    double eachHolds = 0;
};
// Fill Disk: the plan for the folder's free space (none when it cannot be
// read), the job's start, and the files complete so far.
struct FillPlanned {
    std::optional<FillPlan> plan;
};
struct FillStarted {};
struct FillStep {
    std::uint64_t filesComplete = 0;
};
// What runs, where and when: the run record, from a job whose front end
// asked for it (MakerSeams::program).
struct RunStarted {
    RunRecord run;
};
// The records of what the job measured.
struct Started {
    JobStart start;
};
struct FileDone {
    FileRecord record;
};
struct ChunkDone {
    ChunkRecord record;
};
struct JobDone {
    JobRecord record;
};
// A failure that ends the job, with its message; something the user should
// know that does not end it; a setting refused before anything was written;
// the numbered job's space check ("Size Over").
struct Failure {
    QString text;
    int error = 0;   // the system's errno behind it, when one is
};
struct Warning {
    QString text;
};
struct Refused {
    Refusal refusal;
};
struct SizeOver {
    double needed = 0;
    std::uint64_t free = 0;
};
// The quick probe: the free space reserved, a round of blocks read back,
// each block as it read back in the end, and the verdict.
struct ProbeReserved {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    double ms = 0;
};
struct ProbeRound {
    int round = 0;
    std::uint64_t points = 0;   // read back in this round (all so far)
    std::uint64_t okPoints = 0;
    std::uint64_t low = 0, high = 0;   // the bounds so far
};
struct ProbePoint {
    ProbePointRecord record;
};
struct ProbeDone {
    ProbeRecord record;
};

// The speed test's file is on the drive, and each test as it ends.
struct SpeedFileWritten {
    std::uint64_t bytes = 0;
    double ms = 0;
    double sustainedMBps = 0;
    WriteIo io = WriteIo::Direct;
};
struct SpeedTestDone {
    SpeedTestRecord record;
};
struct SpeedDone {
    SpeedRecord record;
};

}   // namespace ev

using JobEvent = std::variant<ev::Begun, ev::Ended, ev::Flipped, ev::FileProgress, ev::ChunkWritten, ev::NumberedFile,
                              ev::NumberedDone, ev::PieceWritten, ev::FillPlanned, ev::FillStarted, ev::FillStep,
                              ev::RunStarted, ev::Started, ev::FileDone, ev::ChunkDone, ev::JobDone, ev::Failure,
                              ev::Warning, ev::Refused, ev::SizeOver, ev::ProbeReserved, ev::ProbeRound, ev::ProbePoint,
                              ev::ProbeDone, ev::SpeedFileWritten, ev::SpeedTestDone, ev::SpeedDone>;

// The events after which the window's design holds the job until the user
// has answered: its message boxes.
inline bool holdsJob(const JobEvent &e)
{
    return std::holds_alternative<ev::Failure>(e) || std::holds_alternative<ev::Warning>(e)
        || std::holds_alternative<ev::Refused>(e) || std::holds_alternative<ev::SizeOver>(e);
}

// std::visit with a lambda for each kind of event it handles.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whoever runs a job: the one stream of its events out, and its event
// points, where the commands that came in since the last one are taken.
class JobView {
public:
    virtual ~JobView() = default;
    // Every event of the job, in order, on the job's thread. After an event
    // that holds the job (holdsJob), it returns once the user has answered.
    virtual void post(const JobEvent &e) = 0;
    // An event point. False: the window is going away, and the job writes
    // nothing more.
    virtual bool eventPoint() { return true; }
    // Whether the job is to end at once, within the write in flight (End):
    // asked from the job's threads.
    virtual bool ending() const { return false; }
};

// The records of a job as events to its view.
class RecordsToView : public Results {
public:
    explicit RecordsToView(JobView &view) : m_view(view) {}
    void jobStarted(const JobStart &r) override { m_view.post(ev::Started{r}); }
    void fileDone(const FileRecord &r) override { m_view.post(ev::FileDone{r}); }
    void chunkDone(const ChunkRecord &r) override { m_view.post(ev::ChunkDone{r}); }
    void jobDone(const JobRecord &r) override { m_view.post(ev::JobDone{r}); }

private:
    JobView &m_view;
};

// A run's stop: set by whoever stops it, from any thread, and never cleared;
// every run has a token of its own, so a Stop that comes before the run has
// begun is not lost.
class StopToken {
public:
    void request() const { m_flag->store(true); }
    bool requested() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(false);
};

}   // namespace zfm
