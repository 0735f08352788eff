// SPDX-License-Identifier: GPL-3.0-or-later
// zfm's command line: the command, its settings and how to show the results.
#pragma once

#include "jobs/settings.h"
#include "jobs/verify.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace zfm::cli {

enum class Command { Make, Fill, Fragment, Delete, Verify, Help, Version };
enum class Format { Text, Csv, Json };

struct Options {
    Command command = Command::Help;
    JobSizes sizes;   // bytes per file, files, pieces per fragmented file
    // The same as they were given, for a message that quotes one.
    QString sizeText = QStringLiteral("1024");
    QString countText = QStringLiteral("1");
    QString piecesText = QStringLiteral("1");
    bool sizeGiven = false;
    std::optional<DataKind> data;   // none: zero bytes (verify: told by each file)
    Format format = Format::Text;
    bool chunks = false;
    bool quiet = false;
    QString folder;   // absolute and clean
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
// round it as the window does): K M G T are 2^10 2^20 2^30 2^40. Throws UsageError.
double parseSize(const QString &text);

// The usage of zfm, or of one command: its options only.
QString usageText(const QString &command = QString());

}   // namespace zfm::cli
