// SPDX-License-Identifier: GPL-3.0-or-later
// What a job measured, as records: a file done, a chunk on the drive, the job
// done. The window's list lines and captions, zfm's text, CSV and JSON output
// are renderings of the same records.
#pragma once

#include "storage/driveinfo.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

enum class Job { Make, Fill, Fragment, Verify, Delete, Probe, Speed };
QString jobName(Job job);   // "make", "fill", "fragment", "verify", "delete", "probe", "speed"
std::optional<Job> jobNamed(const QString &name);   // the job jobName() names, or none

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
    Unreadable,   // it could not be opened, or some of it not read
    Zeroed,   // sectors that read back as zeros
    OtherRun,   // a junk file the run checked did not make: left out of the verdict
    Unstamped,   // no stamp at all, in a file the run checked did not make: left out
};
QString verdictName(Verdict v);   // "ok", "corrupt", ...

// Where verify's reads come from: the drive (direct reads past the cache),
// the drive after the block device's cache was dropped (a FUSE file system
// over a device), or maybe a cache that could not be dropped.
enum class ReadFrom { Drive, CacheDropped, MayBeCached };
QString readFromName(ReadFrom r);   // "drive", "cache-dropped", "may-be-cached"

// How a file's bytes went to the drive: straight, past the page cache, or
// through it.
enum class WriteIo { Direct, Buffered };
QString ioName(WriteIo io);   // "direct", "buffered"

// What was run, where and when: the record that opens a run's output, one
// for each folder. Settings a job does not take, and facts the system does
// not tell, are empty.
struct RunRecord {
    QString program, version;
    QString started;   // ISO 8601, UTC, to the millisecond
    QString host;
    Job job = Job::Make;
    std::optional<std::uint64_t> size;   // bytes per file, as the job rounds them
    std::optional<double> count, pieces;   // as set
    QString data;   // "zero", "random", "stamped"; verify: empty when told by each file
    std::uint64_t chunkBytes = 0;
    QString folder;
    DriveInfo drive;
    std::optional<std::uint64_t> freeBytes;   // at the start
    std::optional<double> maxRate;   // bytes a second
    std::optional<std::uint64_t> leave;   // Fill Disk's reserve
    std::optional<ReadFrom> readFrom;   // a run that reads back: how it will read
    std::optional<WriteIo> io;   // a run that writes: how its files will go, as far as can be told
};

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
    std::optional<std::uint64_t> firstBad;   // the offset of its first byte not as written
    std::optional<WriteIo> io;   // a written file: how it went
    QString folder;   // set by a front end that runs jobs in several folders
};

struct ChunkRecord {
    Job job = Job::Make;
    std::uint64_t file = 0;
    std::uint64_t chunk = 0;   // 1, 2, ...
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    double ms = 0;
    QString folder;   // set by a front end that runs jobs in several folders
    std::optional<double> celsius =
        std::nullopt;   // the drive's temperature as the chunk was written, where it tells one
};

// The run a verify checked: which one, where it ran, and how it ended.
struct CheckedRun {
    // Failed: on an error; Early: it never recorded its end; Unknown: its
    // head could not be read.
    enum class End { Done, Stopped, Full, Failed, Early, Unknown };
    Job job = Job::Make;   // make, fill or fragment
    std::uint64_t id = 0;   // its start, in nanoseconds since 1970
    QString host;   // empty when its head sector could not be read
    End end = End::Early;
    std::uint64_t files = 0;   // the files it made (Early, Unknown: as far as they were found)
    bool justWritten = false;   // the run this zfm just wrote (--verify)
};
QString endName(CheckedRun::End end);   // "done", "stopped", "full", "failed", "early", "unknown"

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
    // The first byte not as written: its file and its offset in it.
    QString firstBadPath;
    std::optional<std::uint64_t> firstBadOffset;
    std::vector<CheckedRun> runs;   // stamped data: the runs checked (numbered, fragmented files)
    std::uint64_t otherRunFiles = 0;   // junk files no run checked made
    std::uint64_t unstampedFiles = 0;   // of those, the ones with no stamp at all
    bool unchecked = false;   // stamped data: no file held a stamp to check against
    std::optional<ReadFrom> readFrom;   // verify: how it read
    // verify after a fill: free space the fill could not write (held for
    // root), so that what is there was not checked.
    std::uint64_t reservedForRoot = 0;
    // A writing job's files, by how they went to the drive.
    std::uint64_t directFiles = 0, bufferedFiles = 0;
    // The fragmented job's summary line is computed from the settings.
    double sizeSetting = 0, countSetting = 0;
    QString folder;   // set by a front end that runs jobs in several folders
};

// What a job wrote as stamped data, for a read-back of just that: its run,
// its kind of files, and where it ended.
struct RunWritten {
    std::uint64_t run = 0;
    bool fragments = false;   // ZindrelFileflg files, else numbered ones
    std::uint64_t files = 0;   // files made
    std::uint64_t fileBytes = 0;   // a whole file's bytes as planned
    std::uint64_t lastBytes = 0;   // what the last file holds
    std::uint64_t end = 0;   // as a run's head tells it (storage/stamp.h)
    bool fill = false;
    // A fill: free space it could not write, which the file system holds
    // in reserve for root (0 for root, who may write it).
    std::uint64_t reservedForRoot = 0;
};

// A quick probe of a drive: stamped blocks written at places spread over
// its free space, each read back. How a block read back:
enum class PointState {
    Ok,   // as written
    Zero,   // zeros: the drive lost it
    OtherPoint,   // another block of the probe: the drive put that one here too (it wraps)
    Other,   // other data: an earlier run's, or what the drive held before
    Unreadable,   // the read failed
    Unwritten,   // the write failed
};
QString pointStateName(PointState s);   // "ok", "zero", "other-point", "other", "unreadable", "unwritten"

struct ProbePointRecord {
    int round = 1;   // 1, then each round between the bounds found
    std::uint64_t file = 1;   // the probe file's number (ZindrelFileprobe1.junk: 1)
    QString path;
    std::uint64_t offset = 0;   // in the file
    std::uint64_t where = 0;   // on the file system's device, or in the reserved space
    std::uint64_t bytes = 0;
    PointState state = PointState::Ok;
    std::optional<std::uint64_t> holds;   // OtherPoint: where the block it holds was written
    QString folder;   // set by a front end that runs jobs in several folders
};

// The probe's verdict: the data stays as written below heldLow, and is lost
// from heldHigh on (both in the same terms as the points' `where`).
struct ProbeRecord {
    // Faulty: blocks failed with I/O errors, yet blocks past them held.
    enum class Status { Honest, Counterfeit, Faulty, Unproven, Stopped, Failed, CannotProbe, Refused };
    Status status = Status::Failed;
    std::uint64_t reserved = 0;   // bytes reserved, in `files` files
    std::uint64_t files = 0;
    std::uint64_t points = 0, okPoints = 0;
    int rounds = 0;
    // Places are addresses on the file system's device (from the file
    // system's own map of the files), else places in the reserved space.
    bool addressed = false;
    std::uint64_t span = 0;   // the device's bytes, or the bytes reserved
    std::uint64_t heldLow = 0, heldHigh = 0;
    std::optional<PointState> lostAs;   // Counterfeit: how the first block past heldHigh read back
    // What new files can hold below heldHigh: the free space the probe
    // reserved there (the file system's own tables and other files lie there too).
    std::uint64_t usable = 0;
    // Blocks that failed with an I/O error below blocks that held, the
    // lowest of them, and the system's reason for the first failure.
    std::uint64_t badBlocks = 0;
    std::optional<std::uint64_t> firstBadBlock;
    int error = 0;
    // Free space the probe could not reserve because the file system holds
    // it for root, and how much of the drive's far end lies past what it
    // reserved: never checked.
    std::uint64_t reservedForRoot = 0;
    std::uint64_t farEndUnchecked = 0;
    // A device probed whole: its path, the blocks kept and put back, and
    // whether they all read back as they were.
    QString device;
    std::uint64_t keptBlocks = 0;
    std::optional<bool> restored;
    double ms = 0;
    std::optional<ReadFrom> readFrom;
    QString folder;   // set by a front end that runs jobs in several folders
};
QString probeStatusName(ProbeRecord::Status s);   // "honest", "counterfeit", "faulty", "unproven", ...

// One test of a speed run, as it ran once. Rates in both units: MB/s (10^6
// bytes a second, as drives and cards state theirs) and MiB/s (2^20).
struct SpeedTestRecord {
    QString test;   // "SEQ1M Q8T1", "RND4K Q32T1", ...
    QString kind;   // "read", "write" or "mix" (70 % reads)
    int run = 1;
    bool random = false;
    int readPercent = 100;
    std::uint64_t block = 0;
    unsigned depth = 1, threads = 1;
    QString engine;   // "io_uring" or "threads"
    WriteIo io = WriteIo::Direct;   // direct, or buffered with the cache dropped before reading
    std::uint64_t ops = 0, bytes = 0;
    double ms = 0;
    // Latency of one operation, in microseconds.
    double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
    bool stopped = false;   // ended by Stop before its time
    QString folder;
    double mbPerSecond() const { return ms > 0 ? static_cast<double>(bytes) / ms / 1000.0 : 0; }
    double iops() const { return ms > 0 ? static_cast<double>(ops) * 1000.0 / ms : 0; }
};

// A class mark printed on a card, and what it promises: a sustained
// sequential write (MB/s), and for the application classes random 4 KiB
// reads and writes a second.
struct ClassMark {
    QString mark;   // "C10", "U3", "V30", "A1", ...
    double sequentialWrite = 0;
    double randomReads = 0, randomWrites = 0;
};
// A mark as printed (any case), or none for one the program does not know.
std::optional<ClassMark> classMarkNamed(const QString &mark);
// Every mark the program knows, in the order cards print them.
std::vector<ClassMark> knownClassMarks();

// Whether a run's figures meet a mark: each figure against its bar; a
// figure the run did not measure is none, and misses.
struct MarkVerdict {
    ClassMark mark;
    double sequentialWrite = 0;
    std::optional<double> randomReads, randomWrites;
    bool met() const;
};

// A speed run: the test file written, the tests' records, the marks judged.
struct SpeedRecord {
    enum class Status { Done, Stopped, Failed, Refused };
    Status status = Status::Failed;
    std::uint64_t fileBytes = 0;   // the test file
    double writeMs = 0;   // its writing, to the last byte on the drive
    // The slowest stretch of 64 MiB (or the whole file, if smaller) as the
    // file was written: what the drive keeps up once a cache is full.
    double sustainedMBps = 0;
    WriteIo io = WriteIo::Direct;
    QString engine, engineNote;
    std::vector<MarkVerdict> marks;
    QString folder;
    bool marksMet() const;
};
QString speedStatusName(SpeedRecord::Status s);   // "done", "stopped", "failed", "refused"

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

}   // namespace zfm
