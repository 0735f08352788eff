// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress.h"

#include "storage/clock.h"
#include "storage/formats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

}   // namespace

void Progress::begin(const JobStart &start)
{
    m_start = start;
    m_running = true;
    m_startMs = preciseMs();
    m_files = m_fileBytes = m_chunkBytes = m_eachHolds = 0;
    m_samples.clear();
}

void Progress::fileDone(std::uint64_t bytes)
{
    ++m_files;
    m_fileBytes += bytes;
    m_chunkBytes = 0;
}

void Progress::chunkDone(std::uint64_t bytes)
{
    m_chunkBytes += bytes;
}

void Progress::eachHolds(std::uint64_t bytes)
{
    m_eachHolds = bytes;
}

std::uint64_t Progress::done() const
{
    return std::max(m_fileBytes + m_chunkBytes, m_eachHolds * m_start.files);
}

QString Progress::line(double nowMs)
{
    if (!m_running)
        return {};
    const std::uint64_t d = done();
    m_samples.emplace_back(nowMs, d);
    while (m_samples.size() > 2 && nowMs - m_samples[1].first >= 1000)
        m_samples.pop_front();
    const auto &[t0, b0] = m_samples.front();
    const double rate = nowMs > t0 ? static_cast<double>(d - b0) / kMiB / ((nowMs - t0) / 1000) : 0;
    const double total = static_cast<double>(m_start.bytes);
    QString s = QStringLiteral("file %1/%2  %3")
                    .arg(std::min(m_files + 1, std::max<std::uint64_t>(m_start.files, 1)))
                    .arg(m_start.files)
                    .arg(bytesText(static_cast<double>(d)));
    if (total > 0)
        s += QStringLiteral("  %1%").arg(std::min(100.0, 100.0 * static_cast<double>(d) / total), 0, 'f', 0);
    s += QStringLiteral("  %1 MiB/s").arg(rate, 0, 'f', 1);
    const double elapsed = (nowMs - m_startMs) / 1000;
    if (total > 0 && d > 0 && elapsed > 0 && static_cast<double>(d) < total)
        s += QStringLiteral("  %1 left")
                 .arg(timeText((total - static_cast<double>(d)) / (static_cast<double>(d) / elapsed)));
    return s;
}

void Progress::draw(double nowMs)
{
    const QByteArray text = line(nowMs).toUtf8();
    std::fprintf(stderr, "\r\033[K%s", text.constData());
    std::fflush(stderr);
    m_drawn = true;
    m_lastDraw = nowMs;
}

void Progress::tick()
{
    if (!m_enabled || !m_running)
        return;
    const double now = preciseMs();
    if (now - m_lastDraw >= 100)
        draw(now);
}

void Progress::clear()
{
    if (m_drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
        m_lastDraw = -1e9;
    }
}

}   // namespace zfm::cli
