// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/recordlog.h"

#include "jobs/recordfields.h"
#include "storage/formats.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace zfm {

// The generation goes up here too and is not set back to 0: a reader that remembered a number
// would otherwise meet it again after new records and take them for the old ones.
void RecordLog::clear()
{
    m_records.clear();
    m_run.reset();
    ++m_generation;
}

// Takes the place of an earlier run record but leaves the records alone, so a log that is to hold
// one run is cleared first. The run is kept beside the records: empty() stays true until one of
// those comes.
void RecordLog::runStarted(const RunRecord &r)
{
    m_run = r;
    ++m_generation;
}

// The header is there even for an empty log. std::visit picks the csvLine overload for the type
// each record holds, so a type added to Record needs its own csvLine and jsonLine to compile.
QString RecordLog::csv() const
{
    QString out = csvHeader() + u'\n';
    if (m_run)
        out += csvLine(*m_run) + u'\n';
    for (const Record &r : m_records)
        out += std::visit([](const auto &rec) { return csvLine(rec); }, r) + u'\n';
    return out;
}

// With no header row to write, an empty log gives an empty text.
QString RecordLog::jsonLines() const
{
    QString out;
    if (m_run)
        out += jsonLine(*m_run) + u'\n';
    for (const Record &r : m_records)
        out += std::visit([](const auto &rec) { return jsonLine(rec); }, r) + u'\n';
    return out;
}

// Relies on order: a file's chunks come before the file's own record. That record then adds
// nothing, since its bytes are already counted; a file without chunks becomes one point. What
// verify read is passed over, as are job records.
void SpeedPointsOf::add(const Record &record)
{
    if (const auto *c = std::get_if<ChunkRecord>(&record)) {
        if (c->job == Job::Verify)
            return;
        m_bytes += static_cast<double>(c->bytes);
        // A chunk that went to the drive beside the one before it, in the
        // same time, has no rate of its own: its bytes count, at no point.
        if (c->ms > 0)
            m_points.push_back({m_bytes / kGiB, mibPerSecond(c->bytes, c->ms), c->file, c->chunk, c->offset, c->bytes,
                                c->ms, c->celsius});
        // Set even when the chunk made no point: its bytes are in m_bytes, and the file's record
        // would count them a second time.
        m_chunksOfThisFile = true;
    } else if (const auto *f = std::get_if<FileRecord>(&record)) {
        if (f->job == Job::Verify)
            return;
        if (!m_chunksOfThisFile) {
            m_bytes += static_cast<double>(f->bytes);
            m_points.push_back({m_bytes / kGiB, mibPerSecond(f->bytes, f->ms), f->file, 0, 0, f->bytes, f->ms});
        }
        // The next file starts afresh, with or without chunks.
        m_chunksOfThisFile = false;
    }
}

std::vector<SpeedPoint> speedPoints(const std::vector<Record> &records)
{
    SpeedPointsOf points;
    for (const Record &r : records)
        points.add(r);
    return points.points();
}

// Takes its values by copy, because nth_element reorders them and callers still need theirs in
// order.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2)
        return upper;
    // nth_element leaves nothing greater than `upper` before mid, so the largest there is the
    // lower of the two middle values. For 4, 1, 3, 2: mid is 2, upper 3, the largest before it 2,
    // the median 2.5.
    return (*std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid)) + upper) / 2;
}

}   // namespace zfm

namespace zfm {

// RFC 4180 fields, quotes doubled; rows end at a newline outside quotes.
// Each row with the line it begins on. False when `progress` gave up.
bool csvTable(const QString &text, std::vector<QStringList> &rows, std::vector<qsizetype> &lines,
              const std::function<bool(double)> &progress)
{
    // `rows` and `lines` grow together, one entry each a row. When `progress` gives up, they keep
    // the rows read so far.
    QStringList row;
    QString field;
    bool quoted = false;
    qsizetype line = 1, rowLine = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Asked once every 65536 characters, from the first one on, so that a long text can be
        // given up without a call for each character.
        if ((i & 0xffff) == 0 && progress && !progress(static_cast<double>(i) / static_cast<double>(text.size())))
            return false;
        const QChar c = text[i];
        // Newlines inside quotes count too, or the rows after a field of several lines would be
        // given the wrong line.
        if (c == u'\n')
            ++line;
        if (quoted) {
            // A doubled quote is one quote of the text, and the second is skipped. A quote that
            // ends the text has none after it and closes the field.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << std::exchange(field, QString());
        } else if (c == u'\n') {
            row << std::exchange(field, QString());
            rows.push_back(std::exchange(row, QStringList()));
            lines.push_back(std::exchange(rowLine, line));
        } else if (c != u'\r') {
            field += c;
        }
    }
    // The last row may lack its newline; a text that ends in one gets no extra empty row.
    if (!field.isEmpty() || !row.isEmpty()) {
        row << field;
        rows.push_back(row);
        lines.push_back(rowLine);
    }
    return true;
}

namespace {

// Why a chunk or file row cannot be a point of a curve, or empty.
QString unusable(double bytes, double ms)
{
    // This comes first because every comparison with NaN is false: the tests below would let it
    // through.
    if (!std::isfinite(ms) || !std::isfinite(bytes))
        return QStringLiteral("a time or size that is not a number");
    if (ms < 0 || bytes < 0)
        return QStringLiteral("a negative time or size");
    // A million MiB/s is far beyond any drive: such a row was not measured.
    if (bytes > 0 && (ms == 0 || mibPerSecond(static_cast<std::uint64_t>(bytes), ms) > 1e6))
        return QStringLiteral("a rate no drive has (%1 bytes in %2 ms)").arg(plain(bytes), plain(ms));
    return {};
}

}   // namespace

namespace {

// The text's records, each with the line it begins on: zfm's JSON lines
// (as the history keeps them), else a CSV of records. Why not, or empty.
QString recordsOf(const QString &text, std::vector<RecordFields> &records, std::vector<qsizetype> &lines,
                  const std::function<bool(double)> &progress)
{
    // One look at the first character that is not blank decides the format for the whole text.
    // Each line is then parsed by itself, and one that is no JSON object is passed over but still
    // counted, to keep the line numbers true.
    if (text.trimmed().startsWith(u'{')) {
        qsizetype line = 0;
        for (QStringView l : QStringView(text).split(u'\n')) {
            ++line;
            const QJsonDocument d = QJsonDocument::fromJson(l.toUtf8());
            if (d.isObject()) {
                records.emplace_back(d.object());
                lines.push_back(line);
            }
        }
        return {};
    }
    std::vector<QStringList> rows;
    if (!csvTable(text, rows, lines, progress))
        return QStringLiteral("given up");
    if (rows.empty())
        return QStringLiteral("the file is empty");
    // All the rows share this one list of names. Columns are found by name, so their order is free
    // and only the five below must be there.
    const auto header = std::make_shared<const QStringList>(rows.front());
    for (const char *column : {"record", "job", "file", "bytes", "ms"})
        if (!header->contains(QLatin1String(column)))
            return QStringLiteral("it is not a CSV of this program's records (no column \"%1\")")
                .arg(QLatin1String(column));
    records.reserve(rows.size());
    for (std::size_t k = 1; k < rows.size(); ++k)
        records.emplace_back(header, std::move(rows[k]));
    // Without this, lines[k] would tell the line of the record before records[k].
    lines.erase(lines.begin());   // the header's
    return {};
}

}   // namespace

std::optional<LoadedRun> readRunCsv(const QString &text, QString *why, QStringList *leftOut,
                                    const std::function<bool(double)> &progress)
{
    auto fail = [&](const QString &reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    std::vector<RecordFields> records;
    std::vector<qsizetype> lines;
    if (const QString reason = recordsOf(text, records, lines, progress); !reason.isEmpty())
        return fail(reason);
    LoadedRun out;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const RecordFields &row = records[k];
        const QString kind = row.text("record");
        const std::optional<Job> job = jobOf(row);
        if (!job)
            continue;
        const std::optional<double> ms = row.number("ms");
        // Only rows that could become points are judged; verify's are kept as they are, since the
        // curve passes them over. A chunk or file without a time is not judged here and not kept
        // below.
        if ((kind == u"chunk" || kind == u"file") && ms && *job != Job::Verify) {
            // A missing size becomes NaN, so that the row is left out with a reason rather than
            // read as 0 bytes.
            const QString bad = unusable(row.number("bytes").value_or(std::nan("")), *ms);
            if (!bad.isEmpty()) {
                if (leftOut)
                    *leftOut << QStringLiteral("line %1: %2").arg(lines[k]).arg(bad);
                continue;
            }
        }
        if (kind == u"run") {
            // The first run record wins; the records of any later run in the text still join the
            // same list.
            if (!out.run)
                out.run = runRecordOf(row);
        } else if (kind == u"chunk" && ms) {
            out.records.emplace_back(chunkRecordOf(row));
        } else if (kind == u"file" && ms) {
            out.records.emplace_back(fileRecordOf(row));
        }
    }
    // Builds the points just to see whether there are any: a text of nothing but verify's records
    // reads well, yet has no curve.
    if (speedPoints(out.records).empty())
        return fail(leftOut && !leftOut->isEmpty()
                        ? QStringLiteral("no row of it can be drawn (%1)").arg(leftOut->first())
                        : QStringLiteral("it holds no written file or chunk to draw"));
    return out;
}

QString runName(const std::optional<RunRecord> &run, const QString &fallback)
{
    if (!run)
        return fallback;
    QStringList parts;
    const QString disk = !run->drive.disk.isEmpty() ? run->drive.disk
        : !run->drive.fsType.isEmpty()              ? run->drive.fsType
                                                    : run->drive.device;
    if (!disk.isEmpty())
        parts << disk;
    if (!run->folder.isEmpty())
        parts << run->folder;
    // A record without disk or folder still gets its start time, added to the fallback. A start
    // that does not parse is left out.
    QString name = parts.isEmpty() ? fallback : parts.join(u' ');
    const QDateTime t = QDateTime::fromString(run->started, Qt::ISODateWithMs);
    if (t.isValid())
        name += QStringLiteral(", ") + t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return name;
}

QString slowdownHeat(const CurveSummary &s)
{
    if (!s.slowsAfterGiB || !s.celsiusWhereSlows || !s.celsiusAtStart)
        return {};
    return QStringLiteral("the drive at %1 \u00b0C there, %2 \u00b0C at the start")
        .arg(*s.celsiusWhereSlows, 0, 'f', 0)
        .arg(*s.celsiusAtStart, 0, 'f', 0);
}

CurveSummary summarize(const std::vector<SpeedPoint> &points)
{
    CurveSummary s;
    if (points.empty())
        return s;
    std::vector<double> rates, firstGiB;
    std::uint64_t bytes = 0;
    double ms = 0;
    for (const SpeedPoint &p : points) {
        rates.push_back(p.mibPerS);
        // The first point is taken even when it ends beyond 1 GiB, as a whole 4 GiB file does.
        // Otherwise the median would be 0, and no rate could fall below half of it.
        if (p.gib <= 1.0 || firstGiB.empty())
            firstGiB.push_back(p.mibPerS);
        bytes += p.bytes;
        ms += p.ms;
    }
    s.celsiusAtStart = points.front().celsius;
    s.min = *std::min_element(rates.begin(), rates.end());
    s.max = *std::max_element(rates.begin(), rates.end());
    s.median = median(rates);
    // All bytes over all time, not the average of the rates: 1 GiB at 400 MiB/s and 1 GiB at 100
    // take 12.8 s, which makes 160 MiB/s, not 250.
    s.mean = mibPerSecond(bytes, ms);
    const double half = median(firstGiB) / 2;
    // The first point after the first GiB that is below half, and stays
    // below in the median of the GiB from there: a dip the drive recovers
    // from, or noise, is no slowdown.
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Where the point before ended, taken as where this one begins.
        const double before = i ? points[i - 1].gib : 0;
        if (before < 1.0 || points[i].mibPerS >= half)
            continue;
        std::vector<double> stretch;
        std::size_t j = i;
        for (; j < points.size() && points[j].gib - before < 1.0; ++j)
            stretch.push_back(points[j].mibPerS);
        if (j == points.size())
            break;   // less than a GiB left to tell by
        // The point that completes the GiB belongs to it. With points of 0.25 GiB the loop takes
        // three and this adds the fourth.
        stretch.push_back(points[j].mibPerS);
        // With half at 200, the rates 150, 390, 400, 380 have a median of 385, a dip, and the
        // search goes on from the next point; 150, 120, 390, 110 have 135, a slowdown.
        if (median(stretch) >= half)
            continue;
        s.slowsAfterGiB = before;
        s.celsiusWhereSlows = points[i].celsius;
        // From the slow point to the end of the run, again bytes over time, with any later
        // recovery included.
        std::uint64_t rest = 0;
        double restMs = 0;
        for (std::size_t k = i; k < points.size(); ++k) {
            rest += points[k].bytes;
            restMs += points[k].ms;
        }
        s.sustained = mibPerSecond(rest, restMs);
        break;
    }
    return s;
}

}   // namespace zfm
