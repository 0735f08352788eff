// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/jobthread.h"

#include <utility>

namespace zfm {

JobThread::JobThread(FrontEnd front) : m_front(std::move(front)) {}

JobThread::~JobThread()
{
    end();
    join();
}

bool JobThread::onJobThread() const
{
    return std::this_thread::get_id() == m_jobThread.load();
}

bool JobThread::start(std::function<void(const StopToken &)> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_running || m_ending)
            return false;
    }
    join();   // the last job's thread, which has ended
    const JobSettings &s = m_front.settings;
    Values now{s.job(), s.sizes(), s.folder(), s.data(), s.tuning()};
    StopToken stop;
    {
        std::lock_guard lock(m_mutex);
        m_settings = std::move(now);
        m_stop = stop;
        m_running = true;
        m_holds = m_answers = 0;
    }
    m_thread = std::thread([this, job = std::move(job), stop] {
        m_jobThread = std::this_thread::get_id();
        job(stop);
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
            m_jobThread = std::thread::id();
            // Commands the job did not reach an event point for.
            for (JobCommand &c : m_inbox)
                m_leftover.push_back(std::move(c));
            m_inbox.clear();
            wake = m_events.empty() && (!m_leftover.empty() || m_front.ended);
            m_endedUnshown = static_cast<bool>(m_front.ended);
        }
        if (wake)
            m_front.wake();
    });
    return true;
}

bool JobThread::busy() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void JobThread::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_running)
        m_stop.request();
}

bool JobThread::stopRequested() const
{
    std::lock_guard lock(m_mutex);
    return m_stop.requested();
}

void JobThread::send(const JobCommand &c)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_running) {
            m_inbox.push_back(c);
            m_wake.notify_all();
            return;
        }
    }
    if (std::holds_alternative<cmd::DelFiles>(c) || std::holds_alternative<cmd::SetData>(c))
        m_front.act(c);
}

void JobThread::end()
{
    std::lock_guard lock(m_mutex);
    m_ending = true;
    m_stop.request();
    m_wake.notify_all();
}

void JobThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void JobThread::drain()
{
    std::vector<JobEvent> events;
    std::vector<JobCommand> leftover;
    bool ended;
    {
        std::lock_guard lock(m_mutex);
        events.swap(m_events);
        leftover.swap(m_leftover);
        ended = std::exchange(m_endedUnshown, false);
    }
    // Shown in stretches that end at a message box: once the front end has
    // shown it (and the user closed it), the job that waits for it goes on.
    std::vector<JobEvent> stretch;
    for (JobEvent &e : events) {
        const bool holds = holdsJob(e);
        stretch.push_back(std::move(e));
        if (!holds)
            continue;
        m_front.show(std::exchange(stretch, {}));
        std::lock_guard lock(m_mutex);
        ++m_answers;
        m_wake.notify_all();
    }
    if (!stretch.empty())
        m_front.show(stretch);
    for (const JobCommand &c : leftover)
        if (std::holds_alternative<cmd::DelFiles>(c) || std::holds_alternative<cmd::SetData>(c))
            m_front.act(c);
    if (ended)
        m_front.ended();
}

JobThread::Values JobThread::Snapshot::read() const
{
    std::lock_guard lock(m_owner.m_mutex);
    return m_owner.m_settings;
}

// --- JobView ---

void JobThread::post(const JobEvent &e)
{
    if (!onJobThread()) {
        m_front.show({e});   // the front end's own work, while no job tells it anything
        return;
    }
    bool first;
    {
        std::lock_guard lock(m_mutex);
        first = m_events.empty();
        m_events.push_back(e);
    }
    if (first)
        m_front.wake();
    if (!holdsJob(e))
        return;
    // A message box: the job goes on once the front end has shown it and
    // the user has closed it, or the window goes away.
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return m_ending || m_answers > 0; });
    if (m_answers > 0)
        --m_answers;
}

void JobThread::takeCommands(std::unique_lock<std::mutex> &lock)
{
    while (!m_inbox.empty()) {
        const JobCommand c = std::move(m_inbox.front());
        m_inbox.pop_front();
        if (const auto *f = std::get_if<cmd::SetFolder>(&c)) {
            m_settings.folder = f->folder;
        } else if (const auto *d = std::get_if<cmd::SetData>(&c)) {
            m_settings.data = d->data;
            lock.unlock();
            m_front.act(c);
            lock.lock();
        } else if (std::holds_alternative<cmd::Hold>(c)) {
            ++m_holds;
        } else if (std::holds_alternative<cmd::Release>(c)) {
            --m_holds;
        } else {
            lock.unlock();
            m_front.act(c);
            lock.lock();
        }
    }
}

bool JobThread::eventPoint()
{
    if (!onJobThread())
        return !m_ending;
    std::unique_lock lock(m_mutex);
    for (;;) {
        takeCommands(lock);
        if (m_ending)
            return false;
        if (m_holds <= 0)
            return true;
        // The folder picker is open: the job waits here until it closes.
        m_wake.wait(lock, [&] { return m_ending || !m_inbox.empty(); });
    }
}

}   // namespace zfm
