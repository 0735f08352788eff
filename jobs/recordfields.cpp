// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/recordfields.h"

#include "storage/formats.h"

#include <QDateTime>
#include <QStringList>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace zfm {

namespace {

// CSV's columns, in the header's order, the same for every record: a
// record leaves the columns it has no value for empty.
// clang-format off
constexpr std::array<std::string_view, 76> kCsvColumns = {
    "record",       "job",          "file",            "chunk",        "path",            "offset",
    "bytes",        "ms",           "mib_per_s",       "files",        "free_bytes",      "ok_bytes",
    "bad_bytes",    "status",       "skipped_pieces",  "folder",       "first_bad_path",  "first_bad_offset",
    "program",      "version",      "started",         "host",         "size",            "count",
    "pieces",       "data",         "chunk_bytes",     "fs_type",      "device",          "source",
    "disk",         "disk_model",   "disk_vendor",     "disk_bytes",   "rotational",      "removable",
    "compression",  "max_rate",     "leave",           "run_id",       "run_started",     "run_host",
    "run_end",      "not_of_run",   "unstamped",       "read_from",    "round",           "place",
    "holds_place",  "held_low",     "held_high",       "points",       "ok_points",       "span_bytes",
    "places",       "io",           "test",            "kind",         "run",             "read_percent",
    "block_bytes",  "queue_depth",  "threads",         "engine",       "ops",             "mb_per_s",
    "iops",         "lat_p50_us",   "lat_p99_us",      "lat_p999_us",  "lat_max_us",      "sustained_mb_per_s",
    "marks",        "disk_serial",  "disk_bus",        "drive_temp_c",
};
// clang-format on

// A column's place in the header, found while compiling: a misspelt name
// does not build.
consteval int csvColumn(std::string_view name)
{
    // The first match's index is the answer: "record" gives 0, "bytes" 6, "folder" 15. Both the
    // header and the rows go by this index, so a column can move in the list without a change to
    // the tables.
    for (std::size_t i = 0; i < kCsvColumns.size(); ++i)
        if (kCsvColumns[i] == name)
            return static_cast<int>(i);
    // Reaching a throw while compiling is an error in itself, so this never runs in the program.
    throw "no such CSV column";
}

// One field's value as both formats write it.
struct FieldValue {
    // Absent and Null differ in JSON only. Text alone is escaped or quoted later, so a value from
    // outside must be Text, not Literal.
    enum class Kind {
        Absent,   // JSON leaves the field out; CSV's cell is empty
        Null,   // JSON null; CSV's cell is empty
        Number,   // written as it stands in both
        Text,   // a JSON string; a CSV cell quoted where it needs to be
        Literal,   // true, false, or JSON of its own (a list): as it stands
    };
    // Absent by default, so an empty FieldValue means a field left out.
    Kind kind = Kind::Absent;
    QString text;
};

// One row of a record's table: the field's names, how to write it and, for some, how to read it
// back. Plain function pointers let lambdas without captures sit in constexpr tables.
template <class Record>
struct Field {
    std::string_view json;   // empty: CSV only
    int column = -1;   // its place in the CSV header; -1: JSON only
    // Called without a null check when a record is written, so each row must set it; `read` may
    // stay null.
    FieldValue (*value)(const Record &) = nullptr;
    // How a reader takes the field back from its text (CSV's cell, or
    // JSON's value as text); none where the record is not read back.
    void (*read)(Record &, const QString &) = nullptr;
};

// The tables below, in the order JSON writes the fields.

using Kind = FieldValue::Kind;

// Relies on the default kind of a FieldValue.
FieldValue absent()
{
    return {};
}

// For a field that belongs to the record but has no value this time; absent() is for one that does
// not apply.
FieldValue null()
{
    return {Kind::Null, {}};
}

FieldValue whole(std::uint64_t v)
{
    return {Kind::Number, QString::number(v)};
}

// With these two overloads a plain unsigned int is ambiguous, as it converts to either; such a
// value must be turned into std::uint64_t first.
FieldValue whole(int v)
{
    return {Kind::Number, QString::number(v)};
}

// Fixed notation with three decimals, so 1.5 becomes "1.500" and no exponent appears.
FieldValue millis(double ms)
{
    return {Kind::Number, QString::number(ms, 'f', 3)};
}

// The text is kept raw here; csvCell() or jsonValue() escapes it for its own format, so escaping
// it earlier would do so twice.
FieldValue text(const QString &s)
{
    return {Kind::Text, s};
}

// The caller answers for the text being valid JSON, as neither format escapes or quotes it. One
// with commas, such as a list, must stay out of CSV, where it would shift the cells after it.
FieldValue literal(const QString &s)
{
    return {Kind::Literal, s};
}

// The same bare words in both formats, which flagIn() recognises.
FieldValue flag(bool b)
{
    return literal(b ? QStringLiteral("true") : QStringLiteral("false"));
}

// Text, or null when there is none.
FieldValue textOr(const QString &s)
{
    return s.isEmpty() ? null() : text(s);
}

// Text, or left out when there is none.
FieldValue textIf(const QString &s)
{
    return s.isEmpty() ? absent() : text(s);
}

// Keeps an unknown count apart from a real zero: 0 is written as 0, an unset value as null.
FieldValue wholeOr(const std::optional<std::uint64_t> &v)
{
    return v ? whole(*v) : null();
}

// Goes through plain(), as RecordFields::text() does with JSON's numbers, so both directions spell
// a number alike.
FieldValue numberOr(const std::optional<double> &v)
{
    return v ? FieldValue{Kind::Number, plain(*v)} : null();
}

FieldValue flagOr(const std::optional<bool> &v)
{
    return v ? flag(*v) : null();
}

// A time of zero has no rate, so it gives null instead of a division by zero. The rate follows
// from the bytes and the time in the same record and so needs no reader.
FieldValue rate(std::uint64_t bytes, double ms)
{
    return ms > 0 ? FieldValue{Kind::Number, QString::number(mibPerSecond(bytes, ms), 'f', 2)} : null();
}

FieldValue readFrom(const std::optional<ReadFrom> &r)
{
    return r ? text(readFromName(*r)) : null();
}

QString runStartedIso(std::uint64_t id)
{
    // The id counts nanoseconds since the epoch, and the division drops what is below a
    // millisecond: 1500999999 gives 1500, which is 1.500 seconds. After the division even the
    // largest id fits a signed 64-bit number.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(id / 1000000), Qt::UTC).toString(Qt::ISODateWithMs);
}

// A job's files: "direct", "buffered", "mixed", or empty when it wrote none.
QString jobIo(const JobRecord &r)
{
    // The mixed case has to come first, since either test below would also be true for it.
    if (r.directFiles && r.bufferedFiles)
        return QStringLiteral("mixed");
    if (r.directFiles)
        return ioName(WriteIo::Direct);
    if (r.bufferedFiles)
        return ioName(WriteIo::Buffered);
    // Empty here makes textIf() leave the field out of JSON altogether.
    return {};
}

// Builds the JSON list by hand, one object for each run, in the order the record holds them; no
// runs give "[]". The result is finished JSON and so goes out as a Literal.
QString runsJson(const JobRecord &r)
{
    QStringList runs;
    // All values go in through one arg() call, so a host name that holds "%5" is not taken for a
    // placeholder. That form takes strings only, hence the QString::number() calls. The host is
    // escaped; the job and end names are not, and must need no escaping.
    for (const CheckedRun &run : r.runs)
        runs << QStringLiteral("{\"job\":\"%1\",\"id\":%2,\"started\":\"%3\",\"host\":%4,\"end\":\"%5\","
                               "\"files\":%6,\"just_written\":%7}")
                    .arg(jobName(run.job), QString::number(run.id), runStartedIso(run.id),
                         run.host.isEmpty() ? QStringLiteral("null") : jsonString(run.host), endName(run.end),
                         QString::number(run.files),
                         run.justWritten ? QStringLiteral("true") : QStringLiteral("false"));
    return u'[' + runs.join(u',') + u']';
}

// The whole text has to be a number: "12abc" and an empty text give none, not 12 or 0.
std::optional<double> numberIn(const QString &s)
{
    bool ok = false;
    const double v = s.toDouble(&ok);
    return ok ? std::optional(v) : std::nullopt;
}

// A count as readers take it: whole digits, or a number that is whole and
// fits 64 bits (JSON's numbers, "1e9"); none for anything else.
std::optional<std::uint64_t> wholeIn(const QString &s)
{
    bool ok = false;
    // Digits are tried first because a double is exact only up to 2^53: 18446744073709551615 is
    // kept here, while as a double it would round up to 2^64 and be refused below.
    if (const std::uint64_t v = s.toULongLong(&ok); ok)
        return v;
    // Reached by texts such as "1e9", which gives 1000000000, and by those the digits' parser
    // refused as too large or negative.
    const std::optional<double> d = numberIn(s);
    // The bound is 2^64, and the comparison is strict because converting a double outside the
    // target's range is undefined. NaN fails the comparisons, infinity the bound, -1 the first
    // test and 2.5 the last one.
    if (d && *d >= 0 && *d < 18446744073709551616.0 && std::floor(*d) == *d)
        return static_cast<std::uint64_t>(*d);
    return std::nullopt;
}

// For fields where a missing or unreadable count may pass as 0. Where the difference matters, as
// with a run's size, the table uses wholeIn() and keeps the value unset.
std::uint64_t wholeOf(const QString &s)
{
    return wholeIn(s).value_or(0);
}

// Takes just the two spellings flag() writes; "True", "1" or an empty text leave the flag unknown
// instead of false.
std::optional<bool> flagIn(const QString &s)
{
    if (s == u"true")
        return true;
    if (s == u"false")
        return false;
    return std::nullopt;
}

// A field under the same name in both formats, in JSON only, in CSV only, or
// under a CSV column of another name.
template <class R>
consteval Field<R> both(std::string_view name, FieldValue (*value)(const R &),
                        void (*read)(R &, const QString &) = nullptr)
{
    // One name serves as the JSON key and the CSV column, so recordOf() can look the field up by
    // it in either source. Without a reader the field is written but skipped on the way back.
    return {name, csvColumn(name), value, read};
}

template <class R>
consteval Field<R> jsonOnly(std::string_view name, FieldValue (*value)(const R &))
{
    // Column -1 makes csvOf() pass over the field.
    return {name, -1, value};
}

template <class R>
consteval Field<R> csvOnly(std::string_view column, FieldValue (*value)(const R &))
{
    // The empty JSON name makes jsonOf() pass over the field.
    return {{}, csvColumn(column), value};
}

template <class R>
consteval Field<R> renamed(std::string_view json, std::string_view column, FieldValue (*value)(const R &))
{
    // For a value that borrows a column: a probe's "reserved_bytes" in JSON fills "bytes" in CSV,
    // which saves a column of its own.
    return {json, csvColumn(column), value};
}

// clang-tidy 14 takes the parameters of the tables' lambdas for unused ones
// (it does not look into lambdas evaluated while compiling).
// NOLINTBEGIN(misc-unused-parameters)
using Run = RunRecord;
// Nothing here is left out of JSON: what is unknown about the run or its drive is written as null,
// so each run line has the same keys. The readers turn that back into an empty text or an unset
// value. "job" has no reader because recordOf() handles it for all records; "record", "read_from"
// and "io" are written only.
constexpr Field<Run> kRunFields[] = {
    both<Run>("record", [](const Run &) { return text(QStringLiteral("run")); }),
    both<Run>(
        "program", [](const Run &r) { return textOr(r.program); }, [](Run &r, const QString &s) { r.program = s; }),
    both<Run>(
        "version", [](const Run &r) { return textOr(r.version); }, [](Run &r, const QString &s) { r.version = s; }),
    both<Run>(
        "started", [](const Run &r) { return textOr(r.started); }, [](Run &r, const QString &s) { r.started = s; }),
    both<Run>(
        "host", [](const Run &r) { return textOr(r.host); }, [](Run &r, const QString &s) { r.host = s; }),
    both<Run>("job", [](const Run &r) { return text(jobName(r.job)); }),
    both<Run>(
        "size", [](const Run &r) { return wholeOr(r.size); }, [](Run &r, const QString &s) { r.size = wholeIn(s); }),
    both<Run>(
        "count", [](const Run &r) { return numberOr(r.count); },
        [](Run &r, const QString &s) { r.count = numberIn(s); }),
    both<Run>(
        "pieces", [](const Run &r) { return numberOr(r.pieces); },
        [](Run &r, const QString &s) { r.pieces = numberIn(s); }),
    both<Run>(
        "data", [](const Run &r) { return textOr(r.data); }, [](Run &r, const QString &s) { r.data = s; }),
    both<Run>(
        "chunk_bytes", [](const Run &r) { return whole(r.chunkBytes); },
        [](Run &r, const QString &s) { r.chunkBytes = wholeIn(s).value_or(0); }),
    both<Run>(
        "folder", [](const Run &r) { return text(r.folder); }, [](Run &r, const QString &s) { r.folder = s; }),
    both<Run>(
        "free_bytes", [](const Run &r) { return wholeOr(r.freeBytes); },
        [](Run &r, const QString &s) { r.freeBytes = wholeIn(s); }),
    both<Run>(
        "max_rate", [](const Run &r) { return numberOr(r.maxRate); },
        [](Run &r, const QString &s) { r.maxRate = numberIn(s); }),
    both<Run>(
        "leave", [](const Run &r) { return wholeOr(r.leave); }, [](Run &r, const QString &s) { r.leave = wholeIn(s); }),
    both<Run>(
        "fs_type", [](const Run &r) { return textOr(r.drive.fsType); },
        [](Run &r, const QString &s) { r.drive.fsType = s; }),
    both<Run>(
        "device", [](const Run &r) { return textOr(r.drive.device); },
        [](Run &r, const QString &s) { r.drive.device = s; }),
    both<Run>(
        "source", [](const Run &r) { return textOr(r.drive.source); },
        [](Run &r, const QString &s) { r.drive.source = s; }),
    both<Run>(
        "disk", [](const Run &r) { return textOr(r.drive.disk); }, [](Run &r, const QString &s) { r.drive.disk = s; }),
    both<Run>(
        "disk_model", [](const Run &r) { return textOr(r.drive.model); },
        [](Run &r, const QString &s) { r.drive.model = s; }),
    both<Run>(
        "disk_vendor", [](const Run &r) { return textOr(r.drive.vendor); },
        [](Run &r, const QString &s) { r.drive.vendor = s; }),
    both<Run>(
        "disk_serial", [](const Run &r) { return textOr(r.drive.serial); },
        [](Run &r, const QString &s) { r.drive.serial = s; }),
    both<Run>(
        "disk_bus", [](const Run &r) { return textOr(r.drive.bus); },
        [](Run &r, const QString &s) { r.drive.bus = s; }),
    both<Run>(
        "disk_bytes", [](const Run &r) { return wholeOr(r.drive.diskBytes); },
        [](Run &r, const QString &s) { r.drive.diskBytes = wholeIn(s); }),
    both<Run>(
        "rotational", [](const Run &r) { return flagOr(r.drive.rotational); },
        [](Run &r, const QString &s) { r.drive.rotational = flagIn(s); }),
    both<Run>(
        "removable", [](const Run &r) { return flagOr(r.drive.removable); },
        [](Run &r, const QString &s) { r.drive.removable = flagIn(s); }),
    both<Run>(
        "compression", [](const Run &r) { return textOr(r.drive.compression); },
        [](Run &r, const QString &s) { r.drive.compression = s; }),
    both<Run>("read_from", [](const Run &r) { return readFrom(r.readFrom); }),
    both<Run>("io", [](const Run &r) { return r.io ? text(ioName(*r.io)) : null(); }),
};

using File = FileRecord;
// The fields for what was found are left out unless the job is a verify, while a verify with no
// bad byte writes "first_bad_offset" as null. So a missing key means not checked, and null means
// none found. Only the number, path, bytes and time have readers here; the other members keep
// their defaults in a record read back.
constexpr Field<File> kFileFields[] = {
    both<File>("record", [](const File &) { return text(QStringLiteral("file")); }),
    both<File>("job", [](const File &r) { return text(jobName(r.job)); }),
    both<File>(
        "file", [](const File &r) { return whole(r.file); }, [](File &r, const QString &s) { r.file = wholeOf(s); }),
    both<File>(
        "path", [](const File &r) { return text(r.path); }, [](File &r, const QString &s) { r.path = s; }),
    both<File>(
        "bytes", [](const File &r) { return whole(r.bytes); }, [](File &r, const QString &s) { r.bytes = wholeOf(s); }),
    both<File>(
        "ms", [](const File &r) { return millis(r.ms); },
        [](File &r, const QString &s) { r.ms = numberIn(s).value_or(0); }),
    both<File>("mib_per_s", [](const File &r) { return rate(r.bytes, r.ms); }),
    // What verify found in it.
    both<File>("ok_bytes", [](const File &r) { return r.job == Job::Verify ? whole(r.okBytes) : absent(); }),
    both<File>("bad_bytes", [](const File &r) { return r.job == Job::Verify ? whole(r.badBytes) : absent(); }),
    both<File>("status", [](const File &r) { return r.job == Job::Verify ? text(verdictName(r.verdict)) : absent(); }),
    both<File>("first_bad_offset", [](const File &r) { return r.job == Job::Verify ? wholeOr(r.firstBad) : absent(); }),
    both<File>("io", [](const File &r) { return r.io ? text(ioName(*r.io)) : absent(); }),
    both<File>("folder", [](const File &r) { return textIf(r.folder); }),
};

using Chunk = ChunkRecord;
// Each measured value has a reader, so a chunk survives being written and read again, apart from
// the rounding of its time to three decimals. The rate has none, as it follows from the bytes and
// the time. A temperature that was not taken is null, not 0.
constexpr Field<Chunk> kChunkFields[] = {
    both<Chunk>("record", [](const Chunk &) { return text(QStringLiteral("chunk")); }),
    both<Chunk>("job", [](const Chunk &r) { return text(jobName(r.job)); }),
    both<Chunk>(
        "file", [](const Chunk &r) { return whole(r.file); }, [](Chunk &r, const QString &s) { r.file = wholeOf(s); }),
    both<Chunk>(
        "chunk", [](const Chunk &r) { return whole(r.chunk); },
        [](Chunk &r, const QString &s) { r.chunk = wholeOf(s); }),
    both<Chunk>(
        "offset", [](const Chunk &r) { return whole(r.offset); },
        [](Chunk &r, const QString &s) { r.offset = wholeOf(s); }),
    both<Chunk>(
        "bytes", [](const Chunk &r) { return whole(r.bytes); },
        [](Chunk &r, const QString &s) { r.bytes = wholeOf(s); }),
    both<Chunk>(
        "ms", [](const Chunk &r) { return millis(r.ms); },
        [](Chunk &r, const QString &s) { r.ms = numberIn(s).value_or(0); }),
    both<Chunk>("mib_per_s", [](const Chunk &r) { return rate(r.bytes, r.ms); }),
    both<Chunk>(
        "drive_temp_c", [](const Chunk &r) { return numberOr(r.celsius); },
        [](Chunk &r, const QString &s) { r.celsius = numberIn(s); }),
    both<Chunk>(
        "folder", [](const Chunk &r) { return textIf(r.folder); }, [](Chunk &r, const QString &s) { r.folder = s; }),
};

// A verify's own field: left out of other jobs' records.
template <FieldValue (*value)(const JobRecord &)>
FieldValue ofVerify(const JobRecord &r)
{
    // The wrapped function is a template argument, not a captured one, so each use is a plain
    // function whose address the table can hold. The unary plus in the table turns a lambda into
    // the pointer needed here.
    return r.job == Job::Verify ? value(r) : absent();
}

// The first run a verify checked, in CSV's one row.
template <FieldValue (*value)(const CheckedRun &)>
FieldValue ofFirstRun(const JobRecord &r)
{
    // A verify may have found no run at all, so the list is checked before front(), which is
    // undefined on an empty vector. Further runs appear in JSON's "runs" alone.
    return r.job == Job::Verify && !r.runs.empty() ? value(r.runs.front()) : absent();
}

using JobR = JobRecord;
// The order here is the order of JSON's keys; in CSV each value goes to its column wherever it
// stands here. Runs are written twice over: the whole list for JSON, and the first one spread over
// four columns for CSV, whose rows cannot nest. No field has a reader, so these totals are not
// taken back from a file.
constexpr Field<JobR> kJobFields[] = {
    both<JobR>("record", [](const JobR &) { return text(QStringLiteral("job")); }),
    both<JobR>("job", [](const JobR &r) { return text(jobName(r.job)); }),
    both<JobR>("files", [](const JobR &r) { return whole(r.files); }),
    both<JobR>("bytes", [](const JobR &r) { return whole(r.bytes); }),
    both<JobR>("ms", [](const JobR &r) { return millis(r.ms); }),
    both<JobR>("mib_per_s", [](const JobR &r) { return rate(r.bytes, r.ms); }),
    both<JobR>("free_bytes", [](const JobR &r) { return wholeOr(r.freeBytes); }),
    both<JobR>("status", [](const JobR &r) { return text(jobStatus(r)); }),
    both<JobR>("ok_bytes", ofVerify<+[](const JobR &r) { return whole(r.okBytes); }>),
    both<JobR>("bad_bytes", ofVerify<+[](const JobR &r) { return whole(r.badBytes); }>),
    jsonOnly<JobR>("bad_files", ofVerify<+[](const JobR &r) { return whole(r.badFiles); }>),
    jsonOnly<JobR>("sizes_checked", ofVerify<+[](const JobR &r) { return flag(!r.sizesUnchecked); }>),
    both<JobR>("first_bad_path", ofVerify<+[](const JobR &r) { return textOr(r.firstBadPath); }>),
    both<JobR>("first_bad_offset", ofVerify<+[](const JobR &r) { return wholeOr(r.firstBadOffset); }>),
    both<JobR>("not_of_run", ofVerify<+[](const JobR &r) { return whole(r.otherRunFiles); }>),
    both<JobR>("unstamped", ofVerify<+[](const JobR &r) { return whole(r.unstampedFiles); }>),
    jsonOnly<JobR>("runs", ofVerify<+[](const JobR &r) { return literal(runsJson(r)); }>),
    csvOnly<JobR>("run_id", ofFirstRun<+[](const CheckedRun &run) { return whole(run.id); }>),
    csvOnly<JobR>("run_started", ofFirstRun<+[](const CheckedRun &run) { return text(runStartedIso(run.id)); }>),
    csvOnly<JobR>("run_host", ofFirstRun<+[](const CheckedRun &run) { return text(run.host); }>),
    csvOnly<JobR>("run_end", ofFirstRun<+[](const CheckedRun &run) { return text(endName(run.end)); }>),
    both<JobR>("read_from", ofVerify<+[](const JobR &r) { return readFrom(r.readFrom); }>),
    both<JobR>("skipped_pieces",
               [](const JobR &r) { return r.job == Job::Fragment ? whole(r.skippedPieces) : absent(); }),
    both<JobR>("io", [](const JobR &r) { return textIf(jobIo(r)); }),
    both<JobR>("folder", [](const JobR &r) { return textIf(r.folder); }),
};

using Point = ProbePointRecord;
// The member `where` goes out as "place", next to the offset in the file, so a point can be found
// both ways. The job is fixed, as the record has one source. "holds_place" is null when `holds` is
// unset.
constexpr Field<Point> kPointFields[] = {
    both<Point>("record", [](const Point &) { return text(QStringLiteral("point")); }),
    both<Point>("job", [](const Point &) { return text(jobName(Job::Probe)); }),
    both<Point>("round", [](const Point &r) { return whole(r.round); }),
    both<Point>("file", [](const Point &r) { return whole(r.file); }),
    both<Point>("path", [](const Point &r) { return text(r.path); }),
    both<Point>("offset", [](const Point &r) { return whole(r.offset); }),
    both<Point>("place", [](const Point &r) { return whole(r.where); }),
    both<Point>("bytes", [](const Point &r) { return whole(r.bytes); }),
    both<Point>("status", [](const Point &r) { return text(pointStateName(r.state)); }),
    both<Point>("holds_place", [](const Point &r) { return wholeOr(r.holds); }),
    both<Point>("folder", [](const Point &r) { return textIf(r.folder); }),
};

using Probe = ProbeRecord;
// Two values borrow existing columns: "reserved_bytes" goes to "bytes" and "rounds" to "round".
// The JSON-only fields have no cell in a CSV row, so a reader of CSV does not learn of bad blocks,
// the usable size or the restore. That includes "device", although a run's row fills a column of
// that name.
constexpr Field<Probe> kProbeFields[] = {
    both<Probe>("record", [](const Probe &) { return text(QStringLiteral("probe")); }),
    both<Probe>("job", [](const Probe &) { return text(jobName(Job::Probe)); }),
    both<Probe>("status", [](const Probe &r) { return text(probeStatusName(r.status)); }),
    renamed<Probe>("reserved_bytes", "bytes", [](const Probe &r) { return whole(r.reserved); }),
    both<Probe>("files", [](const Probe &r) { return whole(r.files); }),
    both<Probe>("points", [](const Probe &r) { return whole(r.points); }),
    both<Probe>("ok_points", [](const Probe &r) { return whole(r.okPoints); }),
    renamed<Probe>("rounds", "round", [](const Probe &r) { return whole(r.rounds); }),
    // Where the places are: on the device, or in the space reserved.
    both<Probe>(
        "places",
        [](const Probe &r) { return text(r.addressed ? QStringLiteral("device") : QStringLiteral("reserved")); }),
    both<Probe>("span_bytes", [](const Probe &r) { return whole(r.span); }),
    both<Probe>("held_low", [](const Probe &r) { return whole(r.heldLow); }),
    both<Probe>("held_high", [](const Probe &r) { return whole(r.heldHigh); }),
    jsonOnly<Probe>("lost_as", [](const Probe &r) { return r.lostAs ? text(pointStateName(*r.lostAs)) : null(); }),
    both<Probe>("ms", [](const Probe &r) { return millis(r.ms); }),
    both<Probe>("read_from", [](const Probe &r) { return readFrom(r.readFrom); }),
    jsonOnly<Probe>("usable_bytes", [](const Probe &r) { return whole(r.usable); }),
    jsonOnly<Probe>("bad_blocks", [](const Probe &r) { return whole(r.badBlocks); }),
    jsonOnly<Probe>("first_bad_block", [](const Probe &r) { return wholeOr(r.firstBadBlock); }),
    jsonOnly<Probe>("reserved_for_root", [](const Probe &r) { return whole(r.reservedForRoot); }),
    jsonOnly<Probe>("far_end_unchecked", [](const Probe &r) { return whole(r.farEndUnchecked); }),
    jsonOnly<Probe>("device", [](const Probe &r) { return textOr(r.device); }),
    jsonOnly<Probe>("kept_blocks", [](const Probe &r) { return whole(r.keptBlocks); }),
    jsonOnly<Probe>("restored", [](const Probe &r) { return flagOr(r.restored); }),
    both<Probe>("folder", [](const Probe &r) { return textIf(r.folder); }),
};

// Writes a number whatever its value, so 0 appears as "0.00" and not as null.
FieldValue fixedNumber(double v, int decimals)
{
    return {Kind::Number, QString::number(v, 'f', decimals)};
}

using SpeedTest = SpeedTestRecord;
// The braces around depth and threads choose the 64-bit overload of whole(), and would not compile
// if the conversion could lose a value. With a time of zero "mib_per_s" is null, while "mb_per_s"
// and "iops" still write whatever number the record gives. The throughput, latencies and rates are
// rounded here, so they are for showing, not for further sums.
constexpr Field<SpeedTest> kSpeedTestFields[] = {
    both<SpeedTest>("record", [](const SpeedTest &) { return text(QStringLiteral("speed-test")); }),
    both<SpeedTest>("job", [](const SpeedTest &) { return text(jobName(Job::Speed)); }),
    both<SpeedTest>("test", [](const SpeedTest &r) { return text(r.test); }),
    both<SpeedTest>("kind", [](const SpeedTest &r) { return text(r.kind); }),
    both<SpeedTest>("run", [](const SpeedTest &r) { return whole(r.run); }),
    both<SpeedTest>("read_percent", [](const SpeedTest &r) { return whole(r.readPercent); }),
    both<SpeedTest>("block_bytes", [](const SpeedTest &r) { return whole(r.block); }),
    both<SpeedTest>("queue_depth", [](const SpeedTest &r) { return whole(std::uint64_t{r.depth}); }),
    both<SpeedTest>("threads", [](const SpeedTest &r) { return whole(std::uint64_t{r.threads}); }),
    both<SpeedTest>("engine", [](const SpeedTest &r) { return text(r.engine); }),
    both<SpeedTest>("io", [](const SpeedTest &r) { return text(ioName(r.io)); }),
    both<SpeedTest>("ops", [](const SpeedTest &r) { return whole(r.ops); }),
    both<SpeedTest>("bytes", [](const SpeedTest &r) { return whole(r.bytes); }),
    both<SpeedTest>("ms", [](const SpeedTest &r) { return millis(r.ms); }),
    both<SpeedTest>("mb_per_s", [](const SpeedTest &r) { return fixedNumber(r.mbPerSecond(), 2); }),
    both<SpeedTest>("mib_per_s", [](const SpeedTest &r) { return rate(r.bytes, r.ms); }),
    both<SpeedTest>("iops", [](const SpeedTest &r) { return fixedNumber(r.iops(), 1); }),
    both<SpeedTest>("lat_p50_us", [](const SpeedTest &r) { return fixedNumber(r.p50Us, 1); }),
    both<SpeedTest>("lat_p99_us", [](const SpeedTest &r) { return fixedNumber(r.p99Us, 1); }),
    both<SpeedTest>("lat_p999_us", [](const SpeedTest &r) { return fixedNumber(r.p999Us, 1); }),
    both<SpeedTest>("lat_max_us", [](const SpeedTest &r) { return fixedNumber(r.maxUs, 1); }),
    both<SpeedTest>(
        "status",
        [](const SpeedTest &r) { return text(r.stopped ? QStringLiteral("stopped") : QStringLiteral("done")); }),
    both<SpeedTest>("folder", [](const SpeedTest &r) { return textIf(r.folder); }),
};

// The marks judged, as "A1 met; A2 missed".
QString marksText(const SpeedRecord &r)
{
    QStringList parts;
    // When no mark was judged the list stays empty, the joined text is empty too, and textIf()
    // leaves "marks" out.
    for (const MarkVerdict &v : r.marks)
        parts << QStringLiteral("%1 %2").arg(v.mark.mark, v.met() ? QStringLiteral("met") : QStringLiteral("missed"));
    return parts.join(QStringLiteral("; "));
}

using Speed = SpeedRecord;
// Bytes and time are those of writing the test file, so "mib_per_s" is the rate of that write. The
// single tests have records of their own, in the table above. A missing engine or note is null,
// but missing marks are left out.
constexpr Field<Speed> kSpeedFields[] = {
    both<Speed>("record", [](const Speed &) { return text(QStringLiteral("speed")); }),
    both<Speed>("job", [](const Speed &) { return text(jobName(Job::Speed)); }),
    both<Speed>("status", [](const Speed &r) { return text(speedStatusName(r.status)); }),
    both<Speed>("bytes", [](const Speed &r) { return whole(r.fileBytes); }),
    both<Speed>("ms", [](const Speed &r) { return millis(r.writeMs); }),
    both<Speed>("mib_per_s", [](const Speed &r) { return rate(r.fileBytes, r.writeMs); }),
    both<Speed>("sustained_mb_per_s", [](const Speed &r) { return fixedNumber(r.sustainedMBps, 2); }),
    both<Speed>("io", [](const Speed &r) { return text(ioName(r.io)); }),
    both<Speed>("engine", [](const Speed &r) { return textOr(r.engine); }),
    jsonOnly<Speed>("engine_note", [](const Speed &r) { return textOr(r.engineNote); }),
    both<Speed>("marks", [](const Speed &r) { return textIf(marksText(r)); }),
    both<Speed>("folder", [](const Speed &r) { return textIf(r.folder); }),
};

// NOLINTEND(misc-unused-parameters)

QString csvCell(const FieldValue &v)
{
    switch (v.kind) {
    // CSV has no way to tell the two apart: both end as an empty cell.
    case Kind::Absent:
    case Kind::Null:
        return {};
    // Text alone goes through csvField(). Numbers and flags hold no comma or quote, and a number
    // passed through it could be altered as if it were a formula.
    case Kind::Text:
        return csvField(v.text);
    case Kind::Number:
    case Kind::Literal:
        break;
    }
    return v.text;
}

// The counterpart of csvCell() for JSON.
QString jsonValue(const FieldValue &v)
{
    switch (v.kind) {
    // jsonOf() drops absent fields before it gets here; the case is there to make the switch
    // complete.
    case Kind::Absent:
    case Kind::Null:
        return QStringLiteral("null");
    case Kind::Text:
        return jsonString(v.text);
    case Kind::Number:
    case Kind::Literal:
        break;
    }
    return v.text;
}

// A record's values, each with its field's names, for the renderers.
struct Cell {
    // Holds the value already worked out, so csvOf() and jsonOf() need not know the record's type.
    // The name is only a view, which stays valid because it points at a string literal in the
    // tables.
    std::string_view json;
    int column = -1;
    FieldValue value;
};

// std::type_identity_t keeps the table out of template deduction: the record alone decides R, and
// the table's array can then convert to a span. Without it the calls below would not compile.
template <class R>
std::vector<Cell> cellsOf(const R &r, std::span<const Field<std::type_identity_t<R>>> fields)
{
    std::vector<Cell> cells;
    cells.reserve(fields.size());
    // The cells keep the table's order, which is what fixes the order of JSON's keys.
    for (const Field<R> &f : fields)
        cells.push_back({f.json, f.column, f.value(r)});
    return cells;
}

// Lays the cells out by column instead of by their order, so each kind of record fits under the
// same header. The line has no line ending.
QString csvOf(const std::vector<Cell> &cells)
{
    // Starts with every cell empty, which is what a column this record does not fill has to be.
    std::array<QString, kCsvColumns.size()> row;
    for (const Cell &c : cells)
        if (c.column >= 0)
            row[static_cast<std::size_t>(c.column)] = csvCell(c.value);
    QString line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        // Empty cells get their comma too: 76 columns make 75 separators in every row, and so each
        // value stays under its heading.
        if (i > 0)
            line += u',';
        line += row[i];
    }
    return line;
}

// One object on one line, without a line ending, its keys in the table's order.
QString jsonOf(const std::vector<Cell> &cells)
{
    QString line = QStringLiteral("{");
    for (const Cell &c : cells) {
        // Skips fields that are for CSV only and those that do not apply; a Null value passes and
        // is written as null.
        if (c.json.empty() || c.value.kind == Kind::Absent)
            continue;
        // Anything beyond the opening brace means a field was already written. Testing the line,
        // not the index, avoids a stray comma when the first fields were skipped.
        if (line.size() > 1)
            line += u',';
        // The key needs no escaping, as it comes from the tables. Its length is passed along
        // because a string_view need not end in a NUL.
        line += u'"' + QLatin1String(c.json.data(), static_cast<qsizetype>(c.json.size())) + QStringLiteral("\":")
            + jsonValue(c.value);
    }
    return line + u'}';
}

// Starts from a default record and lets each field with a reader fill its part, whether the source
// is JSON or CSV. Callers must name the record type, as it cannot be deduced from an array.
template <class R>
R recordOf(const RecordFields &fields, std::span<const Field<R>> table)
{
    R r;
    // A field missing from the source reaches its reader as empty text, which makes a count 0, an
    // optional value unset and a text empty. So older or partial lines still give a record.
    for (const Field<R> &f : table)
        if (f.read)
            f.read(r, fields.text(f.json.empty() ? kCsvColumns[static_cast<std::size_t>(f.column)] : f.json));
    // An unknown or missing job name leaves the record's default job standing, so a caller that
    // has to tell must ask jobOf() itself.
    if (const std::optional<Job> job = jobOf(fields))
        r.job = *job;
    return r;
}

}   // namespace

// Leaves m_header null, and that is how text() knows the source is JSON.
RecordFields::RecordFields(QJsonObject object) : m_json(std::move(object)) {}

// The header is shared, so all rows of one file can use a single copy. It must not be null, or
// text() would look into the empty JSON object instead of the row.
RecordFields::RecordFields(std::shared_ptr<const QStringList> header, QStringList row)
    : m_header(std::move(header)), m_row(std::move(row))
{
}

// The one way into the source, for JSON and CSV alike: whatever is missing comes back as empty
// text, and number() and whole() parse what this returns.
QString RecordFields::text(std::string_view name) const
{
    // The size is given because the view need not end in a NUL.
    const QLatin1String key(name.data(), static_cast<qsizetype>(name.size()));
    QString t;
    if (!m_header) {
        // A missing key or a null is neither string nor number, so the text stays empty.
        const QJsonValue v = m_json.value(key);
        if (v.isString())
            t = v.toString();
        else if (v.isDouble())
            t = plain(v.toDouble());
    } else if (const qsizetype i = m_header->indexOf(key); i >= 0 && i < m_row.size()) {
        // A column the header lacks, or a row too short to reach it, never gets here and leaves
        // the text empty. The search is exact, case included.
        t = csvCellText(m_row[i]);
    }
    // JSON can carry a NUL as an escape, and one in a path would cut it short wherever it is
    // passed on as a C string: "a", NUL, "b" becomes "ab".
    t.remove(QChar(u'\0'));
    return t;
}

// None when the field is missing or not a number, where whole() gives 0.
std::optional<double> RecordFields::number(std::string_view name) const
{
    return numberIn(text(name));
}

std::uint64_t RecordFields::whole(std::string_view name) const
{
    // Also takes "1e9", by way of wholeIn(), but a fraction or a negative number counts as 0.
    return wholeOf(text(name));
}

std::optional<Job> jobOf(const RecordFields &fields)
{
    // Works for any kind of record, as they all write their job under this name.
    return jobNamed(fields.text("job"));
}

// The "record" field is not checked: the caller has to look at it first and choose the matching
// function, or a line of another kind yields a record of mostly default values.
RunRecord runRecordOf(const RecordFields &fields)
{
    return recordOf<RunRecord>(fields, kRunFields);
}

FileRecord fileRecordOf(const RecordFields &fields)
{
    // The result says which job wrote the line, but not what a verify found in the file.
    return recordOf<FileRecord>(fields, kFileFields);
}

ChunkRecord chunkRecordOf(const RecordFields &fields)
{
    return recordOf<ChunkRecord>(fields, kChunkFields);
}

// Names the columns in the order csvOf() fills them, so this line fits the rows of every record.
// It has no line ending.
QString csvHeader()
{
    QString line;
    for (const std::string_view name : kCsvColumns) {
        // Tells the first name from the rest, which works because that name is not empty.
        if (!line.isEmpty())
            line += u',';
        line += QLatin1String(name.data(), static_cast<qsizetype>(name.size()));
    }
    return line;
}

// Each overload below differs in its table alone, so a new field needs a row in the table and no
// change here.
QString csvLine(const RunRecord &r)
{
    return csvOf(cellsOf(r, kRunFields));
}

QString csvLine(const FileRecord &r)
{
    return csvOf(cellsOf(r, kFileFields));
}

QString csvLine(const ChunkRecord &r)
{
    return csvOf(cellsOf(r, kChunkFields));
}

// Of the runs a verify checked, this row shows the first; jsonLine() has them all.
QString csvLine(const JobRecord &r)
{
    return csvOf(cellsOf(r, kJobFields));
}

QString csvLine(const ProbePointRecord &r)
{
    return csvOf(cellsOf(r, kPointFields));
}

// Shorter than the JSON line, as several of a probe's fields have no column.
QString csvLine(const ProbeRecord &r)
{
    return csvOf(cellsOf(r, kProbeFields));
}

QString csvLine(const SpeedTestRecord &r)
{
    return csvOf(cellsOf(r, kSpeedTestFields));
}

QString csvLine(const SpeedRecord &r)
{
    return csvOf(cellsOf(r, kSpeedFields));
}

QString jsonLine(const SpeedTestRecord &r)
{
    return jsonOf(cellsOf(r, kSpeedTestFields));
}

QString jsonLine(const SpeedRecord &r)
{
    return jsonOf(cellsOf(r, kSpeedFields));
}

// Unlike the CSV row this keeps an unknown value, written as null, apart from a field that is not
// there.
QString jsonLine(const RunRecord &r)
{
    return jsonOf(cellsOf(r, kRunFields));
}

QString jsonLine(const FileRecord &r)
{
    return jsonOf(cellsOf(r, kFileFields));
}

QString jsonLine(const ChunkRecord &r)
{
    return jsonOf(cellsOf(r, kChunkFields));
}

// For jobs other than verify the fields about what was found are missing, not null.
QString jsonLine(const JobRecord &r)
{
    return jsonOf(cellsOf(r, kJobFields));
}

QString jsonLine(const ProbePointRecord &r)
{
    return jsonOf(cellsOf(r, kPointFields));
}

QString jsonLine(const ProbeRecord &r)
{
    return jsonOf(cellsOf(r, kProbeFields));
}

QString csvField(const QString &text)
{
    // A spreadsheet never takes a name or a mount source for a formula.
    QString s = neutralCsvText(text);
    // Quotes are added only where a separator, a quote or a line break would split the cell. The
    // test looks at the text after neutralCsvText(), so whatever that added is covered too.
    if (!s.contains(u',') && !s.contains(u'"') && !s.contains(u'\n') && !s.contains(u'\r'))
        return s;
    // The inner quotes are doubled before the outer ones go on, or those would be doubled as well:
    // a"b,c becomes "a""b,c".
    s.replace(u'"', QStringLiteral("\"\""));
    return u'"' + s + u'"';
}

// Returns the text with its surrounding quotes, so callers must not add their own; an empty text
// gives two quotes.
QString jsonString(const QString &s)
{
    QString out = QStringLiteral("\"");
    // Goes by UTF-16 units. Both halves of a surrogate pair take the default branch and are copied
    // in order, so characters beyond the basic plane come through whole.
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

}   // namespace zfm
