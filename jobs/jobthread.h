// SPDX-License-Identifier: GPL-3.0-or-later
// A front end's jobs on a thread of their own: one stream of events out,
// one inbox of commands in. The job never waits for its front end, except
// where the window's design makes it wait: at an event point while the
// folder picker is open, and after a message box until it is closed. The
// front end reacts to the job's events on its own thread and sends its
// commands, which the job takes at its next event point.
#pragma once

#include "jobs/jobview.h"
#include "jobs/settings.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace zfm {

namespace cmd {

// Del Files in `folder` (the front end's when it was pressed): in the folder
// the job holds, all but the file being written.
struct DelFiles {
    QString folder;
};
// A new folder, or RndData switched: the job reads them from its next file on.
struct SetFolder {
    QString folder;
};
struct SetData {
    DataKind data = DataKind::Zero;
};
// The folder picker opened while the job runs: the job waits at its next
// event point until it closes.
struct Hold {};
struct Release {};

}   // namespace cmd

using JobCommand = std::variant<cmd::DelFiles, cmd::SetFolder, cmd::SetData, cmd::Hold, cmd::Release>;

class JobThread final : public JobView {
public:
    struct FrontEnd {
        // The front end's own settings, read on its thread, and copied for
        // the job as it starts.
        JobSettings &settings;
        // Shows the job's events, on the front end's thread, in order.
        std::function<void(const std::vector<JobEvent> &)> show;
        // From the job's thread: drain() is to run soon on the front end's.
        std::function<void()> wake;
        // Carries out Del Files and a data switch: on the job's thread at an
        // event point, or on the front end's when no job runs.
        std::function<void(const JobCommand &)> act;
        // When given: the job has ended, on the front end's thread, after
        // its last event was shown.
        std::function<void()> ended = {};
    };

    explicit JobThread(FrontEnd front);
    // Ends a running job (End) and waits for its thread.
    ~JobThread() override;
    JobThread(const JobThread &) = delete;
    JobThread &operator=(const JobThread &) = delete;

    // --- the front end's thread ---
    // Runs `job` on the job's thread with a stop token of its own, with the
    // settings as they stand now. False when a job runs: a second Make is
    // ignored.
    bool start(std::function<void(const StopToken &)> job);
    bool busy() const;
    // Stop: the running job's token. A Stop while no job runs does nothing.
    void stop();
    bool stopRequested() const;
    // To the job's next event point; carried out at once when no job runs.
    void send(const JobCommand &c);
    // End: the running job writes nothing more, and stops waiting for the
    // drive within a step. No job starts afterwards.
    void end();
    // Shows what the job has told since the last drain, and answers each
    // message box it waits for once the front end has shown it.
    void drain();
    // Waits for the job's thread to end.
    void join();

    // What the job reads, on the job's thread: a snapshot of the front
    // end's settings as the job started. Only the folder and the data kind
    // change later, and only at an event point, by the SetFolder and SetData
    // commands the front end sent: the late reads the window's design makes.
    // The front end reads its own settings, never these.
    const JobSettings &settings() const { return m_snapshot; }

    // --- JobView, on the job's thread (on the front end's, shown at once) ---
    void post(const JobEvent &e) override;
    bool eventPoint() override;
    bool ending() const override { return m_ending.load(); }

private:
    struct Values {
        Job job = Job::Make;
        JobSizes sizes;
        QString folder;
        DataKind data = DataKind::Zero;
        JobTuning tuning;
    };
    class Snapshot final : public JobSettings {
    public:
        explicit Snapshot(const JobThread &owner) : m_owner(owner) {}
        Job job() const override { return read().job; }
        JobSizes sizes() const override { return read().sizes; }
        QString folder() const override { return read().folder; }
        DataKind data() const override { return read().data; }
        JobTuning tuning() const override { return read().tuning; }

    private:
        Values read() const;
        const JobThread &m_owner;
    };
    bool onJobThread() const;
    // Takes the inbox's commands on the job's thread; called with the lock
    // held, which it lets go while a command acts.
    void takeCommands(std::unique_lock<std::mutex> &lock);

    FrontEnd m_front;
    std::thread m_thread;
    std::atomic<std::thread::id> m_jobThread{};
    std::atomic<bool> m_ending = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_running = false;
    Values m_settings;   // what the job reads
    Snapshot m_snapshot{*this};
    StopToken m_stop;
    std::deque<JobCommand> m_inbox;
    std::vector<JobCommand> m_leftover;   // came as the job ended: carried out on the front end's thread
    std::vector<JobEvent> m_events;   // told, not yet shown
    bool m_endedUnshown = false;   // the job ended after the events above
    int m_holds = 0;   // pickers open
    int m_answers = 0;   // message boxes closed, not yet taken
};

}   // namespace zfm
