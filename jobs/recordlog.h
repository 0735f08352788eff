// SPDX-License-Identifier: GPL-3.0-or-later
// The last job's records, kept in the order they came, for whoever shows or
// saves them after the job (the window's copy, CSV and speed graph).
#pragma once

#include "jobs/results.h"

#include <QString>
#include <variant>
#include <vector>

namespace zfm {

using Record = std::variant<FileRecord, ChunkRecord, JobRecord>;

class RecordLog : public Results {
public:
    void clear();
    const std::vector<Record> &records() const { return m_records; }
    bool empty() const { return m_records.empty(); }
    // Grows with every record: a reader can tell whether anything came since it looked.
    unsigned long long generation() const { return m_generation; }

    void fileDone(const FileRecord &r) override { add(r); }
    void chunkDone(const ChunkRecord &r) override { add(r); }
    void jobDone(const JobRecord &r) override { add(r); }

    // The records as `zfm --format csv --chunks` prints them, header first.
    QString csv() const;

private:
    template <class R>
    void add(const R &r)
    {
        m_records.emplace_back(std::in_place_type<R>, r);
        ++m_generation;
    }
    std::vector<Record> m_records;
    unsigned long long m_generation = 0;
};

// A point of the speed graph: a chunk of a file on the drive, or a whole
// file that had no chunks of its own.
struct SpeedPoint {
    double gib = 0;   // written so far, at the end of this point
    double mibPerS = 0;
    std::uint64_t file = 0;
};
std::vector<SpeedPoint> speedPoints(const std::vector<Record> &records);
double median(std::vector<double> values);   // 0 for none

}   // namespace zfm
