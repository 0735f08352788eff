// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/results.h"

#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <string_view>

namespace zfm {

// Turns the records and enum values of jobs into the short strings shown for them, and computes
// the rates and judgements those strings rest on. The switches that name enum values have no
// default, so a compiler can warn when a new value has no name; a value outside the enum gives an
// empty string. For the window's lines, listLine decides whether a record has one and passes its
// figures to resultLine or fragmentSummary, which both take their rate from windowRate. The
// functions keep no state between calls; ResultsTee holds just its two receivers.
QString jobName(Job job)
{
    switch (job) {
    case Job::Make:
        return QStringLiteral("make");
    case Job::Fill:
        return QStringLiteral("fill");
    case Job::Fragment:
        return QStringLiteral("fragment");
    case Job::Verify:
        return QStringLiteral("verify");
    case Job::Delete:
        return QStringLiteral("delete");
    case Job::Probe:
        return QStringLiteral("probe");
    case Job::Speed:
        return QStringLiteral("speed");
    }
    return {};
}

// Inverts jobName by trying each job in turn, so the two cannot disagree on spelling. The list is
// kept by hand: a job added to the enum but not here is never found. The match is case-sensitive,
// and an empty name gives none.
std::optional<Job> jobNamed(const QString &name)
{
    for (const Job j : {Job::Make, Job::Fill, Job::Fragment, Job::Verify, Job::Delete, Job::Probe, Job::Speed})
        if (jobName(j) == name)
            return j;
    return std::nullopt;
}

// Whatever is not Direct is called buffered, so a third way to write would need its own branch
// here; unlike a switch, this draws no compiler warning.
QString ioName(WriteIo io)
{
    return io == WriteIo::Direct ? QStringLiteral("direct") : QStringLiteral("buffered");
}

QString pointStateName(PointState s)
{
    switch (s) {
    case PointState::Ok:
        return QStringLiteral("ok");
    case PointState::Zero:
        return QStringLiteral("zero");
    case PointState::OtherPoint:
        return QStringLiteral("other-point");
    case PointState::Other:
        return QStringLiteral("other");
    case PointState::Unreadable:
        return QStringLiteral("unreadable");
    case PointState::Unwritten:
        return QStringLiteral("unwritten");
    }
    return {};
}

QString probeStatusName(ProbeRecord::Status s)
{
    switch (s) {
    case ProbeRecord::Status::Honest:
        return QStringLiteral("honest");
    case ProbeRecord::Status::Counterfeit:
        return QStringLiteral("counterfeit");
    case ProbeRecord::Status::Faulty:
        return QStringLiteral("faulty");
    case ProbeRecord::Status::Unproven:
        return QStringLiteral("unproven");
    case ProbeRecord::Status::Stopped:
        return QStringLiteral("stopped");
    case ProbeRecord::Status::Failed:
        return QStringLiteral("failed");
    case ProbeRecord::Status::CannotProbe:
        return QStringLiteral("cannot-probe");
    case ProbeRecord::Status::Refused:
        return QStringLiteral("refused");
    }
    return {};
}

// The figures follow ClassMark's field order: sequential MB/s, random reads, random writes. A1
// thus asks for 10 MB/s, 1500 reads and 500 writes a second. A zero means the mark promises
// nothing there, which MarkVerdict::met() relies on.
std::vector<ClassMark> knownClassMarks()
{
    // The SD Association's classes: speed (C), UHS speed (U) and video speed
    // (V) classes promise a minimum sustained sequential write; application
    // performance classes (A) also random 4 KiB reads and writes a second.
    return {
        {QStringLiteral("C2"), 2, 0, 0},        {QStringLiteral("C4"), 4, 0, 0},
        {QStringLiteral("C6"), 6, 0, 0},        {QStringLiteral("C10"), 10, 0, 0},
        {QStringLiteral("U1"), 10, 0, 0},       {QStringLiteral("U3"), 30, 0, 0},
        {QStringLiteral("V6"), 6, 0, 0},        {QStringLiteral("V10"), 10, 0, 0},
        {QStringLiteral("V30"), 30, 0, 0},      {QStringLiteral("V60"), 60, 0, 0},
        {QStringLiteral("V90"), 90, 0, 0},      {QStringLiteral("A1"), 10, 1500, 500},
        {QStringLiteral("A2"), 10, 4000, 2000},
    };
}

// Spaces around the mark and its case are ignored, so " v30 " finds V30. The result is a copy of
// the table's entry, in the table's spelling, and outlives the temporary table searched here.
std::optional<ClassMark> classMarkNamed(const QString &mark)
{
    for (const ClassMark &m : knownClassMarks())
        if (m.mark.compare(mark.trimmed(), Qt::CaseInsensitive) == 0)
            return m;
    return std::nullopt;
}

bool MarkVerdict::met() const
{
    // A bar of zero passes even with no figure measured, while a real bar needs a figure that
    // reaches it. V30 with 31 MB/s and no random tests is met; A1 with 12 MB/s and 1600 reads but
    // no write figure is not.
    auto meets = [](const std::optional<double> &figure, double bar) { return bar <= 0 || (figure && *figure >= bar); };
    return sequentialWrite >= mark.sequentialWrite && meets(randomReads, mark.randomReads)
        && meets(randomWrites, mark.randomWrites);
}

// True when no marks were asked for, since all_of holds for an empty list. The run's status plays
// no part, so a caller must look at that separately.
bool SpeedRecord::marksMet() const
{
    return std::all_of(marks.begin(), marks.end(), [](const MarkVerdict &v) { return v.met(); });
}

QString speedStatusName(SpeedRecord::Status s)
{
    switch (s) {
    case SpeedRecord::Status::Done:
        return QStringLiteral("done");
    case SpeedRecord::Status::Stopped:
        return QStringLiteral("stopped");
    case SpeedRecord::Status::Failed:
        return QStringLiteral("failed");
    case SpeedRecord::Status::Refused:
        return QStringLiteral("refused");
    }
    return {};
}

QString verdictName(Verdict v)
{
    switch (v) {
    case Verdict::Ok:
        return QStringLiteral("ok");
    case Verdict::Corrupt:
        return QStringLiteral("corrupt");
    case Verdict::Changed:
        return QStringLiteral("changed");
    case Verdict::Overwritten:
        return QStringLiteral("overwritten");
    case Verdict::Swapped:
        return QStringLiteral("swapped");
    case Verdict::Short:
        return QStringLiteral("short");
    case Verdict::Stale:
        return QStringLiteral("stale");
    case Verdict::Missing:
        return QStringLiteral("missing");
    case Verdict::Unreadable:
        return QStringLiteral("unreadable");
    case Verdict::Zeroed:
        return QStringLiteral("zeroed");
    case Verdict::OtherRun:
        return QStringLiteral("other-run");
    case Verdict::Unstamped:
        return QStringLiteral("unstamped");
    }
    return {};
}

QString readFromName(ReadFrom r)
{
    switch (r) {
    case ReadFrom::Drive:
        return QStringLiteral("drive");
    case ReadFrom::CacheDropped:
        return QStringLiteral("cache-dropped");
    case ReadFrom::MayBeCached:
        return QStringLiteral("may-be-cached");
    }
    return {};
}

QString endName(CheckedRun::End end)
{
    switch (end) {
    case CheckedRun::End::Done:
        return QStringLiteral("done");
    case CheckedRun::End::Stopped:
        return QStringLiteral("stopped");
    case CheckedRun::End::Full:
        return QStringLiteral("full");
    case CheckedRun::End::Failed:
        return QStringLiteral("failed");
    case CheckedRun::End::Early:
        return QStringLiteral("early");
    case CheckedRun::End::Unknown:
        return QStringLiteral("unknown");
    }
    return {};
}

// For file 3 of 67108864 bytes in 1250 ms, the rate is 67108864 / 1250 / 1024 = 52.43, shown as
// 52.4.
QString resultLine(double counter, double ms, double size)
{
    return padded(counter, 4) + QStringLiteral(" : ") + grouped(ms) + QStringLiteral("mSec :")
        + fixed(windowRate(size, ms), 1) + QStringLiteral("Mbyte/S");
}

QString fragmentSummary(double size, double count, double bytes, double elapsedMs)
{
    return fixed(size / kMiB, 2) + QStringLiteral("Mbyte X ") + plain(count) + QStringLiteral(" : ")
        + fixed(windowRate(bytes, elapsedMs), 1) + QStringLiteral("Mbyte/sec");
}

QString freeCaption(double freeMB)
{
    return u' ' + plain(freeMB) + QStringLiteral(" Mbyte Free");
}

// The first receiver gets each record before the second, which may be null. Neither is owned, so
// both must outlive the tee. The other three methods work the same way.
void ResultsTee::jobStarted(const JobStart &r)
{
    m_first.jobStarted(r);
    if (m_second)
        m_second->jobStarted(r);
}

void ResultsTee::fileDone(const FileRecord &r)
{
    m_first.fileDone(r);
    if (m_second)
        m_second->fileDone(r);
}

void ResultsTee::chunkDone(const ChunkRecord &r)
{
    m_first.chunkDone(r);
    if (m_second)
        m_second->chunkDone(r);
}

void ResultsTee::jobDone(const JobRecord &r)
{
    m_first.jobDone(r);
    if (m_second)
        m_second->jobDone(r);
}

// 64 MiB in 1250 ms gives 51.2 here, where windowRate gives 52.4: the two units differ by a factor
// of 1.024, so their figures must not be mixed or compared directly.
double mibPerSecond(std::uint64_t bytes, double ms)
{
    return ms > 0 ? static_cast<double>(bytes) / kMiB / (ms / 1000.0) : 0.0;
}

// There is no guard for zero time as in mibPerSecond, so callers must pass more than 0 ms.
// listLine does so for fragmented jobs by raising the time to at least 1.
double windowRate(double bytes, double ms)
{
    return bytes / ms / 1024.0;
}

QString listLine(const FileRecord &r)
{
    if (r.job != Job::Make)
        return {};
    return resultLine(static_cast<double>(r.file), r.lineMs, r.sizeSetting);
}

// The size and count printed are the settings, even when pieces were skipped; just the rate then
// follows the bytes written. Four pieces of 1 MiB within one tick count as 4194304 bytes over 1
// ms, shown as 4096.0.
QString listLine(const JobRecord &r)
{
    if (r.job != Job::Fragment || r.failed)
        return {};
    // Within one clock tick the rate is still shown, over 1 ms. With pieces
    // skipped for want of room, the rate is that of the bytes written.
    const double bytes = r.skippedPieces ? static_cast<double>(r.bytes) : r.sizeSetting * r.countSetting;
    return fragmentSummary(r.sizeSetting, r.countSetting, bytes, r.clockMs > 0 ? r.clockMs : 1);
}

QString timeCaption(const JobRecord &r)
{
    return grouped(r.clockMs) + QStringLiteral("mSec");
}

QString freeCaption(const JobRecord &r)
{
    return freeCaption(r.freeBytes);
}

// A full drive, with 0 bytes free, still shows a number; "unknown" is kept for a figure that could
// not be read. Both forms begin with a space.
QString freeCaption(std::optional<std::uint64_t> freeBytes)
{
    return freeBytes ? freeCaption(bytesToMB(static_cast<double>(*freeBytes))) : QStringLiteral(" unknown");
}

QString fillStepLine(std::uint64_t filesComplete)
{
    return plain(static_cast<double>(filesComplete)) + QStringLiteral("Files complete");
}

// The order of the tests is the rule: several flags may be set at once and the first that matches
// names the job. A verify that was stopped after finding bad files therefore says "stopped", not
// "mismatch".
QString jobStatus(const JobRecord &r)
{
    if (r.refused)
        return QStringLiteral("refused");
    if (r.failed)
        return QStringLiteral("failed");
    if (r.stopped)
        return QStringLiteral("stopped");
    // Every path in this block returns, so a verify never reaches the test for skipped pieces.
    // Reads from the drive or after dropping its cache can give "ok", and so can a record with no
    // readFrom, as an empty optional never equals MayBeCached.
    if (r.job == Job::Verify) {
        if (r.badFiles)
            return QStringLiteral("mismatch");   // shown lost, whatever answered
        if (r.unchecked)
            return QStringLiteral("unchecked");
        // As written, but maybe only in a cache, or the free space not all
        // written: not proven of the drive.
        return r.readFrom == ReadFrom::MayBeCached || r.reservedForRoot > 0 ? QStringLiteral("unproven")
                                                                            : QStringLiteral("ok");
    }
    return r.skippedPieces ? QStringLiteral("incomplete") : QStringLiteral("done");
}

}   // namespace zfm
