// SPDX-License-Identifier: GPL-3.0-or-later
// What a job measured, as records: a file done, a chunk on the drive, the job
// done. The window's list lines and captions, zfm's text, CSV and JSON output
// are renderings of the same records.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace zfm {

enum class Job { Make, Fill, Fragment, Verify, Delete };
QString jobName(Job job);   // "make", "fill", "fragment", "verify", "delete"

// What verify found in one file.
enum class Verdict {
    Ok,
    Corrupt,   // sectors damaged beyond telling what they were
    Changed,   // sectors in their place, some of their bytes not as written
    Overwritten,   // sectors holding another place of the same file
    Swapped,   // sectors holding another file of the same run
    Short,   // fewer bytes than were written
    Stale,   // a file of an earlier run
    Missing,   // a file the run made is not there
    Unreadable,   // it could not be opened or read
};
QString verdictName(Verdict v);   // "ok", "corrupt", ...

struct JobStart {
    Job job = Job::Make;
    std::uint64_t files = 0;   // planned
    std::uint64_t bytes = 0;   // planned
};

struct FileRecord {
    Job job = Job::Make;
    std::uint64_t file = 0;   // its number in its name
    QString path;
    std::uint64_t bytes = 0;   // what it holds (verify: what was read)
    double ms = 0;   // from creating it until it was on the drive (verify: reading it)
    // The numbered job's list line is computed from these, as the window
    // always has: the size as set, and its clock's milliseconds plus one.
    double sizeSetting = 0;
    double lineMs = 0;
    // verify
    std::uint64_t okBytes = 0, badBytes = 0;
    Verdict verdict = Verdict::Ok;
};

struct ChunkRecord {
    Job job = Job::Make;
    std::uint64_t file = 0;
    std::uint64_t chunk = 0;   // 1, 2, ...
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    double ms = 0;
};

struct JobRecord {
    Job job = Job::Make;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    double ms = 0;   // the whole job
    std::int32_t clockMs = 0;   // the same by the window's clock: LabelTime
    std::optional<std::uint64_t> freeBytes;   // after the job; none when it cannot be read
    bool failed = false;
    bool refused = false;   // a setting was refused: nothing was written
    bool stopped = false;
    // Fragmented files: pieces that did not fit on the drive and were skipped.
    std::uint64_t skippedPieces = 0;
    // verify: the verdict over every file.
    std::uint64_t okBytes = 0, badBytes = 0, badFiles = 0;
    bool sizesUnchecked = false;   // zero or random data checked without the size they were made with
    // The fragmented job's summary line is computed from the settings.
    double sizeSetting = 0, countSetting = 0;
};

// Whoever keeps or shows what a job measured.
class Results {
public:
    virtual ~Results() = default;
    virtual void jobStarted(const JobStart &) {}
    virtual void fileDone(const FileRecord &) {}
    virtual void chunkDone(const ChunkRecord &) {}
    virtual void jobDone(const JobRecord &) {}
};

// The two rates the program shows, side by side. The records' MiB per second
// (2^20 bytes per 1000 ms), 0 when no time passed; the window's
// "Mbyte/S", which is bytes per millisecond / 1024 (KiB per ms), as its
// design computes it.
// Hands every record to a front end and, when given, to one more keeper.
class ResultsTee : public Results {
public:
    ResultsTee(Results &first, Results *second) : m_first(first), m_second(second) {}
    void jobStarted(const JobStart &r) override;
    void fileDone(const FileRecord &r) override;
    void chunkDone(const ChunkRecord &r) override;
    void jobDone(const JobRecord &r) override;

private:
    Results &m_first;
    Results *m_second;
};

double mibPerSecond(std::uint64_t bytes, double ms);
double windowRate(double bytes, double ms);

// "done", "stopped", "failed", "refused", "incomplete" (pieces skipped);
// verify: "ok", "mismatch", "stopped", "failed".
QString jobStatus(const JobRecord &r);

// The window's lines, which zfm's text output prints too. listLine is empty
// for records the list never shows.
QString listLine(const FileRecord &r);
QString listLine(const JobRecord &r);
// "0003 : 1,250mSec :52.4Mbyte/S" for one numbered file.
QString resultLine(double counter, double ms, double size);
// "64.00Mbyte X 4 : 52.4Mbyte/sec" after a fragmented job that wrote `bytes`
// (size times count when every piece was written).
QString fragmentSummary(double size, double count, double bytes, double elapsedMs);
QString timeCaption(const JobRecord &r);   // LabelTime: "1,250mSec"
// LabelFree: " 1234.56 Mbyte Free", or " unknown"
QString freeCaption(const JobRecord &r);
QString freeCaption(std::optional<std::uint64_t> freeBytes);
QString freeCaption(double freeMB);
// Fill Disk's step: "3Files complete".
QString fillStepLine(std::uint64_t filesComplete);

// zfm's renderings, each a line without its newline.
QString textLine(const FileRecord &r);   // verify's per-file line (others: the list line)
QString textLine(const ChunkRecord &r);
QString textSummary(const JobRecord &r);   // the lines after the records
QString csvHeader();
QString csvLine(const FileRecord &r);
QString csvLine(const ChunkRecord &r);
QString csvLine(const JobRecord &r);
QString jsonLine(const FileRecord &r);
QString jsonLine(const ChunkRecord &r);
QString jsonLine(const JobRecord &r);

}   // namespace zfm
