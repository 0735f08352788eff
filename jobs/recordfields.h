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
#include <functional>
#include <string_view>

namespace zfm {

// A record read back from its fields' texts, each found by its name: the
// run record, read from CSV by its columns' names. A field that is not
// there, or whose text is not of its kind, is left as a new record has it.
RunRecord runRecordOf(const std::function<QString(std::string_view name)> &fieldText);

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
