// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.h"

#include "storage/formats.h"

#include <QDir>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace zfm::cli {

namespace {

// A number the pattern has checked, as a double: too many digits give infinity.
double toDouble(const QString &text)
{
    // No end pointer is asked for, so trailing text would go unnoticed: callers match their
    // pattern first. `1e999` passes the pattern in `decimal` and comes back as infinity, which the
    // range check in `wholeIn` then refuses.
    return std::strtod(text.toLatin1().constData(), nullptr);
}

// Checks the whole text against the pattern before converting it, because strtod alone would also
// take `inf`, `nan` or `0x10`. A sign is allowed, so the result can be negative, and each caller
// sets its own range.
double decimal(const QString &text, const QString &what)
{
    // 2.5 and 1e6 are numbers too; one the job cannot take it refuses with
    // the reason (out of range), as the window does.
    static const QRegularExpression signedNumber(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?$"));
    if (!signedNumber.match(text).hasMatch())
        throw UsageError(QStringLiteral("invalid %1 '%2': give a number (3, 2.5, 1e6)").arg(what, text));
    return toDouble(text);
}

// A whole number from `low` to `high` for --`option`.
unsigned wholeIn(const QString &text, const QString &what, const char *option, unsigned low, unsigned high)
{
    // Going through a double lets `1e2` stand for 100 and `2.0` for 2, while 2.5 differs from its
    // floor and is refused. The cast below is exact only because the range and the floor have been
    // checked by then.
    const double n = decimal(text, what);
    if (n < low || n > high || n != std::floor(n))
        throw UsageError(
            QStringLiteral("--%1 takes a whole number from %2 to %3").arg(QLatin1String(option)).arg(low).arg(high));
    return static_cast<unsigned>(n);
}

// One of a few words, each naming a choice.
template <class T>
T pick(const QString &value, const char *what, std::initializer_list<std::pair<const char *, T>> choices)
{
    // Collects the names that did not match, so by the time the error is built it holds every
    // choice. Matching is exact, case included: `Zero` is not `zero`.
    QStringList names;
    for (const auto &[name, choice] : choices) {
        if (value == QLatin1String(name))
            return choice;
        names << QLatin1String(name);
    }
    // Needs at least one choice in the list. The last name is split off for the wording: zero,
    // random, stamped become "zero, random or stamped".
    const QString last = names.takeLast();
    // All the texts go in with a single `arg` call, so a `%1` typed by the user is not taken for a
    // placeholder.
    throw UsageError(QStringLiteral("invalid %1 '%2': %3 or %4")
                         .arg(QLatin1String(what), value, names.join(QStringLiteral(", ")), last));
}

// `name` is both the word typed and the word looked for in each option's `commands` list. Renaming
// a command means changing those lists too, or its options stop applying.
struct CommandInfo {
    const char *name;
    Command command;
    const char *summary;
};

// The general help prints this table in its order and pads names to 10 characters, so a name that
// long or longer would run into its summary.
constexpr CommandInfo kCommands[] = {
    {"make", Command::Make, "numbered files ZindrelFile0001.junk ..."},
    {"fill", Command::Fill, "the free space as 1 GiB files and one file for the remainder"},
    {"fragment", Command::Fragment, "fragmented files ZindrelFileflg001.junk ..., grown piece by piece in turn"},
    {"delete", Command::Delete, "remove every ZindrelFile*.junk in FOLDER"},
    {"verify", Command::Verify, "read every junk file back, check its bytes, time the reads"},
    {"probe", Command::Probe, "a counterfeit drive and its real size told in seconds, unfilled"},
    {"speed", Command::Speed, "sequential and random reads and writes timed at queue depths, and the card class met"},
    {"report", Command::Report, "one row a run from records (JSON lines or CSV, - for stdin)"},
    {"history", Command::History, "the runs kept of a drive (FOLDER or serial number), or of all"},
};

// Every option, once: its names, the value it takes, the commands it
// applies to, its help and where it lands. The usage texts are printed from it.
struct OptionInfo {
    char letter;   // 0: no short form
    const char *longName;
    const char *valueName;   // nullptr: a switch without a value
    const char *commands;   // the commands it applies to
    const char *help;   // lines of the help text, "\n" between them
    // A plain function pointer, so the lambdas in the table cannot capture anything; a switch gets
    // an empty string. It may throw UsageError, and it runs as soon as its option is read, when
    // later options are still unknown.
    void (*apply)(Options &, const QString &value);
};

// Help lists the options in this order. Options may come in any order on the command line, so a
// rule that involves two of them cannot be checked in `apply`; `parseOptions` does that once all
// are read. A repeated option that simply assigns keeps its last value.
constexpr OptionInfo kOptions[] = {
    {'s', "size", "SIZE", "make fragment verify speed",
     "bytes per file (verify: as made; speed: the test file,\ndefault 1G); K M G T or KiB MiB GiB TiB\n= 2^10 2^20 "
     "2^30 2^40, kB MB GB TB = 10^3 ... "
     "10^12\n(64M, 1.5G, 4GB); default 1024",
     [](Options &o, const QString &v) {
         o.sizes.size = parseSize(v);
         o.sizeText = v;
         // Lets `settleSpeed` tell a size that was typed from the default, which the speed test
         // replaces with its own.
         o.sizeGiven = true;
     }},
    {'n', "count", "N", "make fragment", "number of files; default 1",
     [](Options &o, const QString &v) {
         o.sizes.count = decimal(v, QStringLiteral("count"));
         o.countText = v;
     }},
    {'p', "pieces", "N", "fragment verify", "pieces per fragmented file (verify: as made); default 1",
     [](Options &o, const QString &v) {
         o.sizes.pieces = decimal(v, QStringLiteral("piece count"));
         o.piecesText = v;
     }},
    {'d', "data", "KIND", "make fill fragment verify",
     "stamped (default: every 512-byte sector names its\nrun, file and place, so verify can check it) | zero\n(the "
     "window's zeros) | random (its RndData); verify:\nwhat the files hold, stamped unless given",
     [](Options &o, const QString &v) {
         o.data = pick<DataKind>(
             v, "data", {{"zero", DataKind::Zero}, {"random", DataKind::Random}, {"stamped", DataKind::Stamped}});
     }},
    {0, "format", "FMT", "make fill fragment delete verify probe speed report history",
     "text (default: the window's own lines; report: a table\nfitted to the terminal) | csv | json (one object a "
     "line)\n"
     "| openmetrics (report: the newest run of each drive as\nmetrics for a textfile collector)",
     [](Options &o, const QString &v) {
         // Openmetrics is accepted here for whichever command the option applies to;
         // `parseOptions` later refuses it for all but report.
         o.format = pick<Format>(v, "format",
                                 {{"text", Format::Text},
                                  {"csv", Format::Csv},
                                  {"json", Format::Json},
                                  {"openmetrics", Format::OpenMetrics}});
     }},
    {0, "chunks", nullptr, "make fill fragment verify", "also a record for every 64 MiB chunk written or read",
     [](Options &o, const QString &) { o.chunks = true; }},
    {'q', "quiet", nullptr, "make fill fragment delete verify probe speed", "no progress line on stderr",
     [](Options &o, const QString &) { o.quiet = true; }},
    {0, "verify", nullptr, "make fill fragment",
     "read the files back right after writing them (as zfm verify\ndoes), one exit status for both",
     [](Options &o, const QString &) { o.verifyAfter = true; }},
    {0, "max-rate", "RATE", "make fill fragment", "write no faster than RATE bytes a second (20M, 20MB/s)",
     [](Options &o, const QString &v) { o.maxRate = parseRate(v); }},
    {0, "system-drive", nullptr, "fill probe",
     "fill (probe) the folder even on the drive that holds /,\n/home, /var, /tmp or /usr, or an unmounted mount point",
     [](Options &o, const QString &) { o.systemDrive = true; }},
    {0, "fail-on", "WHAT", "report",
     "exit with 3 when a verify found data lost (mismatch),\nwith 4 when a verdict is not proven (unproven), with 5\n"
     "when a write median is under --min-rate (slow); a loss\noutranks the rest, a failed run exits 1",
     [](Options &o, const QString &v) {
         // Each word picks a pointer to a bool member of Options, and that flag is set.
         // `mismatch,slow` sets two flags, and a second --fail-on adds to the first, since no flag
         // is ever cleared here.
         for (const QString &what : v.split(u',', Qt::SkipEmptyParts))
             o
                 .*pick<bool Options::*>(what, "fail-on",
                                         {{"mismatch", &Options::failOnMismatch},
                                          {"unproven", &Options::failOnUnproven},
                                          {"slow", &Options::failOnSlow}}) = true;
     }},
    {0, "min-rate", "RATE", "report", "the slowest write median that is not slow (20M, 20MB/s)",
     [](Options &o, const QString &v) { o.minRate = parseRate(v); }},
    {0, "passes", "N", "fill",
     "fill and verify N times over (with --verify), each pass\na run of its own; stops at a pass that loses data "
     "or\nfails",
     [](Options &o, const QString &v) { o.passes = wholeIn(v, QStringLiteral("pass count"), "passes", 1, 1000000); }},
    {0, "until-error", nullptr, "fill",
     "fill and verify again and again until a pass loses\ndata or fails (with --verify)",
     [](Options &o, const QString &) { o.untilError = true; }},
    {0, "no-history", nullptr, "make fill fragment delete verify probe speed",
     "keep this run out of the history (as ZFM_NO_HISTORY=1 does)",
     [](Options &o, const QString &) { o.noHistory = true; }},
    {0, "compare", nullptr, "history", "each drive's newest run beside its first",
     [](Options &o, const QString &) { o.compare = true; }},
    {0, "host", "NAME", "make fill fragment delete verify probe speed",
     "the name the run records give this host (default: its\nown), as a fleet's inventory names it",
     [](Options &o, const QString &v) {
         // Length is counted in UTF-16 units. The control category covers newline and tab among
         // others, so an accepted name stays on one line.
         if (v.isEmpty() || v.size() > 255
             || std::any_of(v.begin(), v.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
             throw UsageError(
                 QStringLiteral("invalid host name %1: give 1 to 255 characters, none of them a control character")
                     .arg(v.isEmpty() ? QStringLiteral("''") : shownText(v)));
         o.host = v;
     }},
    {0, "yes", nullptr, "probe", "probe a drive that holds other files too (a counterfeit\ndrive may lose them)",
     [](Options &o, const QString &) { o.yes = true; }},
    {0, "keep-files", nullptr, "probe speed", "leave the probe's files (the speed test's file) in place",
     [](Options &o, const QString &) { o.keepFiles = true; }},
    {0, "device", nullptr, "probe",
     "probe the block device given (root), whole, whatever it\nholds: each block is kept before it is written and\nput "
     "back at the end; refused while it is mounted or in use",
     [](Options &o, const QString &) { o.device = true; }},
    {0, "backup", "FILE", "probe", "--device: keep the blocks in FILE too, on another drive,\nfor --restore",
     [](Options &o, const QString &v) { o.backup = v; }},
    {0, "destructive", nullptr, "probe", "--device: keep nothing (for a device to be emptied anyway)",
     [](Options &o, const QString &) { o.destructive = true; }},
    {0, "restore", "FILE", "probe",
     "put back the blocks a --device probe kept in FILE\n(zfm probe --restore FILE DEVICE)",
     [](Options &o, const QString &v) {
         o.restore = v;
         // Restoring works on a device too, so --device is implied and `settleDevice` applies its
         // checks to this case as well.
         o.device = true;
     }},
    {0, "time", "SECONDS", "speed", "how long each test runs; default 5",
     [](Options &o, const QString &v) {
         o.speed.seconds = decimal(v, QStringLiteral("time"));
         // Zero is excluded and a full day included: 0.5 and 86400 pass, while 0, -1 and 1e999
         // (infinity) are refused.
         if (!(o.speed.seconds > 0) || o.speed.seconds > 86400)
             throw UsageError(QStringLiteral("--time takes seconds above 0, up to a day"));
     }},
    {0, "runs", "N", "speed", "run every test N times; default 1",
     [](Options &o, const QString &v) {
         // The upper limit of 100 keeps the cast from unsigned to int within range.
         o.speed.runs = static_cast<int>(wholeIn(v, QStringLiteral("run count"), "runs", 1, 100));
     }},
    {0, "tests", "LIST", "speed",
     "the tests, each read and write: seq-q8 (SEQ1M Q8T1),\nseq-q1, rnd-q32 (RND4K Q32T1), rnd-q1, mix (RND4K\nQ1T1, "
     "70 % reads); default all",
     [](Options &o, const QString &v) {
         // Starts the list afresh, so a second --tests replaces the first. --claim below does not
         // clear its list, and its marks add up.
         o.speed.groups.clear();
         for (const QString &name : v.split(u',', Qt::SkipEmptyParts)) {
             const std::optional<SpeedGroup> g = speedGroupNamed(name);
             if (!g)
                 throw UsageError(
                     QStringLiteral("unknown test %1: seq-q8, seq-q1, rnd-q32, rnd-q1 or mix").arg(shownText(name)));
             o.speed.groups.push_back(*g);
         }
     }},
    {0, "bs", "SIZE", "speed", "the block size of every test chosen (a multiple of 4K)",
     [](Options &o, const QString &v) {
         const double b = parseSize(v);
         // 8K passes; 6K is 6144, which leaves 2048 over a multiple of 4096, and is refused. What
         // passes is a whole number of at most 2^30, so the cast below loses nothing.
         if (b < 4096 || b > double(std::uint64_t(1) << 30) || std::fmod(b, 4096) != 0)
             throw UsageError(QStringLiteral("--bs takes a multiple of 4K, up to 1G"));
         o.speed.block = static_cast<std::size_t>(b);
     }},
    {0, "qd", "N", "speed", "operations in flight in every test chosen (1 to 256)",
     [](Options &o, const QString &v) { o.speed.depth = wholeIn(v, QStringLiteral("queue depth"), "qd", 1, 256); }},
    {0, "threads", "N", "speed", "threads in every test chosen, each with its own queue (1 to 64)",
     [](Options &o, const QString &v) {
         o.speed.threads = wholeIn(v, QStringLiteral("thread count"), "threads", 1, 64);
     }},
    {0, "engine", "NAME", "speed", "auto (default: io_uring where the system allows it) |\nio_uring | threads",
     [](Options &o, const QString &v) {
         o.speed.engine = pick<IoEngine>(
             v, "engine", {{"auto", IoEngine::Auto}, {"io_uring", IoEngine::IoUring}, {"threads", IoEngine::Threads}});
     }},
    {0, "claim", "MARKS", "speed",
     "the class marks printed on the card (C10,U3,V30,A2):\nsays which the figures meet; exit 3 when one is missed",
     [](Options &o, const QString &v) {
         for (const QString &mark : v.split(u',', Qt::SkipEmptyParts)) {
             const std::optional<ClassMark> m = classMarkNamed(mark);
             if (!m)
                 throw UsageError(QStringLiteral("unknown class mark %1: C2 C4 C6 C10, U1 U3, V6 V10 V30 V60 V90, "
                                                 "A1 A2")
                                      .arg(shownText(mark)));
             o.speed.claims.push_back(*m);
         }
     }},
    {0, "leave", "SIZE", "fill probe", "leave SIZE free (4G, 500MB); default 0",
     [](Options &o, const QString &v) {
         o.leave = parseSize(v);
         o.leaveText = v;
     }},
};

bool appliesTo(const OptionInfo &o, const char *command)
{
    // Compares whole words, not a substring, so one command's name may be part of another's
    // without drawing in its options. The list has to be separated by spaces.
    return QString::fromLatin1(o.commands).split(u' ').contains(QLatin1String(command));
}

const OptionInfo *findShort(QChar c)
{
    // Letter 0 marks an option without a short form and is skipped, never compared with what was
    // typed.
    for (const OptionInfo &o : kOptions)
        if (o.letter != 0 && c == QLatin1Char(o.letter))
            return &o;
    return nullptr;
}

const OptionInfo *findLong(const QString &name)
{
    // The full name is required: `--form` does not find --format.
    for (const OptionInfo &o : kOptions)
        if (name == QLatin1String(o.longName))
            return &o;
    return nullptr;
}

const CommandInfo *findCommand(const QString &name)
{
    // The pointer leads into a constant table and stays valid for the whole run. An unknown or
    // empty name gives nullptr, which callers must test.
    for (const CommandInfo &c : kCommands)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// "  -s, --size SIZE    bytes per file ..." and its further lines.
QString optionNames(char letter, const char *longName, const char *valueName)
{
    // Both forms put the long name at the same place: `  -s, ` is six characters wide, as are the
    // six spaces used when there is no letter.
    QString names = letter ? QStringLiteral("  -%1, --%2").arg(QLatin1Char(letter)).arg(QLatin1String(longName))
                           : QStringLiteral("      --%1").arg(QLatin1String(longName));
    if (valueName)
        names += u' ' + QLatin1String(valueName);
    return names;
}

// Where every option's help begins: two spaces past the widest of them.
qsizetype helpColumn()
{
    // Measures the whole table, not just the options of one command, so the column is the same in
    // every help text. The widest entry now is `--max-rate RATE` with its six leading spaces, 21
    // characters, which puts the help at column 23. --help and --version are not measured; they
    // are shorter.
    qsizetype widest = 0;
    for (const OptionInfo &o : kOptions)
        widest = std::max(widest, optionNames(o.letter, o.longName, o.valueName).size());
    return widest + 2;
}

QString optionLines(char letter, const char *longName, const char *valueName, const char *helpText)
{
    const qsizetype column = helpColumn();
    const QStringList help = QString::fromLatin1(helpText).split(u'\n');
    // The first help line follows the padded names: `  -n, --count N` is 15 characters and gets 8
    // spaces to reach column 23. Further lines are indented by the full column, and a help text
    // without a newline has none.
    QString out = optionNames(letter, longName, valueName).leftJustified(column) + help.first() + u'\n';
    for (const QString &line : help.mid(1))
        out += QString(column, u' ') + line + u'\n';
    return out;
}

}   // namespace

namespace {

// A size a file offset can hold: below 2^63 bytes (8 EiB). Past it a byte
// count would wrap, and --leave 16777216T would leave nothing.
double fitting(const QString &text, double bytes)
{
    // Written as a negated "less than" so that a NaN would be refused along with infinity.
    // 8388608T is exactly 2^63 and fails, 8388607T passes. Later casts to a 64-bit integer rely on
    // this bound.
    if (!(bytes < std::ldexp(1.0, 63)))
        throw UsageError(
            QStringLiteral("invalid size '%1': it is too large (at most 8 EiB, 2^63 - 1 bytes)").arg(text));
    return bytes;
}

}   // namespace

// Turns a size into bytes in three steps: the pattern splits it into number, unit letter, `i` and
// `B`; the last two decide between powers of 1024 and of 1000; `fitting` checks the result. The
// pattern has no sign, so the result is never negative, but it can have a fraction: `0.5` is half
// a byte. A `B` is taken only after a unit letter, so `100B` is refused.
double parseSize(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^(\\d+(?:\\.\\d*)?|\\.\\d+)(?:([KMGTkmgt])([iI]?)([Bb]?))?$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) {
        // Tried only after the size pattern has failed, to give a more helpful message: `1,5G` is
        // answered with `1.5G`. It is not anchored at the end, so `1,5GB` gets the same hint.
        static const QRegularExpression comma(QStringLiteral("^\\d*,\\d+[KMGTkmgt]?"));
        if (comma.match(text).hasMatch())
            throw UsageError(QStringLiteral("invalid size '%1': write the decimal point as a dot (%2)")
                                 .arg(text, QString(text).replace(u',', u'.')));
        throw UsageError(QStringLiteral("invalid size '%1': give bytes, or a number with K, M, G or T (64M, 1.5G; "
                                        "MiB and MB also)")
                             .arg(text));
    }
    const double number = toDouble(m.captured(1));
    const QString letter = m.captured(2).toUpper();
    if (letter.isEmpty())
        return fitting(text, number);
    // 1024 applies when there is an `i` or no `B`: 4G, 4Gi and 4GiB are all 4294967296, and only
    // 4GB is 4000000000.
    const bool binary = !m.captured(3).isEmpty() || m.captured(4).isEmpty();
    // The unit letter may be in either case, but the `B` may not: `64kb` is refused with 64KB and
    // 64KiB offered instead.
    if (m.captured(4) == u"b")
        throw UsageError(QStringLiteral("invalid size '%1': a lower-case b means bits; give bytes (%2B or %2iB)")
                             .arg(text, m.captured(1) + letter));
    // The pattern allows only K, M, G and T, so what remains at the end is T.
    const int power = letter == u"K" ? 1 : letter == u"M" ? 2 : letter == u"G" ? 3 : 4;
    // For 1.5G the power is 3, giving 1.5 * 2^30 = 1610612736; for 4GB it is 4 * 1000^3.
    return fitting(text, binary ? std::ldexp(number, 10 * power) : number * std::pow(1000.0, power));
}

double parseRate(const QString &text)
{
    // Works on a copy, because the error below has to show the rate as typed. One `/s` is cut off,
    // then the rules for sizes hold: 20MB/s is 20000000 and 20M is 20971520 bytes a second.
    QString size = text;
    if (size.endsWith(QStringLiteral("/s")))
        size.chop(2);
    try {
        return parseSize(size);
    } catch (const UsageError &) {
        // Replaces whatever `parseSize` complained of, as its text would speak of a size and leave
        // out the `/s`.
        throw UsageError(QStringLiteral("invalid rate '%1': give bytes per second, or a size with K, M or G "
                                        "(20M, 20M/s, 20MB/s)")
                             .arg(text));
    }
}

namespace {

// --help or --version before any "--": what to print instead of running.
std::optional<Options> helpOrVersion(const QStringList &args)
{
    // Runs before anything is validated, so help is still printed when the command is unknown or
    // an earlier option has a bad value. The first of the two requests from the left decides, and
    // nullopt means to parse as usual.
    Options o;
    for (const QString &a : args) {
        if (a == u"--")
            break;   // what follows is a folder, whatever it looks like
        if (a == u"-h" || a == u"--help") {
            // Help, for the command when one comes first.
            if (findCommand(args[0]))
                o.helpFor = args[0];
            return o;
        }
        if (a == u"--version") {
            o.command = Command::Version;
            return o;
        }
    }
    return std::nullopt;
}

// Runs one option of `command` with its value, which for an option that
// takes one may be the next argument (i moves past it).
void applyOne(const OptionInfo &opt, const QString &shown, std::optional<QString> value, const QStringList &args,
              qsizetype &i, const CommandInfo &command, Options &o)
{
    // An attached value counts even when it is empty, so `--quiet=` is refused like `--quiet=1`.
    if (value && !opt.valueName)
        throw UsageError(QStringLiteral("option %1 takes no value").arg(shown));
    // Checked before a value is fetched, so an option of another command is reported as such and
    // not as lacking its value.
    if (!appliesTo(opt, command.name))
        throw UsageError(QStringLiteral("%1 does not apply to zfm %2").arg(shown, args[0]));
    if (opt.valueName && !value) {
        // Advances the index of the loop in `parseOptions`, which would otherwise read the value
        // again as a folder. The next argument is taken whatever it looks like: `--leave -1`
        // passes `-1` on, and `parseSize` refuses it.
        if (++i >= args.size())
            throw UsageError(QStringLiteral("option %1 needs a value").arg(shown));
        value = args[i];
    }
    opt.apply(o, value.value_or(QString()));
}

// The option at args[i]: "--name", "--name=value", or short ones bundled as
// getopt reads them ("-qs 1M", "-qs1M": the first that takes a value takes
// the rest of the word, or else the next argument).
void applyOption(const QStringList &args, qsizetype &i, const CommandInfo &command, Options &o)
{
    // Refers to the word itself, so it stays the same when `applyOne` moves `i` on to a value.
    const QString &a = args[i];
    if (a.startsWith(u"--")) {
        // Only the first `=` separates. For `--size=1G` it is at 6, so the name is the 4
        // characters from 2 and the value starts at 7; `--host=a=b` has the value `a=b`. Without
        // one, a length of -1 takes the rest of the word.
        const qsizetype eq = a.indexOf(u'=');
        const QString name = a.mid(2, eq < 0 ? -1 : eq - 2);
        const OptionInfo *opt = findLong(name);
        if (!opt)
            throw UsageError(QStringLiteral("unknown option '%1'; see zfm %2 --help").arg(a, args[0]));
        // `--host=` passes an empty value and not nullopt, so the next argument is not used up in
        // its place.
        applyOne(*opt, QStringLiteral("--") + name, eq >= 0 ? std::optional(a.mid(eq + 1)) : std::nullopt, args, i,
                 command, o);
        return;
    }
    for (qsizetype k = 1; k < a.size(); ++k) {
        const OptionInfo *opt = findShort(a[k]);
        const QString shown = QStringLiteral("-") + a[k];
        if (!opt)
            throw UsageError(QStringLiteral("unknown option '%1'; see zfm %2 --help").arg(shown, args[0]));
        // In `-qs1M` the `q` is applied first, then `s` takes `1M` and the loop is left; going on
        // would read `1` and `M` as options. When the letter is the last one, as in `-qs 1M`,
        // `applyOne` fetches the next argument.
        if (opt->valueName && k + 1 < a.size()) {
            applyOne(*opt, shown, a.mid(k + 1), args, i, command, o);
            return;
        }
        applyOne(*opt, shown, std::nullopt, args, i, command, o);
    }
}

// The speed test's file: --size, or its default; --keep-files keeps it.
void settleSpeed(Options &o)
{
    // The cast drops a fraction of a byte, and the lower bound of 0 keeps a negative double from
    // being cast to an unsigned type, which is undefined. The default is used only if --size was
    // not given.
    o.speed.size = o.sizeGiven ? static_cast<std::uint64_t>(std::max(0.0, o.sizes.size)) : kSpeedFileDefault;
    o.speed.keepFile = o.keepFiles;
    // Comes after the size is settled, so it covers both sources: `--size 8M` is refused here.
    if (o.speed.size < kSpeedFileMin)
        throw UsageError(QStringLiteral("--size: the speed test's file needs at least 16M"));
}

// A whole device probed: one, with only the options that go with it.
void settleDevice(Options &o)
{
    // `parseOptions` calls this once the folder list is filled, where the device's path stands as
    // a folder would.
    if (o.folders.size() != 1)
        throw UsageError(QStringLiteral("--device probes one device at a time"));
    if (o.destructive && !o.backup.isEmpty())
        throw UsageError(QStringLiteral("--destructive keeps nothing: --backup does not go with it"));
    // `--leave 0` is let through, as it asks for nothing.
    if (o.yes || o.keepFiles || o.leave > 0 || o.systemDrive)
        throw UsageError(QStringLiteral("--device probes the device whole: --yes, --keep-files, --leave and "
                                        "--system-drive do not go with it"));
    // Made absolute from the current directory, like the folders. An empty path means the option
    // was not given and has to stay empty: resolving it would give the current directory and look
    // like a file that was named.
    if (!o.backup.isEmpty())
        o.backup = QDir::cleanPath(QDir::current().absoluteFilePath(o.backup));
    if (!o.restore.isEmpty())
        o.restore = QDir::cleanPath(QDir::current().absoluteFilePath(o.restore));
}

}   // namespace

// Help and version come first, then the command, then the remaining arguments from left to right,
// and last the rules that join several options. History and report return early, since their
// arguments are not folders to work in. Any refusal throws UsageError, so a caller never receives
// half-checked options.
Options parseOptions(const QStringList &args)
{
    if (std::optional<Options> early = helpOrVersion(args))
        return *early;
    if (args.isEmpty())
        throw UsageError(
            QStringLiteral("no command given (make, fill, fragment, delete, verify, probe, speed or report); see zfm "
                           "--help"));
    const CommandInfo *cmd = findCommand(args[0]);
    if (!cmd)
        throw UsageError(QStringLiteral("unknown command '%1'; see zfm --help").arg(args[0]));
    Options o;
    o.command = cmd->command;
    QStringList folders;
    bool optionsEnd = false;
    // `applyOption` gets `i` by reference and may move it past a value.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // A lone `-` is kept as an argument, because report reads standard input for it. After
        // `--` every word is one, so a folder called `-old` can be named.
        if (optionsEnd || !a.startsWith(u'-') || a == u"-")
            folders << a;
        else if (a == u"--")
            optionsEnd = true;
        else
            applyOption(args, i, *cmd, o);
    }
    // Returns ahead of the check for missing folders, since none is allowed here, and ahead of the
    // path cleaning, which would turn a serial number into a path.
    if (o.command == Command::History) {
        o.folders = folders;   // folders or serial numbers, as given; none: every drive
        if (o.format == Format::OpenMetrics)
            throw UsageError(QStringLiteral("--format openmetrics is for zfm report"));
        return o;
    }
    if (folders.isEmpty())
        throw UsageError(o.command == Command::Report ? QStringLiteral("no FILE given (- for standard input)")
                                                      : QStringLiteral("no FOLDER given; see zfm --help"));
    if (o.command == Command::Report) {
        // Left uncleaned, or `-` would become a path in the current directory and no longer mean
        // standard input.
        o.folders = folders;   // files, as given
        // A minimum of 0 counts as none, as no median could be below it.
        if (o.failOnSlow && o.minRate <= 0)
            throw UsageError(QStringLiteral("--fail-on slow needs --min-rate"));
        return o;
    }
    if (o.format == Format::OpenMetrics)
        throw UsageError(QStringLiteral("--format openmetrics is for zfm report; the jobs write text, csv or json"));
    for (const QString &f : folders) {
        // Resolving an empty name would give the current directory, so the job would run there
        // unasked, for instance when a shell variable is unset.
        if (f.isEmpty())
            throw UsageError(QStringLiteral("the FOLDER is empty; give a folder's name (. for the current one)"));
        // Cleaned before comparing, so `a`, `./a` and `a/` are recognised as one folder and do not
        // get two jobs.
        const QString clean = QDir::cleanPath(QDir::current().absoluteFilePath(f));
        if (o.folders.contains(clean))
            throw UsageError(QStringLiteral("%1 is given twice: one job to a folder").arg(clean));
        o.folders << clean;
    }
    // The list cannot be empty here: no arguments were refused above, and each one was either
    // added or threw.
    o.folder = o.folders.first();
    if (o.command == Command::Speed)
        settleSpeed(o);
    // `--passes 1` is a single ordinary run and needs no --verify.
    if ((o.passes > 1 || o.untilError) && !o.verifyAfter)
        throw UsageError(QStringLiteral("--passes and --until-error go with --verify: each pass is read back"));
    if (o.passes > 1 && o.untilError)
        throw UsageError(QStringLiteral("--passes and --until-error do not go together"));
    if (o.leave < 0 || o.maxRate < 0 || !std::isfinite(o.leave) || !std::isfinite(o.maxRate))
        throw UsageError(QStringLiteral("--leave and --max-rate take a size"));
    if ((!o.backup.isEmpty() || o.destructive) && !o.device)
        throw UsageError(QStringLiteral("--backup and --destructive go with --device"));
    if (o.device)
        settleDevice(o);
    return o;
}

QString usageText(const QString &command)
{
    // An unknown command leaves `only` null, like an empty one, and the general text is printed.
    const CommandInfo *only = command.isEmpty() ? nullptr : findCommand(command);
    QString s;
    if (only) {
        s += QStringLiteral("Usage: zfm %1 [options] %2...\n%3\n\nOptions:\n")
                 .arg(QLatin1String(only->name),
                      only->command == Command::Report        ? QStringLiteral("FILE")
                          : only->command == Command::History ? QStringLiteral("[FOLDER|SERIAL]")
                                                              : QStringLiteral("FOLDER"),
                      QLatin1String(only->summary));
    } else {
        s += QStringLiteral("Usage: zfm COMMAND [options] FOLDER...\n"
                            "Writes junk files and times how fast the drive takes them; reads them back.\n"
                            "With several folders, one job runs in each at the same time.\n"
                            "\nCommands:\n");
        for (const CommandInfo &c : kCommands)
            s +=
                QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.name).leftJustified(10), QLatin1String(c.summary));
        s += QStringLiteral("\nOptions (zfm COMMAND --help: the command's own):\n");
    }
    // The general text lists every option; a command's own text lists those whose `commands` name
    // it.
    for (const OptionInfo &o : kOptions)
        if (!only || appliesTo(o, only->name))
            s += optionLines(o.letter, o.longName, o.valueName, o.help);
    // These two are added by hand because `helpOrVersion` handles them before the table is
    // consulted. They appear in every help text, whatever the command.
    s += optionLines('h', "help", nullptr, "this text");
    s += optionLines(0, "version", nullptr, "the program's version");
    s += QStringLiteral("\n"
                        "Exit status: 0 done, 1 a failure (pieces that did not fit, records that\n"
                        "could not be written), 2 bad usage or a refused setting, 3 verify found\n"
                        "data not as written (probe: a counterfeit or faulty drive; speed: a\n"
                        "class mark claimed and missed), 4 nothing\n"
                        "found lost but not proven (a cache, or space it could not reach),\n"
                        "128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM); report: 3, 4, 5 and\n"
                        "1 as --fail-on says.\n"
                        "See zfm(1) for the records and the stamped sectors.\n");
    return s;
}

}   // namespace zfm::cli
