// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/recordlog.h"

#include "storage/formats.h"

#include <algorithm>

namespace zfm {

void RecordLog::clear()
{
    m_records.clear();
    ++m_generation;
}

QString RecordLog::csv() const
{
    QString out = csvHeader() + u'\n';
    for (const Record &r : m_records)
        out += std::visit([](const auto &rec) { return csvLine(rec); }, r) + u'\n';
    return out;
}

std::vector<SpeedPoint> speedPoints(const std::vector<Record> &records)
{
    std::vector<SpeedPoint> points;
    double bytes = 0;
    bool chunksOfThisFile = false;   // the file being written has chunk points
    for (const Record &r : records) {
        if (const auto *c = std::get_if<ChunkRecord>(&r)) {
            if (c->job == Job::Verify)
                continue;
            bytes += static_cast<double>(c->bytes);
            points.push_back({bytes / kGiB, mibPerSecond(c->bytes, c->ms), c->file});
            chunksOfThisFile = true;
        } else if (const auto *f = std::get_if<FileRecord>(&r)) {
            if (f->job == Job::Verify)
                continue;
            if (!chunksOfThisFile) {
                bytes += static_cast<double>(f->bytes);
                points.push_back({bytes / kGiB, mibPerSecond(f->bytes, f->ms), f->file});
            }
            chunksOfThisFile = false;
        }
    }
    return points;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2)
        return upper;
    return (*std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid)) + upper) / 2;
}

}   // namespace zfm
