// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/progress.h"

#include "storage/formats.h"

#include <algorithm>

namespace zfm {

// Keeps one job's byte and file totals behind a mutex, so that the job's thread can feed them
// while a front end reads them from another. A job starts by zeroing the totals and noting where
// the writer's counter stands; files, chunks and side-by-side growth then add to them. A reading
// takes the largest of the counts as the bytes done, adds it to a short run of samples for the
// rate, and judges the time left from the average since the start.
void Lane::setCounter(std::function<std::uint64_t()> counter)
{
    std::lock_guard lock(m_mutex);
    m_counter = std::move(counter);
}

void Lane::begin(const JobStart &start, double nowMs)
{
    std::lock_guard lock(m_mutex);
    m_start = start;
    m_running = true;
    m_startMs = nowMs;
    m_files = m_fileBytes = m_chunkBytes = m_eachHolds = 0;
    m_counterBase = m_counter ? m_counter() : 0;
    m_samples.clear();
}

void Lane::fileDone(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    ++m_files;
    m_fileBytes += bytes;
    // The file's full size now stands for its chunks, which would otherwise count twice.
    m_chunkBytes = 0;
}

void Lane::chunkDone(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_chunkBytes += bytes;
}

void Lane::eachHolds(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_eachHolds = bytes;
}

void Lane::end()
{
    std::lock_guard lock(m_mutex);
    m_running = false;
}

Lane::Reading Lane::read(double nowMs)
{
    std::lock_guard lock(m_mutex);
    Reading r;
    r.running = m_running;
    if (!m_running)
        return r;
    std::uint64_t done = std::max(m_fileBytes + m_chunkBytes, m_eachHolds * m_start.files);
    if (m_counter)
        done = std::max(done, m_counter() - m_counterBase);
    r.files = m_start.files;
    r.filesDone = m_files;
    r.done = done;
    r.total = m_start.bytes;
    m_samples.emplace_back(nowMs, done);
    // With samples at 0, 400, 1000 and 1400 ms, the one at 0 goes, and the rate spans 400 to 1400.
    while (m_samples.size() > 2 && nowMs - m_samples[1].first >= 1000)
        m_samples.pop_front();
    const auto &[t0, b0] = m_samples.front();
    r.rate = nowMs > t0 ? static_cast<double>(done - b0) / kMiB / ((nowMs - t0) / 1000) : 0;
    // From the average so far: steady from the first second on.
    const double elapsed = (nowMs - m_startMs) / 1000;
    if (r.total > 0 && done > 0 && elapsed > 0 && done < r.total)
        r.secondsLeft = static_cast<double>(r.total - done) / (static_cast<double>(done) / elapsed);
    return r;
}

}   // namespace zfm
