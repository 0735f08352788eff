// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress.h"

#include "storage/formats.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace zfm::cli {

namespace {

// From 1 GiB up the size is in GiB with two decimals, below it in MiB with one: 1536 MiB reads
// 1.50 GiB, zero 0.0 MiB.
QString bytesText(double b)
{
    if (b >= kGiB)
        return QString::number(b / kGiB, 'f', 2) + QStringLiteral(" GiB");
    return QString::number(b / kMiB, 'f', 1) + QStringLiteral(" MiB");
}

QString timeText(double s)
{
    // Rounded before it is split, so 59.6 s reads 1:00 and not 0:60; 3725 s reads 1:02:05.
    const long long t = std::llround(s);
    if (t >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(t / 3600)
            .arg(t / 60 % 60, 2, 10, QChar(u'0'))
            .arg(t % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("%1:%2").arg(t / 60).arg(t % 60, 2, 10, QChar(u'0'));
}

// Needs a total above 0, which both callers check first; a count past the total still shows 100%.
QString percent(const Lane::Reading &r)
{
    return QStringLiteral("%1%").arg(
        std::min(100.0, 100.0 * static_cast<double>(r.done) / static_cast<double>(r.total)), 0, 'f', 0);
}

}   // namespace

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
    // The jobs run side by side, so the longest estimate counts: 90 s and 30 s give 1:30 left.
    // Lanes without one are passed over.
    std::optional<double> left;
    QStringList parts;
    for (const auto &[lane, r] : running) {
        if (r.secondsLeft)
            left = std::max(left.value_or(0), *r.secondsLeft);
        QString s;
        // Goes by all lanes, not the running ones: the last of several folders still running keeps
        // its label.
        if (lanes.size() == 1) {
            // The file in progress is one past those done; with 3 of 3 done it stays 3/3.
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
