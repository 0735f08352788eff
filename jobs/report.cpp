// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/report.h"

#include "jobs/recordfields.h"
#include "jobs/recordlog.h"
#include "jobs/recordtext.h"
#include "jobs/results.h"
#include "storage/formats.h"

#include <QBuffer>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

namespace zfm {

namespace {

using Fields = RecordFields;

// CSV rows as RFC 4180 has them.
std::vector<QStringList> csvRows(const QString &text)
{
    std::vector<QStringList> rows;
    std::vector<qsizetype> lines;
    // csvTable also reports line numbers, which this reader has no use for.
    csvTable(text, rows, lines);
    return rows;
}

// A run as its records come in.
struct Gathering {
    // Holds what single records state outright; finished() adds the rates that need all the
    // records of the run.
    ReportRow row;
    SpeedPointsOf written;   // the writing job's files and chunks, as points
    // The speed test's sequential reads land here too. As soon as this holds one value,
    // readFileRates is ignored.
    std::vector<double> readRates;   // verify's chunks
    std::vector<double> readFileRates;   // verify's files, where no chunk was recorded
};

// The list must not be empty: min_element would then return end(), which may not be dereferenced.
// finished() asks before each call.
Rates ratesOf(const std::vector<double> &values)
{
    Rates r;
    r.median = median(values);
    r.min = *std::min_element(values.begin(), values.end());
    r.max = *std::max_element(values.begin(), values.end());
    return r;
}

// Turns the gathered figures into a row, working on a copy. A write rate already set by a speed
// record stays unless files or chunks gave points of their own.
ReportRow finished(Gathering &g)
{
    ReportRow row = g.row;
    const std::vector<SpeedPoint> &points = g.written.points();
    if (!points.empty()) {
        const CurveSummary s = summarize(points);
        row.write = Rates{s.median, s.min, s.max};
        row.slowsAfterGiB = s.slowsAfterGiB;
    }
    // Chunks are the finer measure, so whole files count only when no chunk gave a rate. Mixing
    // the two would count the same bytes twice.
    if (!g.readRates.empty())
        row.read = ratesOf(g.readRates);
    else if (!g.readFileRates.empty())
        row.read = ratesOf(g.readFileRates);
    return row;
}

// Adds one record to its run. The kind of record picks the branch, and a kind not listed changes
// nothing.
void take(const Fields &f, Gathering &g)
{
    const QString kind = f.text("record");
    const std::optional<Job> job = jobOf(f);
    // A job this program does not know is skipped here, though the run's row remains, since
    // opened() keeps the job's text as it stands.
    if (!job)
        return;
    const std::optional<double> ms = f.number("ms");
    // The time is asked for first and has to be above 0, because the rate divides by it. A chunk
    // that fails this matches none of the branches below either.
    if (kind == u"chunk" && ms && *ms > 0) {
        const ChunkRecord c = chunkRecordOf(f);
        if (*job == Job::Verify)
            g.readRates.push_back(mibPerSecond(c.bytes, c.ms));
        else
            g.written.add(c);
    } else if (kind == u"file" && ms) {
        const FileRecord r = fileRecordOf(f);
        if (*job != Job::Verify)
            g.written.add(r);
        else if (r.ms > 0)
            g.readFileRates.push_back(mibPerSecond(r.bytes, r.ms));
    } else if (kind == u"probe") {
        // The quick probe: its verdict, and how far the drive holds.
        g.row.status = g.row.verdict = f.text("status");
        // The lower bound, up to which the data was found as written, not the place where it was
        // found lost.
        g.row.held = f.whole("held_low");
        g.row.job = jobName(Job::Probe);
    } else if (kind == u"speed-test") {
        // The speed test's sequential reads are its read rate.
        const std::optional<double> rate = f.number("mib_per_s");
        // Other tests and the writes are passed over. The rate is in MiB/s already, the unit
        // mibPerSecond() gives for verify's chunks, so both can share the list.
        if (f.text("kind") == u"read" && f.text("test").startsWith(u"SEQ") && rate)
            g.readRates.push_back(*rate);
    } else if (kind == u"speed") {
        // The speed test: its file written, and the class marks judged.
        g.row.job = jobName(Job::Speed);
        g.row.status = f.text("status");
        g.row.written = f.whole("bytes");
        g.row.verdict = f.text("marks");
        // A single figure serves as median, least and most, and the text table then prints it
        // without a range.
        if (const std::optional<double> rate = f.number("mib_per_s"))
            g.row.write = Rates{*rate, *rate, *rate};
    } else if (kind == u"job") {
        // Deleting the run's files after it (Check drive's clean-up) is not
        // what the run found; a run of zfm delete is.
        if (*job == Job::Delete && g.row.job != jobName(Job::Delete))
            return;
        // Later job records overwrite earlier ones. When a fill is followed by its verify in the
        // same folder, the row ends with verify's status, verdict and held bytes, while the
        // written bytes stay those of the fill, because verify does not touch them.
        g.row.status = f.text("status");
        if (*job == Job::Verify) {
            g.row.verdict = f.text("status");
            g.row.held = f.whole("ok_bytes");
        } else {
            g.row.written = f.whole("bytes");
        }
        // Empty only when no run, probe or speed record has named the job, as in a log that begins
        // after its run record.
        if (g.row.job.isEmpty())
            g.row.job = jobName(*job);
    }
}

// Starts a row with what the run record tells; status, verdict, bytes and rates come from the
// records that follow it.
ReportRow opened(const Fields &f, const QString &source)
{
    const RunRecord run = runRecordOf(f);
    ReportRow row;
    row.source = source;
    row.host = run.host;
    row.folder = run.folder;
    row.disk = run.drive.disk;
    row.diskModel = run.drive.model;
    row.diskSerial = run.drive.serial;
    row.diskBytes = run.drive.diskBytes;
    row.job = f.text("job");   // as it stands: a later version's job too
    row.started = run.started;
    return row;
}

// Each folder's run lasts until its next run record; a record that names no
// folder (the window's) belongs to the run last opened. A run's row is made
// as its next run begins, so only the runs still open are held.
class RunsOf {
public:
    // Source and rows are kept as references, so both have to outlive this object.
    RunsOf(const QString &source, std::vector<ReportRow> &rows) : m_source(source), m_rows(rows) {}

    void take(const Fields &f)
    {
        QString folder = f.text("folder");
        if (f.text("record") == u"run") {
            // A new run in the same folder closes the one before it. Its entry is erased, not
            // reused, or the old run's points and rates would flow into the new one. Rows are thus
            // added in the order runs close, which need not be the order they began.
            if (const auto it = m_open.find(folder); it != m_open.end()) {
                m_rows.push_back(finished(it->second));
                m_open.erase(it);
            }
            m_open[folder].row = opened(f, m_source);
            m_last = folder;
            return;
        }
        // Covers a record without a folder and one whose folder has no open run. Before any run
        // record m_last is empty, so such records gather under the empty name and still make one
        // row.
        if (!m_open.contains(folder))
            folder = m_last;
        Gathering &g = m_open[folder];
        // A run opened without a run record did not pass through opened(), so it gets its source
        // here.
        if (g.row.source.isEmpty())
            g.row.source = m_source;
        // Qualified because the member of the same name hides the free function.
        zfm::take(f, g);
    }

    // Every record opens a run or joins one: a row each.
    void finish()
    {
        // The runs still open come out in the order of their folder names, as the map keeps them.
        for (auto &entry : m_open)
            m_rows.push_back(finished(entry.second));
        // A second call then adds no row twice.
        m_open.clear();
    }

private:
    const QString &m_source;
    std::vector<ReportRow> &m_rows;
    std::map<QString, Gathering> m_open;
    QString m_last;
};

// A CSV record may span lines (a quoted field holding a newline): lines are
// joined until the quotes close.
bool quotesOpen(const QByteArray &text)
{
    // A quote inside a quoted field is written as two, so it never changes whether the count is
    // odd. `a,"b` has one and is still open; `a,"b ""c"" d"` has six and is complete.
    return text.count('"') % 2 != 0;
}

// JSON lines from `line` on; a line that is no object is counted.
void readJsonLines(QIODevice &in, QByteArray line, RunsOf &runs, std::size_t *malformed)
{
    // readLine() keeps the newline, so a blank line is not empty: an empty result means the input
    // has ended.
    for (; !line.isEmpty(); line = in.readLine()) {
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError e{};
        const QJsonDocument d = QJsonDocument::fromJson(line, &e);
        if (e.error == QJsonParseError::NoError && d.isObject())
            runs.take(Fields(d.object()));
        else if (malformed)
            ++*malformed;
    }
}

// A CSV of records from `line` on: false when its header names no record column.
bool readCsvLines(QIODevice &in, QByteArray line, RunsOf &runs)
{
    // Shared by the Fields of every row, so that the column names are stored once however long the
    // file is.
    std::shared_ptr<const QStringList> header;
    while (!line.isEmpty()) {
        QByteArray record = line;
        // Ends when the quotes close or the input does. A last record whose quotes never close is
        // still parsed with what there is.
        while (quotesOpen(record) && !(line = in.readLine()).isEmpty())
            record += line;
        // The next line is fetched before this record is parsed. The continues below depend on it:
        // without it they would go round on the same line for ever.
        line = in.readLine();
        std::vector<QStringList> table = csvRows(QString::fromUtf8(record));
        if (table.empty())
            continue;
        if (!header) {
            // The first row that parses has to be the header. Columns may stand in any order, as
            // they are looked up by name, but without "record" no row could be told from another
            // kind.
            if (!table.front().contains(QStringLiteral("record")))
                return false;
            header = std::make_shared<const QStringList>(std::move(table.front()));
            continue;
        }
        for (QStringList &row : table)
            runs.take(Fields(header, std::move(row)));
    }
    // No header means there was no row at all, as with empty input.
    return header != nullptr;
}

}   // namespace

// Reads one log and appends a row per run to rows. The first line that is not blank decides the
// format for the whole input: an opening brace means JSON lines, anything else is tried as CSV. On
// false nothing was added to rows, and why, if given, holds the rest of a sentence about the
// source.
bool readReport(QIODevice &in, const QString &source, std::vector<ReportRow> &rows, QString *why,
                std::size_t *malformed)
{
    // rows may already hold those of other sources, so success is judged by growth, not by whether
    // it is empty.
    const std::size_t before = rows.size();
    RunsOf runs(source, rows);
    QByteArray line = in.readLine();
    while (!line.isEmpty() && line.trimmed().isEmpty())
        line = in.readLine();
    if (line.trimmed().startsWith('{')) {
        readJsonLines(in, line, runs, malformed);
    } else if (!readCsvLines(in, line, runs)) {
        if (why)
            *why = QStringLiteral("holds neither JSON records nor a CSV of records");
        return false;
    }
    // Has to come before the count is compared: a run with no later run in its folder gets its row
    // only here.
    runs.finish();
    if (rows.size() == before) {
        if (why)
            *why = QStringLiteral("holds no records");
        return false;
    }
    return true;
}

bool readReport(const QString &text, const QString &source, std::vector<ReportRow> &rows, QString *why,
                std::size_t *malformed)
{
    // QBuffer reads from this array without owning it, so the array is a local that lives as long
    // as the buffer.
    QByteArray bytes = text.toUtf8();
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    return readReport(in, source, rows, why, malformed);
}

// Orders by host, then folder, then start. The start is compared as text, which is the order in
// time as long as the stamps share one ISO form and zone. Rows equal in all three keep the order
// they were read in.
void sortReport(std::vector<ReportRow> &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const ReportRow &a, const ReportRow &b) {
        return std::tie(a.host, a.folder, a.started) < std::tie(b.host, b.folder, b.started);
    });
}

namespace {

QString disk(const ReportRow &r)
{
    QStringList parts;
    if (!r.disk.isEmpty())
        parts << r.disk;
    if (!r.diskModel.isEmpty())
        parts << r.diskModel;
    if (r.diskBytes)
        parts << sizeText(*r.diskBytes);
    return parts.join(u' ');
}

// One cell of the report's CSV and JSON: nothing, a text, a whole count, a
// figure with its decimals, or a rate's median, least and most (three CSV
// columns, one JSON object).
struct Fixed {
    double value;
    int decimals;
};
using Cell = std::variant<std::monostate, QString, std::uint64_t, Fixed, Rates>;

// Turns a missing value into the empty cell, which CSV writes as nothing and JSON as null, so that
// it is not mistaken for a 0.
template <typename T>
Cell given(const std::optional<T> &v)
{
    return v ? Cell(*v) : Cell();
}

// The report's columns, in their order: a name, and the cell a row gives.
struct ReportField {
    const char *name;
    // Has to agree with what cell returns: the header gets three names by this flag, so a cell of
    // one value here, or Rates without the flag, would shift every column after it.
    bool rates;   // three CSV columns, NAME_median, NAME_min, NAME_max
    Cell (*cell)(const ReportRow &);
};

// The order here is the order of the CSV columns, so anything that reads them by position depends
// on it. In JSON the names alone count.
const ReportField kReportFields[] = {
    {"host", false, [](const ReportRow &r) { return Cell(r.host); }},
    {"folder", false, [](const ReportRow &r) { return Cell(r.folder); }},
    {"disk", false, [](const ReportRow &r) { return Cell(r.disk); }},
    {"disk_model", false, [](const ReportRow &r) { return Cell(r.diskModel); }},
    {"disk_bytes", false, [](const ReportRow &r) { return given(r.diskBytes); }},
    {"job", false, [](const ReportRow &r) { return Cell(r.job); }},
    {"started", false, [](const ReportRow &r) { return Cell(r.started); }},
    {"written_bytes", false, [](const ReportRow &r) { return Cell(r.written); }},
    {"verdict", false, [](const ReportRow &r) { return r.verdict.isEmpty() ? Cell() : Cell(r.verdict); }},
    {"held_bytes", false, [](const ReportRow &r) { return given(r.held); }},
    {"write", true, [](const ReportRow &r) { return given(r.write); }},
    {"read", true, [](const ReportRow &r) { return given(r.read); }},
    {"slows_after_gib", false,
     [](const ReportRow &r) {
         return r.slowsAfterGiB ? Cell(Fixed{*r.slowsAfterGiB, 1}) : Cell();
     }},
    {"status", false, [](const ReportRow &r) { return Cell(r.status); }},
    {"source", false, [](const ReportRow &r) { return Cell(r.source); }},
    {"disk_serial", false, [](const ReportRow &r) { return Cell(r.diskSerial); }},
};

double rounded(double v)
{
    // To two decimals, as the CSV prints its rates: 12.3456 becomes 1234.56, then 1235, then
    // 12.35.
    return std::round(v * 100) / 100;
}

struct CsvCells {
    // A reference, so the const operators can still append to the caller's list. Each adds one
    // cell except the one for Rates, which adds three.
    QStringList &out;
    void operator()(std::monostate) const { out << QString(); }
    void operator()(const QString &t) const { out << csvField(t); }
    void operator()(std::uint64_t n) const { out << QString::number(n); }
    void operator()(const Fixed &f) const { out << QString::number(f.value, 'f', f.decimals); }
    void operator()(const Rates &r) const
    {
        for (const double v : {r.median, r.min, r.max})
            out << QString::number(v, 'f', 2);
    }
};

struct JsonValueOf {
    QJsonValue operator()(std::monostate) const { return QJsonValue::Null; }
    QJsonValue operator()(const QString &t) const { return t; }
    // A JSON number is a double here, exact for whole counts up to 2^53, about 9.0e15 bytes.
    QJsonValue operator()(std::uint64_t n) const { return static_cast<double>(n); }
    QJsonValue operator()(const Fixed &f) const { return f.value; }
    QJsonValue operator()(const Rates &r) const
    {
        return QJsonObject{{QStringLiteral("median"), rounded(r.median)},
                           {QStringLiteral("min"), rounded(r.min)},
                           {QStringLiteral("max"), rounded(r.max)}};
    }
};

}   // namespace

QString reportCsv(const std::vector<ReportRow> &rows)
{
    QStringList header;
    for (const ReportField &f : kReportFields) {
        const QString name = QString::fromLatin1(f.name);
        if (f.rates)
            header << name + QStringLiteral("_median") << name + QStringLiteral("_min")
                   << name + QStringLiteral("_max");
        else
            header << name;
    }
    QString out = header.join(u',') + u'\n';
    for (const ReportRow &r : rows) {
        QStringList cells;
        for (const ReportField &f : kReportFields) {
            const Cell cell = f.cell(r);
            // The visitor writes one empty cell for a missing value, but a rate fills three
            // columns. Without this case the later cells of the row would slide two places to the
            // left.
            if (f.rates && std::holds_alternative<std::monostate>(cell))
                cells << QString() << QString() << QString();
            else
                std::visit(CsvCells{cells}, cell);
        }
        out += cells.join(u',') + u'\n';
    }
    return out;
}

// The one list of verdicts that count as loss. "unproven", "failed" and an empty verdict are not
// on it: they do not say that data was lost.
bool verdictLost(const QString &verdict)
{
    return verdict == u"mismatch" || verdict == u"counterfeit" || verdict == u"faulty";
}

namespace {

// A label's value as the text format has it: backslash, quote and line
// feed escaped; other control characters, which a collector may refuse,
// shown as "?".
QString metricLabel(const QString &value)
{
    QString out;
    out.reserve(value.size());
    // One pass over the characters, so a backslash added as an escape is not escaped again, as it
    // would be by replacing one kind after the other.
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'"')
            out += QStringLiteral("\\\"");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += u'?';
        else
            out += c;
    }
    return out;
}

struct Metric {
    const char *name, *help;
    // The sample of a row, or none.
    std::optional<double> (*value)(const ReportRow &);
};

const Metric kMetrics[] = {
    {"zfm_last_run_timestamp_seconds", "When the run started, in seconds since 1970 (UTC).",
     [](const ReportRow &r) -> std::optional<double> {
         // A start that does not parse gives no sample, so the run does not appear as one of 1970.
         // The division by 1000 keeps the milliseconds as a fraction.
         const QDateTime t = QDateTime::fromString(r.started, Qt::ISODateWithMs);
         return t.isValid() ? std::optional<double>(static_cast<double>(t.toMSecsSinceEpoch()) / 1000) : std::nullopt;
     }},
    {"zfm_written_bytes", "Bytes the run wrote.",
     [](const ReportRow &r) -> std::optional<double> { return static_cast<double>(r.written); }},
    {"zfm_held_bytes", "Bytes read back as written (verify), or up to where the drive holds (probe).",
     [](const ReportRow &r) -> std::optional<double> {
         return r.held ? std::optional<double>(static_cast<double>(*r.held)) : std::nullopt;
     }},
    {"zfm_write_bytes_per_second", "The run's median write rate.",
     [](const ReportRow &r) -> std::optional<double> {
         // The row's rates are in MiB/s: a median of 100 is given out as 104857600 bytes per
         // second.
         return r.write ? std::optional<double>(r.write->median * kMiB) : std::nullopt;
     }},
    {"zfm_read_bytes_per_second", "The run's median read rate.",
     [](const ReportRow &r) -> std::optional<double> {
         return r.read ? std::optional<double>(r.read->median * kMiB) : std::nullopt;
     }},
    {"zfm_data_lost", "1 when the drive lost what was written or failed to keep it, 0 when it kept it all.",
     [](const ReportRow &r) -> std::optional<double> {
         // Three outcomes: 1 for a loss, 0 for a drive that kept everything, and no sample for the
         // rest. An "unproven" drive must not show up as 0, which would claim that it had held.
         if (verdictLost(r.verdict))
             return 1;
         if (r.verdict == u"ok" || r.verdict == u"honest")
             return 0;
         return std::nullopt;
     }},
    {"zfm_run_failed", "1 when the run failed: it ended on an error, with no verdict.",
     [](const ReportRow &r) -> std::optional<double> { return r.status == u"failed" ? 1 : 0; }},
};

// The text made here is also the key by which reportMetrics() tells series apart, so two rows with
// the same six values are one series. Adding a label that changes from run to run, such as the
// start, would make every run a series of its own.
QString metricLabels(const ReportRow &r)
{
    const std::pair<const char *, const QString *> labels[] = {
        {"host", &r.host},
        {"folder", &r.folder},
        {"disk", &r.disk},
        {"disk_model", &r.diskModel},
        {"disk_serial", &r.diskSerial},
        {"job", &r.job},
    };
    QStringList parts;
    for (const auto &[name, value] : labels)
        parts << QStringLiteral("%1=\"%2\"").arg(QLatin1String(name), metricLabel(*value));
    return u'{' + parts.join(u',') + u'}';
}

}   // namespace

QString reportMetrics(const std::vector<ReportRow> &rows)
{
    // A sample a label set: the newest run of each.
    std::map<QString, const ReportRow *> newest;
    for (const ReportRow &r : rows) {
        // A reference to the pointer in the map, null when the label set is new, so that the
        // assignment below changes the map itself.
        const ReportRow *&kept = newest[metricLabels(r)];
        // With equal start times the later row wins. The pointers stay valid because rows is not
        // changed while they are in use.
        if (!kept || kept->started <= r.started)
            kept = &r;
    }
    QString out;
    for (const Metric &m : kMetrics) {
        // The format wants the samples of a metric together under its HELP and TYPE lines, hence
        // metrics outside and rows inside.
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(m.name), QLatin1String(m.help));
        for (const auto &[labels, r] : newest)
            if (const std::optional<double> v = m.value(*r))
                out += QLatin1String(m.name) + labels + u' ' + QString::number(*v, 'g', 15) + u'\n';
    }
    // What the verdict said, in its own words.
    out += QStringLiteral("# HELP zfm_verdict The run's verdict, as a label.\n# TYPE zfm_verdict gauge\n");
    // chopped(1) takes off the closing brace so that one more label fits in: {...,job="verify"}
    // becomes {...,job="verify",verdict="ok"}. The sample is 1 throughout, as the information is
    // in the label.
    for (const auto &[labels, r] : newest)
        if (!r->verdict.isEmpty())
            out += QStringLiteral("zfm_verdict") + labels.chopped(1) + QStringLiteral(",verdict=\"")
                + metricLabel(r->verdict) + QStringLiteral("\"} 1\n");
    // OpenMetrics ends its text with this line, by which a reader can tell a complete answer from
    // one cut short.
    return out + QStringLiteral("# EOF\n");
}

// One compact object to a line. A value that is missing is written as null, so every object has
// the same keys.
QString reportJson(const std::vector<ReportRow> &rows)
{
    QString out;
    for (const ReportRow &r : rows) {
        QJsonObject o{{QStringLiteral("record"), QStringLiteral("report")}};
        for (const ReportField &f : kReportFields)
            o.insert(QString::fromLatin1(f.name), std::visit(JsonValueOf{}, f.cell(r)));
        out += QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + u'\n';
    }
    return out;
}

namespace {

// Used as indexes into the cells, widths and shown flags of TextTable, so the order has to match
// both its heading row and textCells().
enum Column {
    HostColumn,
    FolderColumn,
    DiskColumn,
    JobColumn,
    WrittenColumn,
    VerdictColumn,
    HeldColumn,
    WriteColumn,
    ReadColumn,
    SlowsColumn,
    StartedColumn,
    StatusColumn
};

// One decimal below 100, none from there on: 45.2, but 145.
QString rateText(double v)
{
    return QString::number(v, 'f', v < 100 ? 1 : 0);
}

// A rate as its median, with its range beside it when asked.
QString ratesCell(const std::optional<Rates> &r, bool range)
{
    if (!r)
        return QStringLiteral("-");
    QString cell = rateText(r->median);
    // Compares the texts, not the numbers: 100.2 and 100.4 both print as 100, and a range of
    // "100-100" would say nothing.
    if (range && rateText(r->min) != rateText(r->max))
        cell += QStringLiteral(" (%1-%2)").arg(rateText(r->min), rateText(r->max));
    return cell;
}

QStringList textCells(const ReportRow &r, bool ranges)
{
    const QString dash = QStringLiteral("-");
    // One cell for each Column, in the same order. The start is cut to 16 characters, which leaves
    // out the seconds: 2026-12-20T20:46:23 becomes 2026-12-20 20:46. Verify and probe show a dash
    // for written, so that a 0 is not read as a result.
    return {shownText(r.host.isEmpty() ? QStringLiteral("?") : r.host),
            shownText(r.folder),
            disk(r).isEmpty() ? dash : shownText(disk(r)),
            r.job,
            r.job == u"verify" || r.job == u"probe" ? dash : sizeText(r.written),
            r.verdict.isEmpty() ? dash : r.verdict,
            r.held && r.verdict != u"failed" ? sizeText(*r.held) : dash,   // a failed run held nothing: it told nothing
            ratesCell(r.write, ranges),
            ratesCell(r.read, ranges),
            r.slowsAfterGiB ? QString::number(*r.slowsAfterGiB, 'f', 1) + QStringLiteral(" GiB") : dash,
            r.started.left(16).replace(u'T', u' '),
            r.status};
}

// The table's cells, the width each column gets, and whether it is shown.
struct TextTable {
    // The first entry is the heading row, which takes part in the widths and is cut and padded
    // like the others.
    std::vector<QStringList> cells;
    std::vector<qsizetype> widths;
    std::vector<bool> shown;

    TextTable(const std::vector<ReportRow> &rows, bool ranges)
    {
        cells.push_back({QStringLiteral("HOST"), QStringLiteral("FOLDER"), QStringLiteral("DISK"),
                         QStringLiteral("JOB"), QStringLiteral("WRITTEN"), QStringLiteral("VERDICT"),
                         QStringLiteral("HELD"), QStringLiteral("WRITE MiB/s"), QStringLiteral("READ MiB/s"),
                         QStringLiteral("SLOWS"), QStringLiteral("STARTED"), QStringLiteral("STATUS")});
        for (const ReportRow &r : rows)
            cells.push_back(textCells(r, ranges));
        widths.assign(cells.front().size(), 0);
        shown.assign(cells.front().size(), true);
        // Each column starts as wide as its widest cell; reportText() narrows from there.
        for (const QStringList &row : cells)
            for (qsizetype c = 0; c < row.size(); ++c)
                widths[static_cast<std::size_t>(c)] = std::max(widths[static_cast<std::size_t>(c)], row[c].size());
    }

    qsizetype total() const
    {
        // Each shown column adds its width and a gap of two, and the last one has no gap after it,
        // hence the start at -2. Widths of 4 and 6 give -2 + 6 + 8 = 12.
        qsizetype t = -2;
        for (std::size_t c = 0; c < widths.size(); ++c)
            t += shown[c] ? widths[c] + 2 : 0;
        return t;
    }

    QString text(int width) const
    {
        QString out;
        for (const QStringList &row : cells) {
            QStringList line;
            for (qsizetype c = 0; c < row.size(); ++c) {
                const auto column = static_cast<std::size_t>(c);
                if (!shown[column])
                    continue;
                QString cell = row[c];
                // The ellipsis takes the last place of the column, so the cut cell is exactly as
                // wide as the column and those after it stay in line.
                if (cell.size() > widths[column])
                    cell = cell.left(widths[column] - 1) + QChar(0x2026);
                line << cell.leftJustified(widths[column]);
            }
            // The padding of the last column is trimmed off. The cut to width is the last resort
            // for a table that is still too wide after everything reportText() could take away.
            out += line.join(QStringLiteral("  ")).trimmed().left(width) + u'\n';
        }
        return out;
    }
};

}   // namespace

QString reportText(const std::vector<ReportRow> &rows, int width)
{
    // 0 or less means no limit, and then none of the steps below changes the table.
    if (width <= 0)
        width = std::numeric_limits<int>::max();
    // Too wide for the terminal: the rates' ranges go first, then the folder
    // and the disk give way, down to a few characters each; then the start
    // time, where it slows and the disk go, then the reads, the bytes and
    // what was held. The CSV and JSON keep them all.
    TextTable table(rows, true);
    // Built anew, not edited, because without the ranges the widths of the rate columns have to be
    // measured again.
    if (table.total() > width)
        table = TextTable(rows, false);
    // One character at a time, asking for the total each time, so the folder gives up only what is
    // needed. The disk is touched only once the folder is down to 10.
    for (const Column flexible : {FolderColumn, DiskColumn})
        while (table.total() > width && table.widths[flexible] > 10)
            --table.widths[flexible];
    // The total is asked for again before each column, so dropping stops as soon as the table
    // fits. Host, folder, job, verdict, write rate and status are not in the list and always stay.
    for (const Column drop : {StartedColumn, SlowsColumn, DiskColumn, ReadColumn, WrittenColumn, HeldColumn})
        if (table.total() > width)
            table.shown[drop] = false;
    return table.text(width);
}

}   // namespace zfm
