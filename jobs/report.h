// SPDX-License-Identifier: GPL-3.0-or-later
// Many runs' records, as zfm and the window write them (JSON lines or CSV,
// several runs to a file), turned into one row a run: where it ran, on what,
// what it wrote, what verify found and how fast, for a fleet at a glance.
#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace zfm {

struct Rates {
    double median = 0, min = 0, max = 0;   // MiB/s
};

struct ReportRow {
    QString host, folder, disk, diskModel, diskSerial;
    std::optional<std::uint64_t> diskBytes;
    QString job;   // what ran: make, fill, fragment, verify, delete
    QString started;   // ISO 8601, as the run record says
    std::uint64_t written = 0;   // bytes the writing job wrote
    QString verdict;   // verify's status, empty when nothing was verified
    std::optional<std::uint64_t> held;   // bytes verify found as written
    std::optional<Rates> write, read;
    std::optional<double> slowsAfterGiB;   // where the write curve slows
    QString status;   // the last job's status
    QString source;   // the file the records came from ("-": standard input)
};

// The runs of one file's text. Records before any run record belong to a
// run of their own. False with `why` set when the text holds no records.
// `malformed`, when given, counts the JSON lines that are no record.
bool readReport(const QString &text, const QString &source, std::vector<ReportRow> &rows, QString *why,
                std::size_t *malformed = nullptr);
// The same, read a line at a time: memory is bounded by the runs still open,
// not by the file.
bool readReport(QIODevice &in, const QString &source, std::vector<ReportRow> &rows, QString *why,
                std::size_t *malformed = nullptr);

// In host order, then folder, then start time.
void sortReport(std::vector<ReportRow> &rows);

// The renderings: a header and a line a row (csv), an object a line (json),
// or columns fitted to `width` characters (text; 0: not cut).
QString reportCsv(const std::vector<ReportRow> &rows);
QString reportJson(const std::vector<ReportRow> &rows);
QString reportText(const std::vector<ReportRow> &rows, int width);
// The newest run of each host, folder, drive and job as metrics in the text
// format that Prometheus and its node exporter's textfile collector read
// (OpenMetrics, ending "# EOF"): rates in bytes a second, sizes in bytes,
// the start as seconds since 1970.
QString reportMetrics(const std::vector<ReportRow> &rows);

// A verdict that says the drive lost what was written, or failed to keep it.
bool verdictLost(const QString &verdict);

}   // namespace zfm
