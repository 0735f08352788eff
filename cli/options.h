// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's command line: the command, its settings and how to show the results.
#pragma once

#include "jobs/settings.h"
#include "jobs/speed.h"
#include "jobs/verify.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace zfm::cli {

enum class Command { Make, Fill, Fragment, Delete, Verify, Probe, Speed, Report, History, Help, Version };
enum class Format { Text, Csv, Json, OpenMetrics };

struct Options {
    Command command = Command::Help;
    JobSizes sizes;   // bytes per file, files, pieces per fragmented file
    // The same as they were given, for a message that quotes one.
    QString sizeText = QStringLiteral("1024");
    QString countText = QStringLiteral("1");
    QString piecesText = QStringLiteral("1");
    QString leaveText = QStringLiteral("0");
    QString host;   // the name the run records give this host; empty: its own
    bool sizeGiven = false;
    std::optional<DataKind> data;   // none: zero bytes (verify: told by each file)
    Format format = Format::Text;
    bool chunks = false;
    bool quiet = false;
    bool verifyAfter = false;   // --verify: read the files back after make, fill or fragment
    double maxRate = 0;   // bytes per second; 0: as fast as the drive takes them
    double leave = 0;   // fill: bytes to leave free
    bool systemDrive = false;   // fill, probe: the drive the system runs from too
    bool yes = false;   // probe: a drive that holds other files too
    bool keepFiles = false;   // probe: its files stay
    // probe: the operand is a block device, probed whole (its blocks kept and
    // put back, also in `backup`, unless destructive); `restore`: put back
    // the blocks kept in that file instead.
    bool device = false;
    QString backup;
    bool destructive = false;
    QString restore;
    // speed: its tests and their settings (the test file's size is --size;
    // the class marks the card claims).
    SpeedOptions speed;
    // report: what makes it exit with a status of its own, and the least
    // median write rate (bytes a second) that is not slow.
    bool failOnMismatch = false, failOnSlow = false, failOnUnproven = false;
    // fill: fill and verify this many times over, or until a pass fails
    unsigned passes = 1;
    bool untilError = false;
    bool noHistory = false;   // this run is kept out of the history
    bool compare = false;   // history: each drive's newest run beside its first
    double minRate = 0;
    QStringList folders;   // absolute and clean, in the order given, each once (report: its files as given)
    QString folder;   // the first of them; each job gets its own
    QString helpFor;   // with Command::Help: the command whose options to show, or none
};

// A command line that cannot be run: the text says why, for "zfm: ..." on stderr.
struct UsageError : std::runtime_error {
    explicit UsageError(const QString &why) : std::runtime_error(why.toStdString()), message(why) {}
    QString message;
};

// args without the program's name. Throws UsageError.
Options parseOptions(const QStringList &args);

// "64M" -> 67108864, "1.5G" -> 1610612736, "1500.5" as it stands (the jobs
// round it as the window does). K M G T and KiB MiB GiB TiB are 2^10 2^20
// 2^30 2^40, kB MB GB TB are 10^3 10^6 10^9 10^12; the letters in either
// case, but a lower-case b (bits) is refused. Throws UsageError.
double parseSize(const QString &text);
// A rate for --max-rate: a size, optionally followed by "/s".
double parseRate(const QString &text);

// The usage of zfm, or of one command: its options only.
QString usageText(const QString &command = QString());

}   // namespace zfm::cli
