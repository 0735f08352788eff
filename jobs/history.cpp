// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/history.h"

#include "jobs/recordlog.h"
#include "jobs/report.h"
#include "jobs/results.h"
#include "storage/storageerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zfm {

namespace {

// The steps that bring a database from one schema to the next; step i
// makes schema i + 1.
constexpr const char *kSteps[] = {
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, drive TEXT NOT NULL, serial TEXT, host TEXT, folder TEXT, "
    "job TEXT, started TEXT, records TEXT NOT NULL);"
    "CREATE INDEX runs_by_drive ON runs (drive, started);",
};
// migrate() indexes kSteps up to kSchema, so a step added without raising kSchema, or the reverse,
// must not compile.
static_assert(std::size(kSteps) == History::kSchema);

QString reasonOf(int code, sqlite3 *db)
{
    // open() turns on extended result codes, which keep the primary code in their low byte: 517
    // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("another program holds it locked");
    case SQLITE_FULL:
        return QStringLiteral("the drive it is on is full");
    case SQLITE_READONLY:
        return QStringLiteral("it is read-only");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return QStringLiteral("it is damaged or no history at all (move it aside, and a new one is made)");
    case SQLITE_CANTOPEN:
        return QStringLiteral("it cannot be opened (%1)").arg(systemReason(errno));
    default:
        // The connection's message says more than the code's general text, but it describes the
        // latest call on db, so ask before making another.
        return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
    }
}

// One statement, its values bound as texts, stepped to its end; each row
// to `row`.
template <typename Row>
int execute(sqlite3 *db, const char *sql, std::initializer_list<QString> values, Row &&row)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    // A failed prepare leaves the statement null, so there is nothing to finalize.
    if (rc != SQLITE_OK)
        return rc;
    // SQLite numbers parameters from 1, not 0.
    int i = 1;
    for (const QString &v : values) {
        const QByteArray bytes = v.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, since bytes is gone at the end of this
        // loop pass, before the statement is stepped.
        sqlite3_bind_text(s, i++, bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        row(s);
    sqlite3_finalize(s);
    // A finished statement ends in SQLITE_DONE; turned into SQLITE_OK, it leaves callers one value
    // to test for success.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int execute(sqlite3 *db, const char *sql, std::initializer_list<QString> values = {})
{
    return execute(db, sql, values, [](sqlite3_stmt *) {});
}

QString column(sqlite3_stmt *s, int i)
{
    // The text is fetched before its size: sqlite3_column_bytes then counts the UTF-8 form just
    // produced. An SQL NULL becomes a null QString.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(s, i)) : QString();
}

// SQLite gives user_version as 0 in a new database, which here means that no step has run yet.
int schemaOf(sqlite3 *db, int *version)
{
    return execute(db, "PRAGMA user_version", {}, [&](sqlite3_stmt *s) { *version = sqlite3_column_int(s, 0); });
}

}   // namespace

QString defaultHistoryPath()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data))   // as the XDG base directories ask
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/zindrelfilemaker/history.sqlite");
}

bool historyOffByEnvironment()
{
    // Just the exact text 1 turns the history off; "true" or "yes" leaves it on.
    return qEnvironmentVariable("ZFM_NO_HISTORY") == u"1";
}

QString driveKey(const DriveInfo &drive)
{
    if (!drive.serial.isEmpty())
        return QStringLiteral("serial:") + drive.serial;
    // Trimmed because a missing vendor or model leaves a stray space. With no vendor, model "X"
    // and 1000 bytes the key is "model:X 1000"; with the size unknown it is "model:X ?". Drives
    // alike in all three share a key, and so share their runs.
    const QString name = QStringList{drive.vendor, drive.model}.join(u' ').trimmed();
    if (!name.isEmpty() || drive.diskBytes)
        return QStringLiteral("model:%1 %2")
            .arg(name, drive.diskBytes ? QString::number(*drive.diskBytes) : QStringLiteral("?"));
    if (!drive.source.isEmpty())
        return QStringLiteral("source:") + drive.source;
    return {};
}

History::History(QString path, int busyMs) : m_path(std::move(path)), m_busyMs(busyMs) {}

History::~History()
{
    sqlite3_close_v2(m_db);
}

// Returns false in all cases, so callers can return its result directly. Call it before m_db is
// closed or used again, as the reason may come from the connection.
bool History::fail(const QString &doing, int code, QString *why)
{
    if (why)
        *why = QStringLiteral("the history %1 cannot be %2: %3").arg(m_path, doing, reasonOf(code, m_db));
    return false;
}

bool History::open(QString *why)
{
    // add() and runs() both call this first; once open, the connection is kept until the object
    // goes.
    if (m_db)
        return true;
    const QByteArray path = QFile::encodeName(m_path);
    // Its folder and the file are the user's own, readable by no one else:
    // they name the drives and folders that were tested.
    const QString folder = QFileInfo(m_path).path();
    // The parents are made with the usual permissions, the last folder by mkdir so that it starts
    // as 0700. One that exists already is accepted with the mode it has.
    if (!QDir().mkpath(QFileInfo(folder).path())
        || (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
        if (why)
            *why = QStringLiteral("the history's folder %1 cannot be made").arg(folder);
        return false;
    }
    // Made here rather than by SQLite so that a new file starts as 0600; an existing file keeps
    // its mode. O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK
    // keeps the open from waiting on a special file. SQLite takes the empty file as an empty
    // database.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    // Saved before close(), which may change errno.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!opened) {
        if (why)
            *why = QStringLiteral("the history %1 cannot be opened: %2").arg(m_path, systemReason(error));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (why)
            *why = QStringLiteral("the history %1 is %2: it is left as it is")
                       .arg(m_path,
                            S_ISREG(st.st_mode) ? QStringLiteral("another user's file")
                                                : QStringLiteral("no regular file"));
        return false;
    }
    // Without SQLITE_OPEN_CREATE, SQLite opens the file made above or fails; it makes none of its
    // own.
    const int rc = sqlite3_open_v2(path.constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fail(QStringLiteral("opened"), rc, why);
        // SQLite can hand back a connection even when opening fails, and it must be closed.
        // Setting m_db to null lets a later open() try again.
        sqlite3_close_v2(std::exchange(m_db, nullptr));
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, m_busyMs);
    if (!migrate(why)) {
        sqlite3_close_v2(std::exchange(m_db, nullptr));
        return false;
    }
    return true;
}

bool History::migrate(QString *why)
{
    int version = 0;
    // SQLite puts off reading the file until it is needed, so a damaged file or one that is no
    // database tends to show up here, not at the open.
    if (const int rc = schemaOf(m_db, &version); rc != SQLITE_OK)
        return fail(QStringLiteral("read"), rc, why);
    if (version == kSchema) {
        // The result is ignored: a history that cannot switch to WAL still works in the mode it
        // has.
        execute(m_db, "PRAGMA journal_mode=WAL");
        return true;
    }
    if (version > kSchema) {
        if (why)
            *why = QStringLiteral("the history %1 was written by a later version of the program (schema %2, this one "
                                  "knows %3): it is left as it is")
                       .arg(m_path)
                       .arg(version)
                       .arg(kSchema);
        return false;
    }
    // WAL lets writers and readers go on side by side, and stays the file's
    // once any writer has set it. A writer setting it at the same moment
    // makes this one busy at once, past the busy timeout: it is left to that
    // one. Writers that open a new history at once take turns on the schema
    // (BEGIN IMMEDIATE waits); the second finds it brought forward already.
    execute(m_db, "PRAGMA journal_mode=WAL");
    if (const int rc = execute(m_db, "BEGIN IMMEDIATE"); rc != SQLITE_OK)
        return fail(QStringLiteral("written"), rc, why);
    // Read again now that the write lock is held. If two programs both saw 0 above, the second
    // finds 1 here, runs no step and commits an empty transaction.
    int rc = schemaOf(m_db, &version);
    // sqlite3_exec, because a step may hold several statements and execute() would run just the
    // first. From version 0 with kSchema 1, this runs kSteps[0] alone.
    for (int step = version; rc == SQLITE_OK && step < kSchema; ++step)
        rc = sqlite3_exec(m_db, kSteps[step], nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && version < kSchema)
        rc = sqlite3_exec(m_db, QByteArray("PRAGMA user_version = " + QByteArray::number(kSchema)).constData(), nullptr,
                          nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = execute(m_db, "COMMIT");
    if (rc != SQLITE_OK) {
        // The reason is taken before the ROLLBACK, which would replace the connection's error
        // message.
        fail(QStringLiteral("written"), rc, why);
        execute(m_db, "ROLLBACK");
        return false;
    }
    return true;
}

bool History::add(const RunRecord &run, const QString &records, QString *why)
{
    if (!open(why))
        return false;
    const int rc =
        execute(m_db,
                "INSERT INTO runs (drive, serial, host, folder, job, started, records) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {driveKey(run.drive), run.drive.serial, run.host, run.folder, jobName(run.job), run.started, records});
    return rc == SQLITE_OK || fail(QStringLiteral("written"), rc, why);
}

std::optional<std::vector<StoredRun>> History::runs(const QString &drive, QString *why)
{
    if (!open(why))
        return std::nullopt;
    std::vector<StoredRun> out;
    // The columns are taken by position: both SELECTs below and the fields of StoredRun must keep
    // this same order.
    auto row = [&](sqlite3_stmt *s) {
        out.push_back({sqlite3_column_int64(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5),
                       column(s, 6)});
    };
    // An empty drive means all drives, so runs stored under an empty key cannot be asked for on
    // their own. The id settles the order of runs with equal start texts.
    const int rc = drive.isEmpty()
        ? execute(m_db, "SELECT id, drive, host, folder, job, started, records FROM runs ORDER BY started, id", {}, row)
        : execute(m_db,
                  "SELECT id, drive, host, folder, job, started, records FROM runs WHERE drive = ? "
                  "ORDER BY started, id",
                  {drive}, row);
    if (rc != SQLITE_OK) {
        fail(QStringLiteral("read"), rc, why);
        return std::nullopt;
    }
    return out;
}

bool keepRun(const RunRecord &run, const QString &records, const QString &path, int busyMs, QString *why)
{
    // A history switched off counts as success, so the caller has no failure to report.
    if (historyOffByEnvironment())
        return true;
    History history(path, busyMs);
    return history.add(run, records, why);
}

bool keepRun(const RecordLog &log, const QString &path, int busyMs, QString *why)
{
    // A log without a run or without records is a success too, and the database is not even
    // opened. Otherwise the other overload does the work, including the check of the environment.
    return !log.run() || log.empty() || keepRun(*log.run(), log.jsonLines(), path, busyMs, why);
}

std::vector<ReportRow> rowsOf(const StoredRun &run)
{
    std::vector<ReportRow> rows;
    readReport(run.records, QStringLiteral("history #%1").arg(run.id), rows, nullptr);
    return rows;
}

namespace {

// A drive's kept runs, or none where the history holds none or cannot be read.
std::vector<StoredRun> runsOf(const QString &drive, const QString &path)
{
    // runs() would take an empty key as all drives and mix their runs into this one's. The file is
    // looked for first because open() would make a new history just to read it.
    if (drive.isEmpty() || !QFileInfo::exists(path))
        return {};
    // Waits one second at most for a lock, against ten by default, and then gives an empty answer.
    History history(path, 1000);
    return history.runs(drive, nullptr).value_or(std::vector<StoredRun>{});
}

}   // namespace

QStringList earlierChecks(const QString &drive, const QString &path)
{
    QStringList out;
    // A run can give several rows; those with a verdict and a held value are listed. The first 16
    // characters drop the seconds: "2026-11-21T10:00:05" becomes "2026-11-21 10:00".
    for (const StoredRun &r : runsOf(drive, path))
        for (const ReportRow &row : rowsOf(r))
            if (!row.verdict.isEmpty() && row.held)
                out << QStringLiteral("%1 %2").arg(row.started.left(16).replace(u'T', u' '), row.verdict);
    return out;
}

std::uint64_t writtenOn(const QString &drive, const QString &path)
{
    std::uint64_t bytes = 0;
    // Adds up the rows of all the drive's runs, whatever their verdict. A history that cannot be
    // read also gives 0, as runsOf() drops the error.
    for (const StoredRun &r : runsOf(drive, path))
        for (const ReportRow &row : rowsOf(r))
            bytes += row.written;
    return bytes;
}

}   // namespace zfm
