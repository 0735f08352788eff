// SPDX-License-Identifier: GPL-3.0-or-later
// Every run kept in one SQLite database, keyed by the drive it ran on, so
// that a drive checked today can be set beside itself last month. Several
// zfm jobs and the window may write at once. A history that cannot be
// written (locked, full, read-only, damaged, another user's) says why; the
// run goes on and its records are where they always are.
#pragma once

#include "storage/driveinfo.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct sqlite3;

namespace zfm {

struct RunRecord;
class RecordLog;

// $XDG_DATA_HOME/zindrelfilemaker/history.sqlite, ~/.local/share where
// XDG_DATA_HOME is unset.
QString defaultHistoryPath();
// ZFM_NO_HISTORY=1 leaves the runs of both front ends out.
bool historyOffByEnvironment();

// What names a drive across runs: its serial number where it tells one,
// else its vendor, model and size, else what was mounted. "serial:…",
// "model:…" or "source:…"; empty when the system tells nothing.
QString driveKey(const DriveInfo &drive);

struct StoredRun {
    std::int64_t id = 0;
    QString drive, host, folder, job, started;
    QString records;   // the run's records, a JSON line each
};

class History {
public:
    // The schema this program writes; a database of a later one is left as it is.
    static constexpr int kSchema = 1;

    // `busyMs`: how long a write waits for another writer to finish.
    explicit History(QString path = defaultHistoryPath(), int busyMs = 10000);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    const QString &path() const { return m_path; }
    // Opens the database, making its folder, the file and its tables where
    // they are not yet; an older schema is brought forward. False, with
    // `why` set, where it cannot be used.
    bool open(QString *why);
    // Keeps one run: its run record and every record it wrote (JSON lines).
    bool add(const RunRecord &run, const QString &records, QString *why);
    // The runs kept of a drive (a driveKey), or of every drive when `drive`
    // is empty, oldest first; none with `why` set when they cannot be read.
    std::optional<std::vector<StoredRun>> runs(const QString &drive, QString *why);

private:
    bool fail(const QString &doing, int code, QString *why);
    bool migrate(QString *why);

    QString m_path;
    int m_busyMs;
    sqlite3 *m_db = nullptr;
};

// A front end's run (its run record and its records as JSON lines, or as
// its record log holds them) kept in the history at `path`, unless
// ZFM_NO_HISTORY=1 or nothing ran. False, with `why` set, where it could
// not be kept.
bool keepRun(const RunRecord &run, const QString &records, const QString &path, int busyMs, QString *why);
bool keepRun(const RecordLog &log, const QString &path, int busyMs, QString *why);

struct ReportRow;
// A kept run's rows, as zfm report reads its records.
std::vector<ReportRow> rowsOf(const StoredRun &run);

// A drive's runs that read back what they wrote, oldest first: "2026-11-21
// 10:00 ok" each. Empty when the history holds none, or cannot be read.
QStringList earlierChecks(const QString &drive, const QString &path = defaultHistoryPath());
// The bytes a drive's kept runs wrote in all; 0 when it holds none.
std::uint64_t writtenOn(const QString &drive, const QString &path = defaultHistoryPath());

}   // namespace zfm
