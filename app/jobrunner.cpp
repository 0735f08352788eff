// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobrunner.h"

#include <QCoreApplication>
#include <QThread>
#include <memory>
#include <thread>
#include <utility>

namespace zfm {

namespace {

// An event point lets the window's thread act when this much has passed
// since the last one that did: more often would only hand over control for
// nothing a person could do in between.
constexpr qint64 kPauseMs = 8;

}   // namespace

JobRunner::JobRunner(JobSettings &settings, JobView &view) : m_windowSettings(settings), m_window(view)
{
    // All three signals are emitted on the job's thread. Queued, their slots run on the window's
    // thread once its event loop gets to them.
    connect(this, &JobRunner::showWanted, this, &JobRunner::drain, Qt::QueuedConnection);
    connect(this, &JobRunner::pauseWanted, this, &JobRunner::pause, Qt::QueuedConnection);
    connect(this, &JobRunner::endWanted, this, &JobRunner::finished, Qt::QueuedConnection);
}

JobRunner::~JobRunner() = default;

bool JobRunner::onWindowThread() const
{
    // This object lives on the thread that made it, the window's; the worker in run() is another
    // one.
    return QThread::currentThread() == thread();
}

void JobRunner::takeSettings()
{
    // Read before the lock is taken, so that no window code runs under m_mutex. Call this on the
    // window's thread only.
    Settings s{m_windowSettings.job(), m_windowSettings.sizes(), m_windowSettings.folder(), m_windowSettings.data()};
    std::lock_guard lock(m_mutex);
    m_settings = std::move(s);
}

void JobRunner::run(const std::function<void()> &job)
{
    // Set before the worker starts, so that whenPaused() queues commands from here on.
    m_busy = true;
    {
        std::lock_guard lock(m_mutex);
        m_done = m_pauseAsked = m_waiting = false;
    }
    // The job may read its settings before its first event point, so a first copy must be there.
    takeSettings();
    QEventLoop loop;
    m_loop = &loop;
    // The reference to `job` holds because run() joins the worker before it returns.
    std::thread worker([this, &job] {
        // An invalid timer makes the job's first event point pause whatever the job before it left
        // behind.
        m_sincePause.invalidate();
        job();
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        // The wake serves the wait below; the signal serves the event loop, should that be running
        // by then.
        m_wake.notify_all();
        emit endWanted();
    });
    // Until the job's first event point the window waits: what it would do
    // meanwhile would otherwise come before the job has begun.
    for (;;) {
        std::unique_lock lock(m_mutex);
        // m_waiting belongs here too: a job held in showAndWait() before its first event point
        // needs this thread to show its event, and both would wait for each other otherwise.
        m_wake.wait(lock, [&] { return m_pauseAsked || m_done || m_waiting; });
        const bool pauseNow = m_pauseAsked, done = m_done;
        // drain() and pause() lock m_mutex themselves.
        lock.unlock();
        drain();
        if (pauseNow) {
            // Called directly, as no event loop runs yet to deliver pauseWanted. When the queued
            // signal does arrive, pause() finds nothing asked and returns.
            pause();
            break;
        }
        if (done)
            break;
    }
    bool done;
    {
        std::lock_guard lock(m_mutex);
        done = m_done;
    }
    // If the job ends just after the check, endWanted is already queued and makes the loop quit.
    if (!done)
        loop.exec();
    // After the join no event can be added, so the drain() below shows the last of them.
    worker.join();
    m_loop = nullptr;
    drain();
    m_busy = false;
    // Commands that waited for an event point the job did not reach.
    std::deque<std::function<void()>> commands;
    {
        std::lock_guard lock(m_mutex);
        // Taken out and run without the lock, with m_busy already false: a command may itself call
        // whenPaused() or start another job.
        commands.swap(m_commands);
    }
    for (const auto &command : commands)
        command();
}

void JobRunner::finished()
{
    drain();
    if (m_loop)
        m_loop->quit();
}

void JobRunner::whenPaused(std::function<void()> command)
{
    // Without a job nobody would reach an event point, so the command runs at once. Queued ones
    // are run by pause(), or by run() after the job.
    if (!m_busy) {
        command();
        return;
    }
    std::lock_guard lock(m_mutex);
    m_commands.push_back(std::move(command));
}

void JobRunner::windowClosing()
{
    m_closing = true;
    m_wake.notify_all();
}

void JobRunner::show(std::function<void()> event)
{
    if (onWindowThread()) {
        event();
        return;
    }
    if (m_closing)
        return;
    bool first;
    {
        std::lock_guard lock(m_mutex);
        // Only an event that finds the queue empty sends the signal. Ten events before the next
        // drain() cost one signal, as drain() takes them all.
        first = m_events.empty();
        m_events.push_back(std::move(event));
    }
    if (first)
        emit showWanted();
}

void JobRunner::showAndWait(const std::function<void()> &event)
{
    if (onWindowThread()) {
        event();
        return;
    }
    if (m_closing)
        return;
    // Shared with the event, which may outlive this call when the window
    // goes away first: then it is never shown.
    struct Wait {
        bool shown = false, given_up = false;
    };
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard lock(m_mutex);
        m_waiting = true;
        // It joins the same queue as the events of show(), so what the job showed earlier comes
        // first. The function is copied, as this entry can outlive the call.
        m_events.push_back([this, event, wait] {
            {
                std::lock_guard check(m_mutex);
                if (wait->given_up)
                    return;
            }
            // Run without the lock, since the window's code may come back to methods here that
            // take it.
            event();
            std::lock_guard done(m_mutex);
            wait->shown = true;
            m_waiting = false;
            m_wake.notify_all();
        });
    }
    // For run() while it waits for the first event point; the signal below is for the event loop.
    m_wake.notify_all();
    emit showWanted();
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return wait->shown || m_closing; });
    if (!wait->shown) {
        // Set under the lock, so that an entry still in the queue sees it and skips its event.
        wait->given_up = true;
        m_waiting = false;
    }
}

void JobRunner::drain()
{
    for (;;) {
        std::deque<std::function<void()>> events;
        {
            std::lock_guard lock(m_mutex);
            if (m_events.empty())
                return;
            // The batch is swapped out so that events run unlocked; the loop then fetches those
            // that came meanwhile.
            events.swap(m_events);
        }
        for (const auto &event : events)
            event();
    }
}

void JobRunner::pause()
{
    {
        std::lock_guard lock(m_mutex);
        // A queued signal whose event point run() has already served ends here.
        if (!m_pauseAsked)
            return;
    }
    drain();
    m_window.processEvents();
    // What the user asked for that touches the job runs now, while it waits.
    for (;;) {
        std::function<void()> command;
        {
            std::lock_guard lock(m_mutex);
            if (m_commands.empty())
                break;
            // One at a time and without the lock, so that a command queued by a command still runs
            // in this pause.
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        command();
    }
    drain();
    // After the commands, so that the job goes on with what they changed. Clearing the flag comes
    // last, because it is what lets the job go on.
    takeSettings();
    {
        std::lock_guard lock(m_mutex);
        m_pauseAsked = false;
    }
    m_wake.notify_all();
}

// --- the job's side ---

Job JobRunner::job() const
{
    // The window's thread gets the live value, the job a copy from its last event point. The three
    // readers below work the same way.
    if (onWindowThread())
        return m_windowSettings.job();
    std::lock_guard lock(m_mutex);
    return m_settings.job;
}

JobSizes JobRunner::sizes() const
{
    if (onWindowThread())
        return m_windowSettings.sizes();
    std::lock_guard lock(m_mutex);
    return m_settings.sizes;
}

QString JobRunner::folder() const
{
    if (onWindowThread())
        return m_windowSettings.folder();
    std::lock_guard lock(m_mutex);
    return m_settings.folder;
}

DataKind JobRunner::data() const
{
    if (onWindowThread())
        return m_windowSettings.data();
    std::lock_guard lock(m_mutex);
    return m_settings.data;
}

void JobRunner::processEvents()
{
    if (onWindowThread()) {
        m_window.processEvents();
        return;
    }
    // 5 ms after the last pause the job goes straight on; from 8 ms it asks again.
    if (m_closing || (m_sincePause.isValid() && m_sincePause.elapsed() < kPauseMs))
        return;
    {
        std::lock_guard lock(m_mutex);
        // Set before the signal, as pause() does nothing without it.
        m_pauseAsked = true;
    }
    m_wake.notify_all();
    emit pauseWanted();
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return !m_pauseAsked || m_closing; });
    lock.unlock();
    // Started after the wait, so that time spent in the window does not count towards the next
    // pause.
    m_sincePause.start();
}

bool JobRunner::closing() const
{
    // The window tells windowClosing() as it closes.
    return onWindowThread() ? m_window.closing() : m_closing.load();
}

void JobRunner::jobStarted(const JobStart &r)
{
    // The record is captured by value, because the event may run after the caller's own is gone.
    show([this, r] { m_window.jobStarted(r); });
}

void JobRunner::fileDone(const FileRecord &r)
{
    show([this, r] { m_window.fileDone(r); });
}

void JobRunner::chunkDone(const ChunkRecord &r)
{
    show([this, r] { m_window.chunkDone(r); });
}

void JobRunner::jobDone(const JobRecord &r)
{
    show([this, r] { m_window.jobDone(r); });
}

void JobRunner::jobBegun()
{
    show([this] { m_window.jobBegun(); });
}

void JobRunner::jobEnded(const JobRecord &r)
{
    show([this, r] { m_window.jobEnded(r); });
}

void JobRunner::flipped()
{
    show([this] { m_window.flipped(); });
}

void JobRunner::fileProgressShown(bool shown)
{
    show([this, shown] { m_window.fileProgressShown(shown); });
}

void JobRunner::chunkWritten(std::uint64_t chunk)
{
    show([this, chunk] { m_window.chunkWritten(chunk); });
}

void JobRunner::numberedFile(std::uint64_t i, double count)
{
    show([this, i, count] { m_window.numberedFile(i, count); });
}

void JobRunner::numberedDone(double count)
{
    show([this, count] { m_window.numberedDone(count); });
}

void JobRunner::pieceWritten(std::uint64_t pass, double eachHolds)
{
    show([this, pass, eachHolds] { m_window.pieceWritten(pass, eachHolds); });
}

void JobRunner::fillPlanned(const std::optional<FillPlan> &plan)
{
    show([this, plan] { m_window.fillPlanned(plan); });
}

void JobRunner::fillStarted()
{
    show([this] { m_window.fillStarted(); });
}

void JobRunner::fillStep(std::uint64_t filesComplete)
{
    show([this, filesComplete] { m_window.fillStep(filesComplete); });
}

void JobRunner::failure(const QString &message)
{
    // Unlike show(), this holds the job until the window's failure() has returned or the window is
    // closing.
    showAndWait([&] { m_window.failure(message); });
}

void JobRunner::warning(const QString &text)
{
    showAndWait([&] { m_window.warning(text); });
}

void JobRunner::refusal(const Refusal &r)
{
    showAndWait([&] { m_window.refusal(r); });
}

void JobRunner::sizeOver(double needed, std::uint64_t free)
{
    showAndWait([&] { m_window.sizeOver(needed, free); });
}

}   // namespace zfm
