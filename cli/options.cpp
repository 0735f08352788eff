// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include <QDir>
#include <QRegularExpression>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace zfm::cli {

namespace {

struct CommandInfo {
    const char *name;
    Command command;
    const char *takes;   // the option letters that apply
};

constexpr CommandInfo kCommands[] = {
    {"make", Command::Make, "sndfcq"},          {"fill", Command::Fill, "dfcq"},
    {"fragment", Command::Fragment, "snpdfcq"}, {"delete", Command::Delete, "fq"},
    {"verify", Command::Verify, "spdfcq"},
};

struct OptionInfo {
    char letter;
    const char *longName;
    bool value;
};

// 'f' is --format, 'c' is --chunks: they have no short form.
constexpr OptionInfo kOptions[] = {
    {'s', "size", true},   {'n', "count", true},   {'p', "pieces", true}, {'d', "data", true},
    {'f', "format", true}, {'c', "chunks", false}, {'q', "quiet", false},
};

const OptionInfo *findShort(QChar c)
{
    for (const OptionInfo &o : kOptions)
        if (c == QLatin1Char(o.letter) && o.letter != 'f' && o.letter != 'c')
            return &o;
    return nullptr;
}

const OptionInfo *findLong(const QString &name)
{
    for (const OptionInfo &o : kOptions)
        if (name == QLatin1String(o.longName))
            return &o;
    return nullptr;
}

// A number the pattern has checked, as a double: too many digits give infinity.
double toDouble(const QString &text)
{
    return std::strtod(text.toLatin1().constData(), nullptr);
}

double decimal(const QString &text, const QString &what)
{
    static const QRegularExpression signedNumber(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)$"));
    if (!signedNumber.match(text).hasMatch())
        throw UsageError(QStringLiteral("invalid %1 '%2': give a number").arg(what, text));
    return toDouble(text);
}

// One of a few words, each naming a choice.
template <class T>
T pick(const QString &value, const char *what, std::initializer_list<std::pair<const char *, T>> choices)
{
    QStringList names;
    for (const auto &[name, choice] : choices) {
        if (value == QLatin1String(name))
            return choice;
        names << QLatin1String(name);
    }
    const QString last = names.takeLast();
    throw UsageError(QStringLiteral("invalid %1 '%2': %3 or %4")
                         .arg(QLatin1String(what), value, names.join(QStringLiteral(", ")), last));
}

}   // namespace

double parseSize(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^(\\d+(?:\\.\\d*)?|\\.\\d+)([KMGTkmgt]?)$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        throw UsageError(
            QStringLiteral("invalid size '%1': give bytes, or a number with K, M, G or T (64M, 1.5G)").arg(text));
    const QString suffix = m.captured(2).toUpper();
    const int shift = suffix.isEmpty() ? 0 : suffix == u"K" ? 10 : suffix == u"M" ? 20 : suffix == u"G" ? 30 : 40;
    return std::ldexp(toDouble(m.captured(1)), shift);
}

Options parseOptions(const QStringList &args)
{
    Options o;
    for (const QString &a : args) {
        if (a == u"--")
            break;   // what follows is a folder, whatever it looks like
        if (a == u"-h" || a == u"--help")
            return o;   // Help
        if (a == u"--version") {
            o.command = Command::Version;
            return o;
        }
    }
    if (args.isEmpty())
        throw UsageError(QStringLiteral("no command given (make, fill, fragment, delete or verify); see zfm --help"));
    const CommandInfo *cmd = nullptr;
    for (const CommandInfo &c : kCommands)
        if (args[0] == QLatin1String(c.name))
            cmd = &c;
    if (!cmd)
        throw UsageError(QStringLiteral("unknown command '%1'; see zfm --help").arg(args[0]));
    o.command = cmd->command;

    QStringList folders;
    bool optionsEnd = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (optionsEnd || !a.startsWith(u'-') || a == u"-") {
            folders << a;
            continue;
        }
        if (a == u"--") {
            optionsEnd = true;
            continue;
        }
        const OptionInfo *opt = nullptr;
        std::optional<QString> value;
        QString shown = a;
        if (a.startsWith(u"--")) {
            const qsizetype eq = a.indexOf(u'=');
            const QString name = a.mid(2, eq < 0 ? -1 : eq - 2);
            opt = findLong(name);
            shown = QStringLiteral("--") + name;
            if (opt && eq >= 0) {
                if (!opt->value)
                    throw UsageError(QStringLiteral("option %1 takes no value").arg(shown));
                value = a.mid(eq + 1);
            }
        } else {
            opt = findShort(a[1]);
            shown = a.left(2);
            if (opt && a.size() > 2) {
                if (!opt->value)
                    throw UsageError(QStringLiteral("option %1 takes no value").arg(shown));
                value = a.mid(2);
            }
        }
        if (!opt)
            throw UsageError(QStringLiteral("unknown option '%1'; see zfm --help").arg(a));
        if (!std::strchr(cmd->takes, opt->letter))
            throw UsageError(QStringLiteral("%1 does not apply to zfm %2").arg(shown, args[0]));
        if (opt->value && !value) {
            if (++i >= args.size())
                throw UsageError(QStringLiteral("option %1 needs a value").arg(shown));
            value = args[i];
        }
        switch (opt->letter) {
        case 's':
            o.sizes.size = parseSize(*value);
            o.sizeText = *value;
            o.sizeGiven = true;
            break;
        case 'n':
            o.sizes.count = decimal(*value, QStringLiteral("count"));
            o.countText = *value;
            break;
        case 'p':
            o.sizes.pieces = decimal(*value, QStringLiteral("piece count"));
            o.piecesText = *value;
            break;
        case 'd':
            o.data = pick<DataKind>(
                *value, "data",
                {{"zero", DataKind::Zero}, {"random", DataKind::Random}, {"stamped", DataKind::Stamped}});
            break;
        case 'f':
            o.format =
                pick<Format>(*value, "format", {{"text", Format::Text}, {"csv", Format::Csv}, {"json", Format::Json}});
            break;
        case 'c':
            o.chunks = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        }
    }
    if (folders.size() != 1)
        throw UsageError(folders.isEmpty() ? QStringLiteral("no FOLDER given; see zfm --help")
                                           : QStringLiteral("one FOLDER only, not %1").arg(folders.size()));
    if (folders[0].isEmpty())
        throw UsageError(QStringLiteral("the FOLDER is empty; give a folder's name (. for the current one)"));
    o.folder = QDir::cleanPath(QDir::current().absoluteFilePath(folders[0]));
    return o;
}

QString usageText()
{
    return QStringLiteral("Usage: zfm COMMAND [options] FOLDER\n"
                          "Writes junk files and times how fast the drive takes them; reads them back.\n"
                          "\n"
                          "Commands:\n"
                          "  make      numbered files ZindrelFile0001.junk ...\n"
                          "  fill      the free space as 1 GiB files and one file for the remainder\n"
                          "  fragment  fragmented files ZindrelFileflg001.junk ..., grown piece by piece in turn\n"
                          "  delete    remove every ZindrelFile*.junk in FOLDER\n"
                          "  verify    read every junk file back, check its bytes, time the reads\n"
                          "\n"
                          "Options:\n"
                          "  -s, --size SIZE    bytes per file (make, fragment; verify: as made); K M G T\n"
                          "                     = 2^10 2^20 2^30 2^40 (64M, 1.5G); default 1024\n"
                          "  -n, --count N      number of files (make, fragment); default 1\n"
                          "  -p, --pieces N     pieces per fragmented file (fragment; verify: as made); default 1\n"
                          "  -d, --data KIND    zero (default) | random | stamped (every 512-byte sector\n"
                          "                     names its run, file and place); verify: what the files\n"
                          "                     hold, stamped unless given (only stamped data proves\n"
                          "                     which file and place each sector came from)\n"
                          "      --format FMT   text (default: the window's own lines) | csv | json\n"
                          "                     (one object a line)\n"
                          "      --chunks       also a record for every 64 MiB chunk written or read\n"
                          "  -q, --quiet        no progress line on stderr\n"
                          "  -h, --help         this text\n"
                          "      --version      the program's version\n"
                          "\n"
                          "Exit status: 0 done, 1 a failure (pieces that did not fit, records that\n"
                          "could not be written), 2 bad usage or a refused setting, 3 verify found\n"
                          "data not as written, 128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM).\n"
                          "See zfm(1) for the records and the stamped sectors.\n");
}

}   // namespace zfm::cli
