// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/results.h"

#include "storage/formats.h"
#include "storage/freespace.h"

#include <QStringList>
#include <cmath>

namespace zfm {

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
    }
    return {};
}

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

double mibPerSecond(std::uint64_t bytes, double ms)
{
    return ms > 0 ? static_cast<double>(bytes) / kMiB / (ms / 1000.0) : 0.0;
}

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

QString freeCaption(std::optional<std::uint64_t> freeBytes)
{
    return freeBytes ? freeCaption(bytesToMB(static_cast<double>(*freeBytes))) : QStringLiteral(" unknown");
}

QString fillStepLine(std::uint64_t filesComplete)
{
    return plain(static_cast<double>(filesComplete)) + QStringLiteral("Files complete");
}

namespace {

// The window's "1,250mSec :52.4Mbyte/S" for a time measured to the nanosecond.
QString rateText(std::uint64_t bytes, double ms)
{
    const double shown = std::max(1.0, std::ceil(ms));
    return grouped(shown) + QStringLiteral("mSec :") + fixed(windowRate(static_cast<double>(bytes), shown), 1)
        + QStringLiteral("Mbyte/S");
}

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

QString csvField(const QString &s)
{
    if (!s.contains(u',') && !s.contains(u'"') && !s.contains(u'\n') && !s.contains(u'\r'))
        return s;
    QString q = s;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

QString jsonString(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
            else
                out += c;
        }
    }
    return out + u'"';
}

QString jsonRate(std::uint64_t bytes, double ms)
{
    return ms > 0 ? number(mibPerSecond(bytes, ms), 2) : QStringLiteral("null");
}

QString csvRate(std::uint64_t bytes, double ms)
{
    return ms > 0 ? number(mibPerSecond(bytes, ms), 2) : QString();
}

// One CSV row in the header's columns.
struct Row {
    QString record, job, file, chunk, path, offset, bytes, ms, rate, files, free, ok, bad, status, skipped;
    QString line() const
    {
        return QStringList{record, job,  file, chunk, csvField(path), offset, bytes, ms, rate,
                           files,  free, ok,   bad,   status,         skipped}
            .join(u',');
    }
};

}   // namespace

QString jobStatus(const JobRecord &r)
{
    if (r.refused)
        return QStringLiteral("refused");
    if (r.failed)
        return QStringLiteral("failed");
    if (r.stopped)
        return QStringLiteral("stopped");
    if (r.job == Job::Verify)
        return r.badFiles ? QStringLiteral("mismatch") : QStringLiteral("ok");
    return r.skippedPieces ? QStringLiteral("incomplete") : QStringLiteral("done");
}

QString textLine(const FileRecord &r)
{
    if (r.job != Job::Verify)
        return listLine(r);
    QString line = fileName(r.path) + QStringLiteral(" : ") + rateText(r.bytes, r.ms) + QStringLiteral(" : ")
        + verdictName(r.verdict);
    if (r.verdict == Verdict::Missing)
        return fileName(r.path) + QStringLiteral(" : missing");
    if (r.verdict != Verdict::Ok)
        line += QStringLiteral(" (%1 bytes not as written)").arg(r.badBytes);
    return line;
}

QString textLine(const ChunkRecord &r)
{
    return padded(static_cast<double>(r.file), 4) + QStringLiteral(" chunk ") + count(r.chunk) + QStringLiteral(" : ")
        + rateText(r.bytes, r.ms);
}

QString textSummary(const JobRecord &r)
{
    switch (r.job) {
    case Job::Delete:
        return QStringLiteral("%1 junk files deleted").arg(r.files);
    case Job::Verify: {
        QString s = QStringLiteral("%1 files read : ").arg(r.files) + rateText(r.bytes, r.ms) + u'\n';
        const QString status = jobStatus(r);
        if (status == u"ok")
            s += QStringLiteral("verdict: ok, all %1 bytes as written").arg(r.okBytes);
        else if (status == u"mismatch")
            s += QStringLiteral("verdict: mismatch, %1 of %2 files not as written (%3 bytes as written, %4 not)")
                     .arg(r.badFiles)
                     .arg(r.files)
                     .arg(r.okBytes)
                     .arg(r.badBytes);
        else
            s += QStringLiteral("verdict: %1 (%2 bytes as written, %3 not)").arg(status).arg(r.okBytes).arg(r.badBytes);
        if (r.sizesUnchecked)
            s += QStringLiteral("\nthe sizes were not checked: give -s with the size the files were made with");
        return s;
    }
    default: {
        QString s = timeCaption(r) + u'\n' + freeCaption(r);
        if (r.skippedPieces)
            s += QStringLiteral("\n%1 pieces did not fit on the drive and were not written").arg(r.skippedPieces);
        return s;
    }
    }
}

QString csvHeader()
{
    return QStringLiteral(
        "record,job,file,chunk,path,offset,bytes,ms,mib_per_s,files,free_bytes,ok_bytes,bad_bytes,status,"
        "skipped_pieces");
}

QString csvLine(const FileRecord &r)
{
    Row row;
    row.record = QStringLiteral("file");
    row.job = jobName(r.job);
    row.file = count(r.file);
    row.path = r.path;
    row.bytes = count(r.bytes);
    row.ms = number(r.ms, 3);
    row.rate = csvRate(r.bytes, r.ms);
    if (r.job == Job::Verify) {
        row.ok = count(r.okBytes);
        row.bad = count(r.badBytes);
        row.status = verdictName(r.verdict);
    }
    return row.line();
}

QString csvLine(const ChunkRecord &r)
{
    Row row;
    row.record = QStringLiteral("chunk");
    row.job = jobName(r.job);
    row.file = count(r.file);
    row.chunk = count(r.chunk);
    row.offset = count(r.offset);
    row.bytes = count(r.bytes);
    row.ms = number(r.ms, 3);
    row.rate = csvRate(r.bytes, r.ms);
    return row.line();
}

QString csvLine(const JobRecord &r)
{
    Row row;
    row.record = QStringLiteral("job");
    row.job = jobName(r.job);
    row.files = count(r.files);
    row.bytes = count(r.bytes);
    row.ms = number(r.ms, 3);
    row.rate = csvRate(r.bytes, r.ms);
    if (r.freeBytes)
        row.free = QString::number(*r.freeBytes);
    if (r.job == Job::Verify) {
        row.ok = count(r.okBytes);
        row.bad = count(r.badBytes);
    }
    row.status = jobStatus(r);
    if (r.job == Job::Fragment)
        row.skipped = count(r.skippedPieces);
    return row.line();
}

QString jsonLine(const FileRecord &r)
{
    QString s =
        QStringLiteral(
            "{\"record\":\"file\",\"job\":\"%1\",\"file\":%2,\"path\":%3,\"bytes\":%4,\"ms\":%5,\"mib_per_s\":%6")
            .arg(jobName(r.job), count(r.file), jsonString(r.path), count(r.bytes), number(r.ms, 3),
                 jsonRate(r.bytes, r.ms));
    if (r.job == Job::Verify)
        s += QStringLiteral(",\"ok_bytes\":%1,\"bad_bytes\":%2,\"status\":\"%3\"")
                 .arg(count(r.okBytes), count(r.badBytes), verdictName(r.verdict));
    return s + u'}';
}

QString jsonLine(const ChunkRecord &r)
{
    return QStringLiteral("{\"record\":\"chunk\",\"job\":\"%1\",\"file\":%2,\"chunk\":%3,\"offset\":%4,\"bytes\":%5,"
                          "\"ms\":%6,\"mib_per_s\":%7}")
        .arg(jobName(r.job), count(r.file), count(r.chunk), count(r.offset), count(r.bytes), number(r.ms, 3),
             jsonRate(r.bytes, r.ms));
}

QString jsonLine(const JobRecord &r)
{
    QString s =
        QStringLiteral("{\"record\":\"job\",\"job\":\"%1\",\"files\":%2,\"bytes\":%3,\"ms\":%4,\"mib_per_s\":%5,"
                       "\"free_bytes\":%6,\"status\":\"%7\"")
            .arg(jobName(r.job), count(r.files), count(r.bytes), number(r.ms, 3), jsonRate(r.bytes, r.ms),
                 r.freeBytes ? QString::number(*r.freeBytes) : QStringLiteral("null"), jobStatus(r));
    if (r.job == Job::Verify)
        s += QStringLiteral(",\"ok_bytes\":%1,\"bad_bytes\":%2,\"bad_files\":%3,\"sizes_checked\":%4")
                 .arg(count(r.okBytes), count(r.badBytes), count(r.badFiles),
                      r.sizesUnchecked ? QStringLiteral("false") : QStringLiteral("true"));
    if (r.job == Job::Fragment)
        s += QStringLiteral(",\"skipped_pieces\":%1").arg(count(r.skippedPieces));
    return s + u'}';
}

}   // namespace zfm
