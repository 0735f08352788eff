// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the window's jobs on a thread of their own, so that the window paints
// and answers while a slow drive takes a chunk. The job still reacts only at
// its event points: there it hands control to the window's thread, which
// lets the user act (a new folder, Del Files, RndData, settings), takes the
// settings the job reads until its next event point, and lets it go on.
// Everything the job shows is carried to the window's thread in order.
#pragma once

#include "jobs/jobview.h"
#include "jobs/settings.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace zfm {

class JobRunner : public QObject, public JobSettings, public JobView {
    Q_OBJECT
public:
    // The window's side: its settings and its view, used on its thread.
    JobRunner(JobSettings &settings, JobView &view);
    ~JobRunner() override;

    // Runs `job` on the job's thread and returns when it has ended; the
    // window's thread goes on handling its events meanwhile. Nothing else may
    // touch the job's state then, but at an event point (see whenPaused).
    void run(const std::function<void()> &job);
    bool busy() const { return m_busy; }
    // Runs `command` on the window's thread at the job's next event point,
    // or at once when no job runs.
    void whenPaused(std::function<void()> command);
    // The window is going away: the job's next event point ends it, and
    // nothing it shows reaches the window any more.
    void windowClosing();

    // JobSettings, on the job's thread: as they stood at the last event point.
    Job job() const override;
    JobSizes sizes() const override;
    QString folder() const override;
    DataKind data() const override;

    // JobView, on the job's thread: carried to the window's thread.
    void jobStarted(const JobStart &r) override;
    void fileDone(const FileRecord &r) override;
    void chunkDone(const ChunkRecord &r) override;
    void jobDone(const JobRecord &r) override;
    void jobBegun() override;
    void jobEnded(const JobRecord &r) override;
    void flipped() override;
    void fileProgressShown(bool shown) override;
    void chunkWritten(std::uint64_t chunk) override;
    void numberedFile(std::uint64_t i, double count) override;
    void numberedDone(double count) override;
    void pieceWritten(std::uint64_t pass, double eachHolds) override;
    void fillPlanned(const std::optional<FillPlan> &plan) override;
    void fillStarted() override;
    void fillStep(std::uint64_t filesComplete) override;
    void processEvents() override;
    bool closing() const override;
    void failure(const QString &message) override;
    void warning(const QString &text) override;
    void refusal(const Refusal &r) override;
    void sizeOver(double needed, std::uint64_t free) override;

signals:
    // From the job's thread to the window's: events to show, an event
    // point, the job's end.
    void showWanted();
    void pauseWanted();
    void endWanted();

private:
    struct Settings {
        Job job = Job::Make;
        JobSizes sizes;
        QString folder;
        DataKind data = DataKind::Zero;
    };
    bool onWindowThread() const;
    // Shows `event` in the window: at once on its thread, else in order on it.
    void show(std::function<void()> event);
    // Runs `event` on the window's thread and waits until it is done.
    void showAndWait(const std::function<void()> &event);
    void drain();   // the window's thread: every event that came
    void pause();   // the window's thread: an event point of the job
    void finished();   // the window's thread: the job has ended
    void takeSettings();

    JobSettings &m_windowSettings;
    JobView &m_window;
    std::atomic<bool> m_busy = false;
    std::atomic<bool> m_closing = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Settings m_settings;   // what the job reads
    std::deque<std::function<void()>> m_events;   // to show, in order
    std::deque<std::function<void()>> m_commands;   // to run at the next event point
    bool m_pauseAsked = false, m_done = false, m_waiting = false;
    QEventLoop *m_loop = nullptr;   // the window's, while a job runs
    QElapsedTimer m_sincePause;   // the job's thread: since its last event point that paused
};

}   // namespace zfm
