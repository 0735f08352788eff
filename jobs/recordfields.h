// SPDX-License-Identifier: GPL-3.0-or-later
// The records' fields, each declared once: its name in JSON, its column in
// CSV, how its value is read from the record, and how a reader takes it
// back. The CSV header, the CSV rows, the JSON lines and the records read
// back from either are all made from these tables.
//
// To add a field: its column in kCsvColumns (where it goes in the header)
// and one line in its record's table, both in recordfields.cpp.
#pragma once

#include "jobs/results.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string_view>

namespace zfm {

// One record's fields as a reader meets them: a JSON object, or a CSV row
// by its header's names. Every reader of records (the speed graph's, the
// report's) takes its fields through this, so that each meets an odd field
// the same way:
// - a field that is not there reads as empty, and its record keeps what a
//   new record has; a field no reader knows is passed over;
// - a NUL in a field's text is dropped (no name, path or host holds one);
// - a JSON value that is neither a string nor a number reads as empty;
// - a byte count that is negative, not whole or beyond 64 bits reads as 0.
class RecordFields {
public:
    explicit RecordFields(QJsonObject object);
    RecordFields(std::shared_ptr<const QStringList> header, QStringList row);

    QString text(std::string_view name) const;
    std::optional<double> number(std::string_view name) const;
    std::uint64_t whole(std::string_view name) const;

private:
    QJsonObject m_json;
    std::shared_ptr<const QStringList> m_header;   // none: JSON
    QStringList m_row;
};

// The records read back from their fields by their tables; the job is the
// one the record names (a name no job has: the record is no record).
std::optional<Job> jobOf(const RecordFields &fields);
RunRecord runRecordOf(const RecordFields &fields);
FileRecord fileRecordOf(const RecordFields &fields);
ChunkRecord chunkRecordOf(const RecordFields &fields);

QString csvHeader();
QString csvLine(const RunRecord &r);
QString csvLine(const FileRecord &r);
QString csvLine(const ChunkRecord &r);
QString csvLine(const JobRecord &r);
QString csvLine(const ProbePointRecord &r);
QString csvLine(const ProbeRecord &r);
QString csvLine(const SpeedTestRecord &r);
QString csvLine(const SpeedRecord &r);
QString jsonLine(const RunRecord &r);
QString jsonLine(const FileRecord &r);
QString jsonLine(const ChunkRecord &r);
QString jsonLine(const JobRecord &r);
QString jsonLine(const ProbePointRecord &r);
QString jsonLine(const ProbeRecord &r);
QString jsonLine(const SpeedTestRecord &r);
QString jsonLine(const SpeedRecord &r);

// A CSV cell that a spreadsheet reads as the text it is, quoted where needed;
// a JSON string.
QString csvField(const QString &text);
QString jsonString(const QString &s);

}   // namespace zfm
