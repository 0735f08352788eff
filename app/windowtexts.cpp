// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/windowtexts.h"

#include "storage/formats.h"

#include <cmath>

namespace zfm::window {

JobSizes sizesFromTexts(const QString &size, const QString &count, const QString &split)
{
    return {toNumber(size), toNumber(count), toNumber(split)};
}

QString countDuring(std::uint64_t i, double count)
{
    return plain(static_cast<double>(i)) + u'/' + plain(count);
}

QString countAfter(double count)
{
    return plain(count);
}

QString fsizeAtStart()
{
    return QStringLiteral("0");
}

QString fsizeAfterChunk(std::uint64_t chunk)
{
    return plain(64.0 * static_cast<double>(chunk));
}

QString fsizeHeld(double eachHolds)
{
    return plain(std::floor(eachHolds / kMiB));
}

QString planCount(const std::optional<FillPlan> &plan)
{
    return plan ? plain(static_cast<double>(plan->count)) : QStringLiteral("?");
}

QString planRest(const std::optional<FillPlan> &plan)
{
    return plan ? plain(static_cast<double>(plan->rest)) : QStringLiteral("?");
}

QString fillStart()
{
    return QStringLiteral("Start DiskFill");
}

}   // namespace zfm::window
