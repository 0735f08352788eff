// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress.h"

#include "storage/formats.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace zfm::cli {

namespace {

QString bytesText(double b)
{
    if (b >= kGiB)
        return QString::number(b / kGiB, 'f', 2) + QStringLiteral(" GiB");
    return QString::number(b / kMiB, 'f', 1) + QStringLiteral(" MiB");
}

QString timeText(double s)
{
    const long long t = std::llround(s);
    if (t >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(t / 3600)
            .arg(t / 60 % 60, 2, 10, QChar(u'0'))
            .arg(t % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("%1:%2").arg(t / 60).arg(t % 60, 2, 10, QChar(u'0'));
}

QString percent(const Lane::Reading &r)
{
    return QStringLiteral("%1%").arg(
        std::min(100.0, 100.0 * static_cast<double>(r.done) / static_cast<double>(r.total)), 0, 'f', 0);
}

}   // namespace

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

QString statusLine(const std::vector<Lane *> &lanes, double nowMs)
{
    std::vector<std::pair<const Lane *, Lane::Reading>> running;
    for (Lane *lane : lanes) {
        const Lane::Reading r = lane->read(nowMs);
        if (r.running)
            running.emplace_back(lane, r);
    }
    if (running.empty())
        return {};
    std::optional<double> left;
    QStringList parts;
    for (const auto &[lane, r] : running) {
        if (r.secondsLeft)
            left = std::max(left.value_or(0), *r.secondsLeft);
        QString s;
        if (lanes.size() == 1) {
            s = QStringLiteral("file %1/%2  %3")
                    .arg(std::min(r.filesDone + 1, std::max<std::uint64_t>(r.files, 1)))
                    .arg(r.files)
                    .arg(bytesText(static_cast<double>(r.done)));
            if (r.total > 0)
                s += QStringLiteral("  ") + percent(r);
        } else {
            s = lane->label();
            if (r.total > 0)
                s += u' ' + percent(r);
        }
        s += (lanes.size() == 1 ? QStringLiteral("  ") : QStringLiteral(" "))
            + QStringLiteral("%1 MiB/s").arg(r.rate, 0, 'f', 1);
        parts << s;
    }
    QString line = parts.join(QStringLiteral(" | "));
    if (left)
        line += QStringLiteral("  %1 left").arg(timeText(*left));
    return line;
}

}   // namespace zfm::cli
