// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's text: the records as lines a person reads in a terminal.
#include "jobs/recordtext.h"

#include "storage/formats.h"
#include "storage/freespace.h"
#include "storage/storageerror.h"

#include <QDateTime>
#include <QStringList>
#include <cmath>
#include <string_view>

namespace zfm {

namespace {

// The window's "1,250mSec :52.4Mbyte/S" for a time measured to the nanosecond.
QString rateText(std::uint64_t bytes, double ms)
{
    // Whole milliseconds, rounded up and never below 1, so a time of 0 cannot end up as a divisor.
    // The rate is worked out from this rounded time, not from ms, so the two figures on the line
    // agree: 0.4 ms is shown and reckoned as 1, 1249.2 ms as 1250.
    const double shown = std::max(1.0, std::ceil(ms));
    return grouped(shown) + QStringLiteral("mSec :") + fixed(windowRate(static_cast<double>(bytes), shown), 1)
        + QStringLiteral("Mbyte/S");
}

// A path with no slash comes back whole: lastIndexOf gives -1 and the cut then starts at 0.
QString fileName(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString number(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString count(std::uint64_t v)
{
    return QString::number(v);
}

// The id is read as nanoseconds since 1970. Dividing by 1,000,000 gives the milliseconds Qt wants:
// 1500000000000000000 becomes 1500000000000, shown as 2017-07-14 02:40:00 UTC. What is left below
// a second is not shown.
QString runStartedText(std::uint64_t id)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(id / 1000000), Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

// "run: fill on vm, started 2026-12-20 20:46:23 UTC, 3 files, ended where the drive was full"
QString runLine(const CheckedRun &run)
{
    const QString files = QStringLiteral("%1 %2").arg(run.files).arg(run.files == 1 ? u"file" : u"files");
    // One arg() call fills all four places at once, so a "%1" inside a host name stays as it is.
    // The endings below are added with + for the same reason: their own arg() works on the literal
    // alone, before it is joined to s.
    QString s = QStringLiteral("run%1: %2 on %3, started %4")
                    .arg(run.justWritten ? QStringLiteral(" just written") : QString(), jobName(run.job),
                         run.host.isEmpty() ? QStringLiteral("a host it did not name") : shownText(run.host),
                         runStartedText(run.id));
    switch (run.end) {
    case CheckedRun::End::Done:
        return s + QStringLiteral(", ") + files;
    case CheckedRun::End::Full:
        return s + QStringLiteral(", ") + files + QStringLiteral(", ended where the drive was full");
    case CheckedRun::End::Stopped:
        return s + QStringLiteral(", stopped after ") + files;
    case CheckedRun::End::Failed:
        return s + QStringLiteral(", ended on an error after ") + files;
    case CheckedRun::End::Early:
        return s
            + QStringLiteral(", ended early: it never recorded its end (stopped by force, or the power went); "
                             "checked what it wrote, up to file %1")
                  .arg(run.files);
    case CheckedRun::End::Unknown:
        return s
            + QStringLiteral(", its first sector is not as written, so where it ended is not known; "
                             "checked its files as far as they go, up to file %1")
                  .arg(run.files);
    }
    // Reached only by a value outside the cases above; the line then ends after the start time.
    return s;
}

}   // namespace

// Has no full stop and no newline, because the verdicts set it in the middle of a sentence, after
// "but".
QString reservedForRootLine(std::uint64_t bytes)
{
    return QStringLiteral("the last %1 of the free space (reserved for root) were not checked: run as root to check "
                          "them")
        .arg(sizeText(bytes));
}

QString mayBeCachedAdvice()
{
    return QStringLiteral("this file system may answer from a cache: unplug the drive, plug it back in and run "
                          "zfm verify for a verdict from the drive");
}

namespace {

// Shared by the verify summary and that of the writing jobs, which both put it last, after a
// newline of their own.
QString stoppedLine(const JobRecord &r)
{
    return QStringLiteral("stopped after %1 %2, %3 bytes")
        .arg(r.files)
        .arg(r.files == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(r.bytes);
}

}   // namespace

// Picks one of three forms: a made file that came out short gets a result line, other files of
// jobs that are not verify get the list line, and verify's files get the line built below. The
// size setting may have a fraction, so it is rounded down before it is compared: with 1000.5 a
// file of 1000 bytes is whole, not short.
QString textLine(const FileRecord &r)
{
    // A file that Stop cut short: its rate is that of what it holds.
    if (r.job == Job::Make && static_cast<double>(r.bytes) < std::floor(r.sizeSetting))
        return resultLine(static_cast<double>(r.file), r.lineMs, static_cast<double>(r.bytes));
    if (r.job != Job::Verify)
        return listLine(r);
    // Only the last part of the path is shown, so files of the same name in different folders read
    // alike here.
    const QString name = shownText(fileName(r.path));
    // The three verdicts from here on end the line at once: no rate and no count of bad bytes goes
    // with them.
    if (r.verdict == Verdict::Missing)
        return name + QStringLiteral(" : missing");
    if (r.verdict == Verdict::OtherRun)
        return name + QStringLiteral(" : not of this run");
    if (r.verdict == Verdict::Unstamped)
        return name + QStringLiteral(" : holds no stamps");
    QString line =
        name + QStringLiteral(" : ") + rateText(r.bytes, r.ms) + QStringLiteral(" : ") + verdictName(r.verdict);
    // Every verdict but Ok that gets this far tells its count, even when the count is 0.
    if (r.verdict != Verdict::Ok)
        line += QStringLiteral(" (%1 bytes not as written)").arg(r.badBytes);
    return line;
}

QString textLine(const ChunkRecord &r)
{
    return padded(static_cast<double>(r.file), 4) + QStringLiteral(" chunk ") + count(r.chunk) + QStringLiteral(" : ")
        + rateText(r.bytes, r.ms);
}

// Joins the closing lines with newlines between them and none at the end. Verify gives its rate,
// its runs, the verdict and then notes that appear only when their count or flag is set. A probe
// gives nothing here, as its text comes from the overload for ProbeRecord.
QString textSummary(const JobRecord &r)
{
    switch (r.job) {
    case Job::Delete:
        return QStringLiteral("%1 junk files deleted").arg(r.files);
    case Job::Probe:
        return {};
    case Job::Verify: {
        // otherRunFiles counts the unstamped files too, which is why they are subtracted further
        // down. With 5 files of the run and 3 others, 1 of them unstamped, this says 8 files read,
        // then 2 not of this run and 1 that holds no stamps.
        const std::uint64_t read = r.files + r.otherRunFiles;   // files read, of the run checked or not
        QString s = QStringLiteral("%1 %2 read : ").arg(read).arg(read == 1 ? u"file" : u"files")
            + rateText(r.bytes, r.ms) + u'\n';
        for (const CheckedRun &run : r.runs)
            s += runLine(run) + u'\n';
        // The order of the tests matters for "unproven": the cache is asked about first, so the
        // space reserved for root is named only when the cache is not the reason. Where both hold,
        // this text names the cache alone, unlike unprovenWhy(), which joins them. A status not
        // listed here still gets a verdict line, with its own word and both byte counts.
        const QString status = jobStatus(r);
        if (status == u"unchecked")
            s += QStringLiteral("verdict: unchecked, no file holds stamps to check");
        else if (status == u"unproven" && r.readFrom == ReadFrom::MayBeCached)
            s += QStringLiteral("verdict: unproven, all %1 bytes read as written, but %2")
                     .arg(r.okBytes)
                     .arg(mayBeCachedAdvice());
        else if (status == u"unproven")
            s += QStringLiteral("verdict: unproven, all %1 bytes read as written, but %2")
                     .arg(r.okBytes)
                     .arg(reservedForRootLine(r.reservedForRoot));
        else if (status == u"ok")
            s += QStringLiteral("verdict: ok, all %1 bytes as written").arg(r.okBytes);
        else if (status == u"mismatch")
            s += QStringLiteral("verdict: mismatch, %1 of %2 files not as written (%3 bytes as written, %4 not)")
                     .arg(r.badFiles)
                     .arg(r.files)
                     .arg(r.okBytes)
                     .arg(r.badBytes);
        else
            s += QStringLiteral("verdict: %1 (%2 bytes as written, %3 not)").arg(status).arg(r.okBytes).arg(r.badBytes);
        // capacityLine() is empty when no byte was compared, and then no blank line may be left
        // behind.
        if (const QString capacity = capacityLine(r); !capacity.isEmpty())
            s += u'\n' + capacity;
        // The comparison also guards the subtraction below it: the counts are unsigned, and a
        // difference below zero would wrap to a huge number.
        if (r.otherRunFiles > r.unstampedFiles)
            s += QStringLiteral("\n%1 %2 not of this run: left out of the verdict")
                     .arg(r.otherRunFiles - r.unstampedFiles)
                     .arg(r.otherRunFiles - r.unstampedFiles == 1 ? QStringLiteral("file is")
                                                                  : QStringLiteral("files are"));
        if (r.unstampedFiles)
            s += QStringLiteral("\n%1 %2 no stamps: written as zeros or a pattern, or lost by the drive; "
                                "verify -d zero|random checks such files")
                     .arg(r.unstampedFiles)
                     .arg(r.unstampedFiles == 1 ? QStringLiteral("file holds") : QStringLiteral("files hold"));
        if (r.sizesUnchecked)
            s += QStringLiteral("\nthe sizes were not checked: give -s with the size the files were made with");
        if (r.stopped)
            s += u'\n' + stoppedLine(r);
        return s;
    }
    // Every job not named above ends here, with its time, what is free, and then the lines that
    // apply to it.
    default: {
        // The window shows no time for a job within one tick; text says 0.
        QString s = (r.clockMs == 0 ? QStringLiteral("0mSec") : timeCaption(r)) + u'\n' + freeCaption(r);
        // Fill Disk's lines tell no rate: what it wrote, and how fast.
        if (r.job == Job::Fill)
            s += QStringLiteral("\n%1 bytes (%2) written : ").arg(r.bytes).arg(sizeText(r.bytes))
                + rateText(r.bytes, r.ms);
        if (r.skippedPieces)
            s += QStringLiteral("\n%1 pieces did not fit on the drive and were not written").arg(r.skippedPieces);
        if (r.stopped)
            s += u'\n' + stoppedLine(r);
        return s;
    }
    }
}

// Builds the text in brackets first, from the file system outwards to the disk, leaving out
// whatever is not known, and puts it after program, job, host, start and folder at the end.
QString textLine(const RunRecord &r)
{
    const DriveInfo &d = r.drive;
    // True for a run on a device with no file system between: no type is known, and the folder is
    // the source itself, as when both are /dev/sdb. The source is then not repeated after " on ",
    // since the folder already shows it.
    const bool device = d.fsType.isEmpty() && !d.source.isEmpty() && d.source == r.folder;
    QString where = device   ? QStringLiteral("the device itself")
        : d.fsType.isEmpty() ? QStringLiteral("file system unknown")
                             : shownText(d.fsType);
    if (!d.source.isEmpty() && !device)
        where += QStringLiteral(" on ") + shownText(d.source);
    if (!d.device.isEmpty())
        where += QStringLiteral(" (%1)").arg(d.device);
    // The disk's facts are collected in a list so that commas stand only between those that are
    // known.
    QStringList disk;
    if (!d.disk.isEmpty())
        disk << QStringLiteral("disk ") + d.disk;
    if (!d.bus.isEmpty())
        disk << shownText(d.bus);
    // With only one of vendor and model known, the join leaves a space at one end, which trimmed()
    // takes off. With neither, all that is left is that space, so the name turns out empty and is
    // skipped.
    const QString name = shownText(QStringList{d.vendor, d.model}.join(u' ').trimmed());
    if (!name.isEmpty())
        disk << name;
    if (!d.serial.isEmpty())
        disk << QStringLiteral("serial ") + shownText(d.serial);
    // Tests whether a size is known, not whether it is above 0.
    if (d.diskBytes)
        disk << sizeText(*d.diskBytes);
    // Three states: unknown says nothing, while a known false is worth saying. Removable below
    // differs: unknown and false both stay silent.
    if (d.rotational)
        disk << (*d.rotational ? QStringLiteral("rotational") : QStringLiteral("not rotational"));
    if (d.removable && *d.removable)
        disk << QStringLiteral("removable");
    if (!disk.isEmpty())
        where += QStringLiteral(", ") + disk.join(QStringLiteral(", "));
    if (d.compresses())
        where += QStringLiteral(", compression ") + d.compression;
    // All seven texts go in with one arg() call. Chained calls would search the text already
    // filled in, and a folder named "a%5" would then have part of its name replaced.
    QString s =
        QStringLiteral("%1 %2 %3 on %4 at %5: %6 (%7)")
            .arg(r.program, r.version, jobName(r.job), r.host.isEmpty() ? QStringLiteral("?") : shownText(r.host),
                 r.started, shownText(r.folder), where);
    if (r.freeBytes)
        s += QStringLiteral(", %1 free").arg(sizeText(*r.freeBytes));
    return s;
}

// Warns only where zero data is written. An empty data setting counts as zero here, and delete and
// verify leave at once. The caller gets an empty string when there is nothing to say.
QString runWarning(const RunRecord &r)
{
    if (r.job == Job::Delete || r.job == Job::Verify || (!r.data.isEmpty() && r.data != u"zero"))
        return {};
    if (r.drive.compresses())
        return QStringLiteral("%1 is on %2 with compression %3: zero data times the compressor, not the drive; "
                              "-d random or -d stamped times the drive")
            .arg(r.folder, r.drive.fsType, r.drive.compression);
    // Asked only after compresses() has said no: on ZFS with no compression reported the text says
    // "may". Where a setting is reported and compresses() is false, no warning is given.
    if (r.drive.compression.isEmpty() && r.drive.fsType == u"zfs")
        return QStringLiteral("%1 is on ZFS, which may compress: zero data would time the compressor, not the "
                              "drive; -d random or -d stamped times the drive")
            .arg(r.folder);
    return {};
}

// Divides by 1024 until the value is below 1024 or the units run out, then picks the decimals by
// size: 8,000,000,000 bytes become 7.4506 GiB, shown as "7.45 GiB". Beyond TiB there is no further
// unit, so the number itself grows.
QString sizeText(std::uint64_t bytes)
{
    double v = static_cast<double>(bytes);
    const char *unit = "bytes";
    for (const char *u : {"KiB", "MiB", "GiB", "TiB"}) {
        // Tested before dividing, so 1023 stays "1023 bytes" and 1024 becomes "1.00 KiB".
        if (v < 1024)
            break;
        v /= 1024;
        unit = u;
    }
    // The string_view makes this compare the letters; two plain char pointers would compare
    // addresses. Bytes are whole, so they get no decimals.
    const int decimals = unit == std::string_view("bytes") ? 0 : v < 10 ? 2 : v < 100 ? 1 : 0;
    return QString::number(v, 'f', decimals) + u' ' + QLatin1String(unit);
}

QString capacityLine(const JobRecord &r)
{
    // What was compared is the sum of good and bad bytes; files of other runs or without stamps
    // have no part in the sentence.
    const std::uint64_t written = r.okBytes + r.badBytes;
    if (r.job != Job::Verify || written == 0)
        return {};
    if (r.badBytes == 0 && r.readFrom == ReadFrom::MayBeCached)   // not proven of the drive
        return QStringLiteral("%1 of %2 written read back as written, maybe from a cache")
            .arg(sizeText(r.okBytes), sizeText(written));
    // From here on the wording claims something of the drive itself, so the case of a possible
    // cache has to be returned before it.
    if (r.badBytes == 0)
        return QStringLiteral("the drive holds %1 as written of %2 written")
            .arg(sizeText(r.okBytes), sizeText(written));
    // Too close to tell apart in three figures: in bytes.
    const bool close = sizeText(r.okBytes) == sizeText(written) || (written - r.okBytes) * 200 < written;
    // "Close" means both sizes print alike, or less than half a percent was lost. Of 1,000,000
    // bytes with 4,000 bad, 4,000 * 200 is below 1,000,000, so both figures are given in bytes;
    // with 5,000 bad it is not, and the line says 972 KiB of 977 KiB.
    QString s = QStringLiteral("the drive holds only %1 as written of %2 written")
                    .arg(close ? QStringLiteral("%1 bytes").arg(r.okBytes) : sizeText(r.okBytes),
                         close ? QStringLiteral("%1 bytes").arg(written) : sizeText(written));
    // Byte 0 is a valid place for the first bad byte, so the test is whether an offset is there,
    // not whether it is above 0.
    if (r.firstBadOffset)
        s += QStringLiteral("; the first byte not as written is byte %1 of %2")
                 .arg(*r.firstBadOffset)
                 .arg(shownText(r.firstBadPath));
    return s;
}

namespace {

// How to use a counterfeit device at its real size: one partition that ends
// below where it loses data, made by hand (it erases what the device holds).
QString partitionAdvice(const ProbeRecord &r)
{
    // A whole number, so that the division below rounds down and the partition cannot reach past
    // the boundary.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (r.device.isEmpty())
        return {};
    const std::uint64_t endMiB = r.heldHigh / kMiB;   // the partition ends on a whole MiB below the boundary
    // The partition starts at 1 MiB, so an end of 2 would leave it a single MiB. The test also
    // keeps endMiB - 1 below from wrapping when the drive held less than 1 MiB.
    if (endMiB < 3)
        return QStringLiteral("\nit keeps too little to be partitioned and used");
    const QString device = shownText(r.device);
    // Linux puts a "p" before the partition number when the disk's name ends in a digit:
    // /dev/mmcblk0 gives /dev/mmcblk0p1, /dev/sdb gives /dev/sdb1.
    const QString first = device + (device.back().isDigit() ? QStringLiteral("p1") : QStringLiteral("1"));
    // sfdisk is told sectors, 2048 to the MiB, and parted the end in MiB; both describe the same
    // partition. With 8,000,000,000 bytes held the end is MiB 7629, so the size is 7628 * 2048 =
    // 15622144 sectors after a start of 2048.
    return QStringLiteral("\nto use it at its real size, give it one partition that ends below that (this erases "
                          "what it holds): echo 'start=2048, size=%1, type=c' | sfdisk %2 (or: parted -s %2 mklabel "
                          "msdos mkpart primary fat32 1MiB %3MiB), then mkfs.vfat %4")
        .arg((endMiB - 1) * 2048)
        .arg(device)
        .arg(endMiB)
        .arg(first);
}

}   // namespace

QString unprovenWhy(const ProbeRecord &r)
{
    QStringList why;
    if (r.readFrom == ReadFrom::MayBeCached)
        why << mayBeCachedAdvice();
    // "The last ..." is said only when at least half of the reserved space lies unchecked at the
    // far end. Of 100 MiB reserved, 50 at the far end are enough (50 * 2 >= 100); with 40 the text
    // names the amount and not the place.
    if (r.reservedForRoot > 0)
        why << (r.farEndUnchecked * 2 >= r.reservedForRoot
                    ? reservedForRootLine(r.reservedForRoot)
                    : QStringLiteral("%1 of the free space (reserved for root) were not checked: run as root to check "
                                     "them")
                          .arg(sizeText(r.reservedForRoot)));
    return why.join(QStringLiteral("; "));
}

// The verdicts other than a failure without an error open with the count of blocks, and each uses
// only the figures that have a meaning for it: heldLow when no loss was found, the error and bad
// blocks for faulty, both bounds for counterfeit.
QString textSummary(const ProbeRecord &r)
{
    const QString of = r.addressed ? QStringLiteral("of the device's %1").arg(sizeText(r.span))
                                   : QStringLiteral("of the %1 reserved").arg(sizeText(r.span));
    const QString points = QStringLiteral("%1 of %2 blocks read back as written, in %3 %4, %5 s")
                               .arg(r.okPoints)
                               .arg(r.points)
                               .arg(r.rounds)
                               .arg(r.rounds == 1 ? u"round" : u"rounds")
                               .arg(number(r.ms / 1000, 1));
    const QString proves = QStringLiteral("a probe checks blocks, only zfm fill --verify checks every byte and the "
                                          "speed over the whole drive");
    switch (r.status) {
    case ProbeRecord::Status::Honest:
        return points + u'\n'
            + QStringLiteral("verdict: honest, the drive keeps what is written up to %1 %2, the far end of its free "
                             "space; %3")
                  .arg(sizeText(r.heldLow), of, proves);
    case ProbeRecord::Status::Unproven:
        return points + u'\n'
            + QStringLiteral("verdict: unproven, what was written held up to %1 %2, but %3")
                  .arg(sizeText(r.heldLow), of, unprovenWhy(r));
    case ProbeRecord::Status::Faulty:
        return points + u'\n'
            + QStringLiteral("verdict: faulty, %1 failed with %2, the first at byte %3; blocks past them hold what was "
                             "written: the drive is its size but has bad blocks")
                  .arg(r.badBlocks == 1 ? QStringLiteral("1 block") : QStringLiteral("%1 blocks").arg(r.badBlocks),
                       systemReason(r.error), QString::number(r.firstBadBlock.value_or(0)));
    case ProbeRecord::Status::Counterfeit: {
        // Each phrase has to read on from "its writes" and from "writes past that", as both
        // sentences below use it.
        const QString lost = r.lostAs == PointState::OtherPoint
            ? QStringLiteral("land on other places (the drive wraps)")
            : r.lostAs == PointState::Zero       ? QStringLiteral("are lost (they read back as zeros)")
            : r.lostAs == PointState::Unreadable ? QStringLiteral("cannot be read back")
            : r.lostAs == PointState::Unwritten  ? QStringLiteral("fail")
                                                 : QStringLiteral("are lost (other data reads back)");
        // Nothing held, not even at the start: there is no boundary to name and no partition to
        // advise.
        if (r.heldHigh == 0)
            return points + u'\n'
                + QStringLiteral("verdict: counterfeit, the drive keeps none of what is written: its writes %1; trust "
                                 "it with nothing")
                      .arg(lost);
        // heldLow is a length, so the last byte known good is one before it, while heldHigh is
        // itself a place found bad: 4096 and 8192 read "as written at byte 4095, not at byte
        // 8192". A length of 0 is kept from going below zero. Both %6 get the usable size.
        return points + u'\n'
            + QStringLiteral("verdict: counterfeit, the drive keeps what is written only up to about %1 %2 (as "
                             "written at byte %3, not at byte %4); writes past that %5; new files can hold %6 below "
                             "it: trust it with no more than %6")
                  .arg(sizeText(r.heldHigh), of, QString::number(r.heldLow > 0 ? r.heldLow - 1 : 0),
                       QString::number(r.heldHigh), lost, sizeText(r.usable))
            + partitionAdvice(r);
    }
    case ProbeRecord::Status::Stopped:
        return points + QStringLiteral("\nstopped: no verdict");
    case ProbeRecord::Status::Failed:
        // Without an error number there is no text at all, not even the count of blocks, so the
        // caller has to expect an empty string.
        return r.error
            ? points + QStringLiteral("\nverdict: failed, the drive stopped answering (%1)").arg(systemReason(r.error))
            : QString();
    default:
        return {};
    }
}

namespace {

// "812 µs", "16.2 ms", "1.20 s": three figures.
QString latencyText(double us)
{
    auto three = [](double v) { return fixed(v, v < 10 ? 2 : v < 100 ? 1 : 0); };
    // The limits sit at 999.5, not 1000, because values from 100 up are shown without decimals:
    // 999.6 would round to "1000 µs" but goes on to read "1.00 ms". The next limit does the same
    // between milliseconds and seconds.
    if (us < 999.5)
        return QStringLiteral("%1 µs").arg(three(us));
    if (us < 999.5e3)
        return QStringLiteral("%1 ms").arg(three(us / 1000));
    return QStringLiteral("%1 s").arg(three(us / 1e6));
}

}   // namespace

QString speedFileLine(std::uint64_t bytes, double ms, double sustainedMBps, WriteIo io)
{
    // Bytes per millisecond divided by 1000 are millions of bytes per second: 1,000,000,000 bytes
    // in 8000 ms give 125 MB/s. A time of 0 gives a rate of 0 and no division.
    const double rate = ms > 0 ? static_cast<double>(bytes) / ms / 1000.0 : 0;
    // A file of 64 MiB or less has no second stretch to compare, so its slowest one would tell
    // nothing beyond the mean.
    const QString slowest = bytes > (std::uint64_t(64) << 20)
        ? QStringLiteral(", the slowest 64 MiB at %1 MB/s").arg(fixed(sustainedMBps, 1))
        : QString();
    return QStringLiteral("test file of %1 written in %2 s: %3 MB/s%4 (%5)")
        .arg(sizeText(bytes), fixed(ms / 1000, 2), fixed(rate, 1), slowest,
             io == WriteIo::Direct ? QStringLiteral("direct I/O")
                                   : QStringLiteral("through the cache: the file system refuses direct I/O; "
                                                    "the cache is dropped before each read test"));
}

QString textLine(const SpeedTestRecord &r)
{
    // Names are padded on the right and figures on the left, so that the lines of several tests
    // stand in columns. The first arg() call fills %1 to %9 and leaves %10 for the second. The MiB
    // figure is the MB one converted: 100.00 MB/s is 95.37 MiB/s.
    return QStringLiteral("%1 %2 %3 MB/s %4 MiB/s %5 IOPS  p50 %6  p99 %7  p99.9 %8  max %9%10")
        .arg(r.test.leftJustified(12), r.kind.leftJustified(5), fixed(r.mbPerSecond(), 2).rightJustified(9),
             fixed(r.mbPerSecond() * 1e6 / kMiB, 2).rightJustified(9), fixed(r.iops(), 0).rightJustified(8),
             latencyText(r.p50Us), latencyText(r.p99Us), latencyText(r.p999Us), latencyText(r.maxUs))
        .arg(r.stopped ? QStringLiteral("  (stopped)") : QString());
}

QString markLine(const MarkVerdict &v)
{
    QStringList figures;
    // A bar of 0 or less means the mark asks nothing of this figure, so it is left out. A figure
    // that is asked for but was not measured is still listed, with the bar it needs, so that the
    // reader sees what the verdict lacks.
    auto figure = [&](const QString &what, const std::optional<double> &got, double bar, const QString &unit) {
        if (bar <= 0)
            return;
        figures
            << (got ? QStringLiteral("%1 %2 %3 of %4").arg(what, fixed(*got, 0), unit, plain(bar))
                    : QStringLiteral("%1 not measured (needs %2 %3; run the rnd-q1 test)").arg(what, plain(bar), unit));
    };
    figures << QStringLiteral("sustained sequential write %1 MB/s of %2")
                   .arg(fixed(v.sequentialWrite, 1), plain(v.mark.sequentialWrite));
    figure(QStringLiteral("random 4K reads"), v.randomReads, v.mark.randomReads, QStringLiteral("IOPS"));
    figure(QStringLiteral("random 4K writes"), v.randomWrites, v.mark.randomWrites, QStringLiteral("IOPS"));
    return QStringLiteral("%1: %2 (%3)")
        .arg(v.mark.mark, v.met() ? QStringLiteral("met") : QStringLiteral("missed"),
             figures.join(QStringLiteral(", ")));
}

QString marksCaveat()
{
    return QStringLiteral("class marks judged on this host's figures: the SD Association's own tests run under "
                          "host conditions of their own, so this is indicative");
}

}   // namespace zfm
