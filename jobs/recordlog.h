// SPDX-License-Identifier: GPL-3.0-or-later
// The last job's records, kept in the order they came, for whoever shows or
// saves them after the job (the window's copy, CSV and speed graph).
#pragma once

#include "jobs/results.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace zfm {

using Record = std::variant<FileRecord, ChunkRecord, JobRecord>;

class RecordLog : public Results {
public:
    void clear();
    // What was run, where and when: the first row of the CSV.
    void runStarted(const RunRecord &r);
    const std::optional<RunRecord> &run() const { return m_run; }
    const std::vector<Record> &records() const { return m_records; }
    bool empty() const { return m_records.empty(); }
    // Grows with every record: a reader can tell whether anything came since it looked.
    unsigned long long generation() const { return m_generation; }

    void fileDone(const FileRecord &r) override { add(r); }
    void chunkDone(const ChunkRecord &r) override { add(r); }
    void jobDone(const JobRecord &r) override { add(r); }

    // The records as `zfm --format csv --chunks` prints them, header first.
    QString csv() const;
    // The same as `zfm --format json --chunks`: the run's, then a line a record.
    QString jsonLines() const;

private:
    template <class R>
    void add(const R &r)
    {
        m_records.emplace_back(std::in_place_type<R>, r);
        ++m_generation;
    }
    std::vector<Record> m_records;
    std::optional<RunRecord> m_run;
    unsigned long long m_generation = 0;
};

// RFC 4180 fields, quotes doubled; rows end at a newline outside quotes.
// Each row with the line it begins on. False when `progress` gave up.
bool csvTable(const QString &text, std::vector<QStringList> &rows, std::vector<qsizetype> &lines,
              const std::function<bool(double)> &progress = {});

// A run read back from a CSV that the window or zfm wrote, or from zfm's
// JSON lines (as the history keeps them).
struct LoadedRun {
    std::optional<RunRecord> run;   // none in a CSV without one
    std::vector<Record> records;
};
// Reads the columns it knows by their names in the header, so a CSV from an
// older or newer version still reads. A row whose time or rate no drive can
// have (not a number, infinite, negative, beyond a million MiB/s) is left
// out and named in `leftOut` ("line 7: ..."). Fails with `why` set when the
// text is not such a CSV, or holds no usable row. `progress`, when given, is
// told how far it has got (0 to 1) and may answer false to give up.
std::optional<LoadedRun> readRunCsv(const QString &text, QString *why, QStringList *leftOut = nullptr,
                                    const std::function<bool(double)> &progress = {});
// "sdb /mnt/usb, 2026-12-20 10:00": the disk (or else the file system) and folder, and the
// start time to the minute; `fallback` when the run record tells nothing.
QString runName(const std::optional<RunRecord> &run, const QString &fallback);

// A point of the speed graph: a chunk of a file on the drive, or a whole
// file that had no chunks of its own.
struct SpeedPoint {
    double gib = 0;   // written so far, at the end of this point
    double mibPerS = 0;
    std::uint64_t file = 0;
    std::uint64_t chunk = 0;   // 0: the whole file
    std::uint64_t offset = 0;   // in the file
    std::uint64_t bytes = 0;
    double ms = 0;
    std::optional<double> celsius = std::nullopt;   // the drive's temperature, where it told one
};
std::vector<SpeedPoint> speedPoints(const std::vector<Record> &records);
// The same points, a record at a time: what a reader keeps of a run of a
// million files is its points, not its records.
class SpeedPointsOf {
public:
    void add(const Record &record);
    const std::vector<SpeedPoint> &points() const { return m_points; }

private:
    std::vector<SpeedPoint> m_points;
    double m_bytes = 0;
    bool m_chunksOfThisFile = false;   // the file being written has chunk points
};
double median(std::vector<double> values);   // 0 for none

// A run's speeds in brief. mean is all its bytes over all its time. Where,
// after the first GiB, the rate falls below half the first GiB's median and
// stays there (in the median of the GiB that follows: a drive's fast cache
// is full), the drive slows, and sustained is the rate from there on.
struct CurveSummary {
    double min = 0, median = 0, mean = 0, max = 0;
    std::optional<double> slowsAfterGiB;
    std::optional<double> sustained;   // MiB/s from the slowdown on
    // The drive's temperature at the first point, and where it slows
    // (each where the drive told it): a slowdown of a hot drive.
    std::optional<double> celsiusAtStart, celsiusWhereSlows;
};
CurveSummary summarize(const std::vector<SpeedPoint> &points);
// Whether the drive was hotter where it slows: "the drive at 61 °C there,
// 35 °C at the start"; empty where it slows not, or told no temperature.
QString slowdownHeat(const CurveSummary &s);

}   // namespace zfm
