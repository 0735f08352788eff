// SPDX-License-Identifier: GPL-3.0-or-later
// The records' fields, each declared once: its name in JSON, its column in
// CSV, and how its value is read from the record. The CSV header, the CSV
// rows and the JSON lines are all made from these tables.
//
// To add a field: its column in kCsvColumns (where it goes in the header)
// and one line in its record's table, both in recordfields.cpp.
#pragma once

#include "jobs/results.h"

#include <QString>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace zfm {

// One field's value as both formats write it.
struct FieldValue {
    enum class Kind {
        Absent,   // JSON leaves the field out; CSV's cell is empty
        Null,   // JSON null; CSV's cell is empty
        Number,   // written as it stands in both
        Text,   // a JSON string; a CSV cell quoted where it needs to be
        Literal,   // true, false, or JSON of its own (a list): as it stands
    };
    Kind kind = Kind::Absent;
    QString text;
};

template <class Record>
struct Field {
    std::string_view json;   // empty: CSV only
    int column = -1;   // its place in the CSV header; -1: JSON only
    FieldValue (*value)(const Record &) = nullptr;
    // How a reader takes the field back from its text (CSV's cell, or
    // JSON's value as text); none where the record is not read back.
    void (*read)(Record &, const QString &) = nullptr;
};

// A record read back from its fields' texts, each found by its name: the
// run record, read from CSV by its columns' names. A field that is not
// there, or whose text is not of its kind, is left as a new record has it.
RunRecord runRecordOf(const std::function<QString(std::string_view name)> &fieldText);

// The tables, in the order JSON writes the fields.
std::span<const Field<RunRecord>> runFields();
std::span<const Field<FileRecord>> fileFields();
std::span<const Field<ChunkRecord>> chunkFields();
std::span<const Field<JobRecord>> jobFields();
std::span<const Field<ProbePointRecord>> pointFields();
std::span<const Field<ProbeRecord>> probeFields();

QString csvHeader();
QString csvLine(const RunRecord &r);
QString csvLine(const FileRecord &r);
QString csvLine(const ChunkRecord &r);
QString csvLine(const JobRecord &r);
QString csvLine(const ProbePointRecord &r);
QString csvLine(const ProbeRecord &r);
QString jsonLine(const RunRecord &r);
QString jsonLine(const FileRecord &r);
QString jsonLine(const ChunkRecord &r);
QString jsonLine(const JobRecord &r);
QString jsonLine(const ProbePointRecord &r);
QString jsonLine(const ProbeRecord &r);

// A CSV cell that a spreadsheet reads as the text it is, quoted where needed;
// a JSON string.
QString csvField(const QString &text);
QString jsonString(const QString &s);

}   // namespace zfm
