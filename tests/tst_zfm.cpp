// SPDX-License-Identifier: GPL-3.0-or-later
// zfm as a user runs it: the built program on tmpfs mounts of known size,
// its records in each format, its exit codes, verify's findings and Ctrl-C.
#include "cli/options.h"
#include "jobs/recordfields.h"
#include "jobs/recordtext.h"
#include "jobs/results.h"
#include "storage/formats.h"
#include "tests/support/testfs.h"
#include "tests/support/zfmrun.h"
#include "version.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <utility>

using namespace zfm;
using namespace zfm::test;

namespace {

// CSV as a spreadsheet reads it (RFC 4180): one map per row, by the header's names.
QList<QMap<QString, QString>> csvRows(const QString &text)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"')
                field += c, ++i;
            else if (c == u'"')
                quoted = false;
            else
                field += c;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << std::exchange(field, QString());
        } else if (c == u'\n') {
            row << std::exchange(field, QString());
            rows << std::exchange(row, QStringList());
        } else {
            field += c;
        }
    }
    QList<QMap<QString, QString>> out;
    if (rows.isEmpty())
        return out;
    const QStringList header = rows.takeFirst();
    for (const QStringList &r : rows) {
        if (r.size() != header.size())
            qWarning("a row of %d fields under a header of %d", int(r.size()), int(header.size()));
        QMap<QString, QString> m;
        for (qsizetype k = 0; k < std::min(r.size(), header.size()); ++k)
            m[header[k]] = r[k];
        out << m;
    }
    return out;
}

void patch(const QString &path, qint64 at, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(at));
    QCOMPARE(f.write(bytes), bytes.size());
}

}   // namespace

class TstZfm : public QObject {
    Q_OBJECT
private slots:
    void refusals_data();
    void refusals();
    void readOnlyFolder_data();
    void readOnlyFolder();
    void outputs_data();
    void outputs();
    void chunkRecords_data();
    void chunkRecords();
    void fillToTheEnd();
    void verifyFindings_data();
    void verifyFindings();
    void verifyCannotBeFooled_data();
    void verifyCannotBeFooled();
    void folderAfterDashes();
    void helpPerCommand_data();
    void helpPerCommand();
    void recordsThatCannotBeWritten_data();
    void recordsThatCannotBeWritten();
    void fileSizeLimit();
    void skippedPiecesAreNotDone();
    void fillWithoutInodes();
    void interrupt_data();
    void interrupt();
    void progressOnTerminal();
    void sizes_data();
    void sizes();
    void optionWords_data();
    void optionWords();
    void stopWithinTheWrite();
    void fillThenVerify();
    void plantedWrap_data();
    void plantedWrap();
    void severalFolders();
    void againReplacesItsOwn();
    void leaveFree_data();
    void leaveFree();
    void rateHeld_data();
    void rateHeld();
    void oneFolderTwice_data();
    void noBurstUnderALowRate();
    void oneFolderTwice();
    void neverTheSystemDrive();
    void report();
    void history();
    void driveTemperature();
    void probe();
    void writesStraightToTheDrive_data();
    void writesStraightToTheDrive();
    void speedWithoutIoUring_data();
    void speedWithoutIoUring();
};

void TstZfm::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::newRow("no command") << QStringList{} << 2 << "no command given";
    QTest::newRow("unknown command") << QStringList{"copy", "DIR"} << 2 << "unknown command 'copy'";
    QTest::newRow("unknown option") << QStringList{"make", "-x", "DIR"} << 2 << "unknown option '-x'";
    QTest::newRow("bad size") << QStringList{"make", "-s", "12Q", "DIR"} << 2 << "invalid size '12Q'";
    QTest::newRow("negative size") << QStringList{"make", "--size=-5", "DIR"} << 2 << "invalid size '-5'";
    QTest::newRow("bad count") << QStringList{"make", "-n", "two", "DIR"} << 2 << "invalid count 'two'";
    QTest::newRow("another command's option")
        << QStringList{"make", "-p", "3", "DIR"} << 2 << "-p does not apply to zfm make";
    QTest::newRow("fill takes no size") << QStringList{"fill", "-s", "1M", "DIR"} << 2
                                        << "-s does not apply to zfm fill";
    QTest::newRow("value missing") << QStringList{"make", "DIR", "-n"} << 2 << "option -n needs a value";
    QTest::newRow("a folder twice") << QStringList{"make", "DIR", "DIR/."} << 2 << "is given twice";
    QTest::newRow("a decimal comma") << QStringList{"make", "-s", "1,5M", "DIR"} << 2
                                     << "write the decimal point as a dot (1.5M)";
    QTest::newRow("bits") << QStringList{"make", "-s", "8Mb", "DIR"} << 2 << "a lower-case b means bits";
    QTest::newRow("bundled, an unknown one") << QStringList{"make", "-qx", "DIR"} << 2 << "unknown option '-x'";
    QTest::newRow("a rate that is no size")
        << QStringList{"make", "--max-rate", "fast", "DIR"} << 2 << "invalid rate 'fast'";
    QTest::newRow("a reserve for make") << QStringList{"make", "--leave", "1M", "DIR"} << 2
                                        << "--leave does not apply to zfm make";
    QTest::newRow("no folder") << QStringList{"make", "-n", "2"} << 2 << "no FOLDER given";
    QTest::newRow("bad format") << QStringList{"make", "--format", "xml", "DIR"} << 2 << "invalid format 'xml'";
    QTest::newRow("bad data") << QStringList{"verify", "-d", "ones", "DIR"} << 2 << "invalid data 'ones'";
    QTest::newRow("a host name with a line break")
        << QStringList{"make", "--host", "a\nb", "DIR"} << 2 << "invalid host name 'a\\nb'";
    QTest::newRow("an empty host name") << QStringList{"make", "--host=", "DIR"} << 2 << "invalid host name ''";
    // The window's own refusals, with its messages.
    QTest::newRow("count too large") << QStringList{"make", "-n", "99999999999", "DIR"} << 2 << "is too large";
    QTest::newRow("a count in powers of ten, too large")
        << QStringList{"make", "-n", "1e12", "DIR"} << 2
        << "The file count \"1e12\" is too large: at most 2147483647 files can be numbered.";
    QTest::newRow("split below 1") << QStringList{"fragment", "-p", "0.5", "DIR"} << 2
                                   << "The split count \"0.5\" cannot be used";
    QTest::newRow("negative count") << QStringList{"fragment", "-n", "-2", "DIR"} << 2 << "need a count of 0 or more";
    QTest::newRow("Size Over: a full drive") << QStringList{"make", "-s", "4M", "-n", "3", "DIR"} << 2
                                             << "zfm: Size Over: the files need 12582912 bytes (12.00 MiB), ";
    QTest::newRow("an empty folder") << QStringList{"make", ""} << 2 << "the FOLDER is empty";
    QTest::newRow("an empty folder to fill") << QStringList{"fill", ""} << 2 << "the FOLDER is empty";
    // Past what a byte count holds: refused, never wrapped to a small one.
    QTest::newRow("a reserve of 2^64 bytes") << QStringList{"fill", "--system-drive", "--leave", "16777216T", "DIR"}
                                             << 2 << "invalid size '16777216T': it is too large";
    QTest::newRow("a reserve of 2^64 - 1 bytes")
        << QStringList{"fill", "--system-drive", "--leave", "18446744073709551615", "DIR"} << 2 << "it is too large";
    QTest::newRow("a probe's reserve past 2^63")
        << QStringList{"probe", "--leave", "8388608T", "DIR"} << 2 << "it is too large";
    QTest::newRow("a size past 2^63") << QStringList{"make", "-s", "9000000T", "DIR"} << 2 << "it is too large";
    QTest::newRow("a rate past 2^63") << QStringList{"make", "--max-rate", "9000000T", "DIR"} << 2
                                      << "invalid rate '9000000T'";
    QTest::newRow("a size of 400 digits")
        << QStringList{"make", "-s", QString(400, u'9'), "DIR"} << 2 << "is too large";
    // A FOLDER that is not there, or not a folder, is bad usage, found
    // before anything is written in any folder given.
    QTest::newRow("missing folder") << QStringList{"make", "DIR/nope"} << 2 << "No such file or directory";
    QTest::newRow("one of two missing") << QStringList{"make", "DIR", "DIR/nope"} << 2 << "No such file or directory";
    QTest::newRow("not a folder") << QStringList{"make", "/dev/null"} << 2 << "Not a directory";
    QTest::newRow("nothing to verify") << QStringList{"verify", "DIR"} << 1 << "holds no junk files";
    // The speed test's settings, and a drive too small for its file.
    QTest::newRow("a class no card prints")
        << QStringList{"speed", "--claim", "C10,V45", "DIR"} << 2 << "unknown class mark V45";
    QTest::newRow("a test there is not") << QStringList{"speed", "--tests", "seq-q2", "DIR"} << 2
                                         << "unknown test seq-q2";
    QTest::newRow("a block of no whole 4K")
        << QStringList{"speed", "--bs", "6000", "DIR"} << 2 << "--bs takes a multiple of 4K";
    QTest::newRow("no time") << QStringList{"speed", "--time", "0", "DIR"} << 2 << "--time takes seconds above 0";
    QTest::newRow("a queue of none") << QStringList{"speed", "--qd", "0", "DIR"} << 2 << "--qd takes a whole number";
    QTest::newRow("a test file too small") << QStringList{"speed", "-s", "1M", "DIR"} << 2 << "needs at least 16M";
    QTest::newRow("a test file past the free space")
        << QStringList{"speed", "DIR"} << 2 << "the test file needs 1.00 GiB and a margin of 16 MiB";
}

void TstZfm::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, says);
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const Run r = runZfm(withFolder(args, m.path()));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.startsWith("zfm: ") && r.err.contains(says), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    QCOMPARE(entries(m.path()), QStringList{});   // nothing written
}

void TstZfm::readOnlyFolder_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("make") << QStringList{"make", "DIR"};
    QTest::newRow("fill") << QStringList{"fill", "DIR"};
    QTest::newRow("fragment") << QStringList{"fragment", "-n", "2", "-p", "2", "DIR"};
}

void TstZfm::readOnlyFolder()
{
    QFETCH(QStringList, args);
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QString why;
    if (!runProgram("mount", {"-o", "remount,ro", m.path()}, &why))
        QSKIP(qPrintable(why));
    const Run r = runZfm(withFolder(args, m.path()));
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("Read-only file system"), qPrintable(r.err));
    QVERIFY2(r.err.contains("ZindrelFile"), qPrintable(r.err));   // the window's message names the file
    // Mounted so from the start: no sign of a drive that lost its tables.
    QVERIFY2(!r.err.contains("turns read-only while it is written"), qPrintable(r.err));
    if (args.first() != u"fragment")
        QVERIFY2(r.err.contains(m.path() + " is on a file system mounted read-only"), qPrintable(r.err));
}

void TstZfm::outputs_data()
{
    QTest::addColumn<QStringList>("before");   // run first, on the same folder
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("textLine");   // what each text record line looks like
    const QString numbered = "^000[1-3] : [\\d,]+mSec :[\\d.]+Mbyte/S$";
    const QString verified = "^ZindrelFile000[1-3]\\.junk : [\\d,]+mSec :[\\d.]+Mbyte/S : ok$";
    const QStringList make3{"make", "-s", "100K", "-n", "3", "-d", "random", "DIR"};
    const QStringList stamped3{"make", "-s", "100K", "-n", "3", "-d", "stamped", "DIR"};
    for (const QString format : {"text", "csv", "json"}) {
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s %s", name, qPrintable(format)); };
        row("make") << QStringList{} << make3 << format << 3 << numbered;
        row("fragment") << QStringList{} << QStringList{"fragment", "-s", "100K", "-n", "2", "-p", "4", "DIR"} << format
                        << 2 << "^0\\.10Mbyte X 2 : [\\d.]+Mbyte/sec$";
        row("fill") << QStringList{} << QStringList{"fill", "-d", "stamped", "DIR"} << format << 1
                    << "^1Files complete$";
        // The room a fill plans from: the older junk files it deletes first too.
        row("fill after make") << make3 << QStringList{"fill", "-d", "stamped", "DIR"} << format << 1
                               << "^1Files complete$";
        row("verify") << stamped3 << QStringList{"verify", "DIR"} << format << 3 << verified;
        row("delete") << make3 << QStringList{"delete", "DIR"} << format << 0 << "^3 junk files deleted$";
    }
}

void TstZfm::outputs()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, args);
    QFETCH(QString, format);
    QFETCH(int, files);
    QFETCH(QString, textLine);
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    if (!before.isEmpty())
        QCOMPARE(runZfm(withFolder(before, m.path())).code, 0);
    const Run r = runZfm(withFolder(args, m.path()) << "--format" << format);
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QString());   // no terminal: no progress line
    QStringList lines = r.lines();
    const bool summaryOfFiles = args[0] != "verify" && args[0] != "delete";
    if (format == "text") {
        // What was run, then the window's lines, then LabelTime and LabelFree
        // as it shows them.
        QVERIFY2(lines[0].startsWith("zfm " ZFM_VERSION " " + args[0] + " on ")
                     && lines[0].contains(m.path() + " (tmpfs"),
                 qPrintable(lines[0]));
        const QRegularExpression re(textLine);
        const int records = args[0] == "fill" || args[0] == "fragment" || args[0] == "delete" ? 1 : files;
        // verify: the files read, the run checked, the verdict and the capacity.
        // fill: what it wrote and how fast, last.
        const bool fill = args[0] == "fill";
        QCOMPARE(lines.size(), 1 + records + (summaryOfFiles ? 2 : args[0] == "verify" ? 4 : 0) + (fill ? 1 : 0));
        if (fill)   // then the lines as the other jobs end
            QVERIFY2(
                QRegularExpression("^\\d+ bytes \\([\\d.]+ [KMG]?i?B(ytes)?\\) written : [\\d,]+mSec :[\\d.]+Mbyte/S$")
                    .match(lines.takeLast())
                    .hasMatch(),
                qPrintable(r.out));
        for (int i = 1; i <= records; ++i)
            QVERIFY2(re.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        if (summaryOfFiles) {
            QVERIFY2(QRegularExpression("^[\\d,]+mSec$").match(lines[lines.size() - 2]).hasMatch(), qPrintable(r.out));
            QVERIFY2(QRegularExpression("^ [\\d.]+ Mbyte Free$").match(lines.last()).hasMatch(), qPrintable(r.out));
        }
        if (args[0] == "verify") {
            QVERIFY2(QRegularExpression("^run: make on .+, started [-\\d]+ [:\\d]+ UTC, 3 files$")
                         .match(lines[lines.size() - 3])
                         .hasMatch(),
                     qPrintable(lines[lines.size() - 3]));
            QCOMPARE(lines[lines.size() - 2], QStringLiteral("verdict: ok, all 307200 bytes as written"));
            QCOMPARE(lines.last(), QStringLiteral("the drive holds 300 KiB as written of 300 KiB written"));
        }
        return;
    }
    // CSV and JSON: the same records, each with the fields it promises.
    QList<QMap<QString, QVariant>> recs;
    if (format == "csv") {
        QVERIFY2(lines[0].startsWith("record,job,file,chunk,path,offset,bytes,ms,mib_per_s,files,free_bytes,"),
                 qPrintable(lines[0]));
        for (const auto &row : csvRows(r.out)) {
            QMap<QString, QVariant> v;
            for (auto it = row.begin(); it != row.end(); ++it)
                v[it.key()] = it.value().isEmpty() ? QVariant() : QVariant(it.value());
            recs << v;
        }
    } else {
        for (const QJsonObject &o : records(r))
            recs << o.toVariantMap();
    }
    auto kind = [&](const char *k) {
        QList<QMap<QString, QVariant>> out;
        for (const auto &rec : recs)
            if (rec.value("record").toString() == QLatin1String(k))
                out << rec;
        return out;
    };
    QCOMPARE(recs.size(), 1 + files + 1);
    // What was run, where: first, once.
    const auto run = recs.first();
    QCOMPARE(run.value("record").toString(), QStringLiteral("run"));
    QCOMPARE(run.value("program").toString(), QStringLiteral("zfm"));
    QCOMPARE(run.value("version").toString(), QStringLiteral(ZFM_VERSION));
    QCOMPARE(run.value("job").toString(), args[0]);
    QCOMPARE(run.value("folder").toString(), m.path());
    QCOMPARE(run.value("fs_type").toString(), QStringLiteral("tmpfs"));
    QCOMPARE(run.value("compression").toString(), QStringLiteral("none"));
    QVERIFY(QRegularExpression("^\\d+:\\d+$").match(run.value("device").toString()).hasMatch());
    QVERIFY(QDateTime::fromString(run.value("started").toString(), Qt::ISODateWithMs).isValid());
    QCOMPARE(run.value("chunk_bytes").toLongLong(), 67108864);
    QCOMPARE(run.value("free_bytes").toLongLong(),
             before.isEmpty() || args[0] == "fill" ? 16 << 20 : (16 << 20) - 3 * 102400);
    QCOMPARE(run.value("size").isNull(), args[0] != "make" && args[0] != "fragment");
    if (args[0] == "make")
        QCOMPARE(run.value("size").toLongLong(), 102400);
    QCOMPARE(kind("run").size(), 1);
    QCOMPARE(kind("file").size(), files);
    const auto job = recs.last();
    QCOMPARE(job.value("record").toString(), QStringLiteral("job"));
    QCOMPARE(job.value("job").toString(), args[0]);
    QCOMPARE(job.value("status").toString(), args[0] == "verify" ? QStringLiteral("ok") : QStringLiteral("done"));
    qint64 sum = 0;
    for (const auto &f : kind("file")) {
        QCOMPARE(f.value("folder").toString(), m.path());
        sum += f.value("bytes").toLongLong();
        QCOMPARE(fileSize(f.value("path").toString()), args[0] == "verify" ? 102400 : f.value("bytes").toLongLong());
        if (args[0] == "verify") {
            QCOMPARE(f.value("status").toString(), QStringLiteral("ok"));
            QVERIFY(f.value("first_bad_offset").isNull());
        }
    }
    QCOMPARE(job.value("bytes").toLongLong(), sum);
    if (args[0] == "fill")   // the free space, to the byte
        QCOMPARE(sum, qint64(16 << 20));
    if (args[0] == "fragment")
        QCOMPARE(job.value("skipped_pieces").toLongLong(), 0);
}

void TstZfm::chunkRecords_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("make") << "make";
    QTest::newRow("verify") << "verify";
}

void TstZfm::chunkRecords()
{
    QFETCH(QString, command);
    TmpfsMount m(256 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const QStringList make{"make", "-s", "100M", "-n", "2", "-d", "stamped", "--chunks", "--format", "json", m.path()};
    Run r = runZfm(make);
    if (command == "verify")
        r = runZfm({"verify", "--chunks", "--format", "json", m.path()});
    QCOMPARE(r.code, 0);
    const QList<QJsonObject> all = records(r);
    // Each file: a 64 MiB chunk and its rest, recorded before the file itself.
    const QList<QJsonObject> chunks = ofKind(all, "chunk");
    QCOMPARE(chunks.size(), 4);
    const qint64 offsets[] = {0, 64 << 20, 0, 64 << 20};
    const qint64 bytes[] = {64 << 20, 36 << 20, 64 << 20, 36 << 20};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(chunks[i].value("job").toString(), command);
        QCOMPARE(chunks[i].value("file").toInt(), i / 2 + 1);
        QCOMPARE(chunks[i].value("chunk").toInt(), i % 2 + 1);
        QCOMPARE(chunks[i].value("offset").toInteger(), offsets[i]);
        QCOMPARE(chunks[i].value("bytes").toInteger(), bytes[i]);
        QVERIFY(chunks[i].value("ms").toDouble() >= 0);
    }
    QCOMPARE(all[0].value("record").toString(), QStringLiteral("run"));
    // A file written has its record after its chunks; verify reads every
    // file before it judges them, so its file records follow all the chunks.
    const int firstFile = command == "make" ? 3 : 5;
    QCOMPARE(all[firstFile].value("record").toString(), QStringLiteral("file"));
    QCOMPARE(all[firstFile].value("file").toInt(), 1);
}

void TstZfm::fillToTheEnd()
{
    // The drive becomes full: that is where Fill Disk ends, as a success.
    TmpfsMount m(24 << 20);
    ZFM_REQUIRE_MOUNT(m);
    writeFile(m.path() + "/other", QByteArray(3 << 20, 'x'));
    Run r = runZfm({"fill", "-d", "stamped", m.path()});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().at(1), QStringLiteral("1Files complete"));
    QCOMPARE(r.lines().at(r.lines().size() - 2), QStringLiteral(" 0 Mbyte Free"));
    QVERIFY2(r.lines().last().startsWith("22020096 bytes (21.0 MiB) written : "), qPrintable(r.out));
    QCOMPARE(fileSize(m.path() + "/ZindrelFile0001.junk"), 21 << 20);
    r = runZfm({"verify", m.path()});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains("ZindrelFile0001.junk") && r.out.contains(": ok"), qPrintable(r.out));
}

void TstZfm::verifyFindings_data()
{
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("verify");   // options besides the folder
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("code");
    const QStringList zero{"make", "-s", "64K", "-n", "2", "-d", "zero"};
    const QStringList random{"make", "-s", "64K", "-n", "2", "-d", "random"};
    const QStringList stamped{"make", "-s", "64K", "-n", "2"};   // stamped unless told
    const QStringList fragRandom{"fragment", "-s", "100000", "-n", "2", "-p", "3", "-d", "random"};
    const QStringList asZero{"-d", "zero"}, asRandom{"-d", "random"};
    QTest::newRow("zero, as written") << zero << "" << asZero << "ok" << 0;
    QTest::newRow("random, as written") << random << "" << asRandom << "ok" << 0;
    QTest::newRow("stamped, as written") << stamped << "" << QStringList{} << "ok" << 0;
    QTest::newRow("fragmented random, pieces given")
        << fragRandom << "" << QStringList{"-p", "3", "-d", "random"} << "ok" << 0;
    QTest::newRow("zero, one byte flipped") << zero << "flip 30000" << asZero << "corrupt" << 3;
    QTest::newRow("random, one byte flipped") << random << "flip 30000" << asRandom << "corrupt" << 3;
    QTest::newRow("fragmented random, one byte flipped")
        << fragRandom << "flip 70000" << QStringList{"-p", "3", "-d", "random"} << "corrupt" << 3;
    QTest::newRow("stamped, a body byte flipped") << stamped << "flip 30000" << QStringList{} << "changed" << 3;
    QTest::newRow("stamped, a header flipped") << stamped << "flip 30720" << QStringList{} << "corrupt" << 3;
    QTest::newRow("stamped, another file's sectors") << stamped << "copy" << QStringList{} << "swapped" << 3;
    QTest::newRow("stamped, truncated") << stamped << "truncate" << QStringList{} << "short" << 3;
    QTest::newRow("zero, truncated, size given") << zero << "truncate"
                                                 << (QStringList(asZero) << "-s"
                                                                         << "64K")
                                                 << "short" << 3;
}

void TstZfm::verifyFindings()
{
    QFETCH(QStringList, make);
    QFETCH(QString, damage);
    QFETCH(QStringList, verify);
    QFETCH(QString, status);
    QFETCH(int, code);
    QTemporaryDir dir;
    QCOMPARE(runZfm(QStringList(make) << dir.path()).code, 0);
    const QString name = make[0] == "make" ? "/ZindrelFile0001.junk" : "/ZindrelFileflg001.junk";
    const QString first = dir.path() + name;
    const QByteArray was = readAll(first);
    if (damage.startsWith("flip ")) {
        const int at = damage.mid(5).toInt();
        patch(first, at, QByteArray(1, char(was[at] ^ 0x01)));
    } else if (damage == "copy") {
        // Sectors 8 to 11 of the second file in the same place of the first,
        // as a drive that wraps its capacity hands them back.
        patch(first, 8 * 512, readAll(dir.path() + "/ZindrelFile0002.junk").mid(8 * 512, 4 * 512));
    } else if (damage == "truncate") {
        QVERIFY(QFile::resize(first, 40000));
    }
    const Run r = runZfm(QStringList{"verify", "--format", "json"} << verify << dir.path());
    QCOMPARE(r.code, code);
    const QList<QJsonObject> files = ofKind(records(r), "file");
    QCOMPARE(files.size(), 2);
    QCOMPARE(files[0].value("status").toString(), status);
    QCOMPARE(files[1].value("status").toString(), QStringLiteral("ok"));
    const qint64 bad = files[0].value("bad_bytes").toInteger();
    QCOMPARE(bad > 0, code != 0);
    QCOMPARE(files[0].value("ok_bytes").toInteger() + bad, qint64(was.size()));
    if (damage == "copy")
        QCOMPARE(bad, 4 * 512);
    QCOMPARE(r.err.contains("1 of 2 files are not as written"), code == 3);
}

void TstZfm::verifyCannotBeFooled_data()
{
    // Three stamped files of 64 KiB, then one fault planted; the statuses of
    // every file verify reports, in name order.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("verify");   // options besides the folder
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("code");
    const QStringList none;
    QTest::newRow("file 2 reads back as zeros") << "zeros" << none << QStringList{"ok", "zeroed", "ok"} << 3;
    QTest::newRow("file 2 reads back as 0xFF") << "ones" << none << QStringList{"ok", "corrupt", "ok"} << 3;
    QTest::newRow("file 2 truncated") << "truncate" << none << QStringList{"ok", "short", "ok"} << 3;
    QTest::newRow("file 2 empty") << "empty" << none << QStringList{"ok", "short", "ok"} << 3;
    QTest::newRow("file 2 empty, size given")
        << "empty" << QStringList{"-s", "64K"} << QStringList{"ok", "short", "ok"} << 3;
    QTest::newRow("file 2 holds file 3") << "swap" << none << QStringList{"ok", "swapped", "ok"} << 3;
    // A later run of two files leaves file 3 of the first: not of the run
    // checked, and no loss.
    QTest::newRow("file 3 left by an earlier run of more files")
        << "stale" << none << QStringList{"ok", "ok", "other-run"} << 0;
    QTest::newRow("file 2 missing") << "missing" << none << QStringList{"ok", "missing", "ok"} << 3;
    QTest::newRow("file 3 missing, the last") << "last missing" << none << QStringList{"ok", "ok", "missing"} << 3;
    QTest::newRow("file 2 under a name that is not UTF-8")
        << "bad name" << none << QStringList{"ok", "missing", "ok", "other-run"} << 3;
    // Files written as zeros hold no stamps: nothing to check, no loss.
    QTest::newRow("zeros written, read as stamped")
        << "zero data" << none << QStringList{"unstamped", "unstamped", "unstamped"} << 1;
}

void TstZfm::verifyCannotBeFooled()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, verify);
    QFETCH(QStringList, statuses);
    QFETCH(int, code);
    QTemporaryDir dir;
    const QString data = fault == "zero data" ? "zero" : "stamped";
    QCOMPARE(runZfm({"make", "-s", "64K", "-n", "3", "-d", data, dir.path()}).code, 0);
    const QString two = dir.path() + "/ZindrelFile0002.junk", three = dir.path() + "/ZindrelFile0003.junk";
    if (fault == "zeros")
        writeFile(two, QByteArray(64 << 10, '\0'));
    else if (fault == "ones")
        writeFile(two, QByteArray(64 << 10, '\xff'));
    else if (fault == "truncate")
        QVERIFY(QFile::resize(two, 40000));
    else if (fault == "empty")
        QVERIFY(QFile::resize(two, 0));
    else if (fault == "swap")
        writeFile(two, readAll(three));
    else if (fault == "stale")   // a later run of two files leaves file 3 of the first
        QCOMPARE(runZfm({"make", "-s", "64K", "-n", "2", "-d", "stamped", dir.path()}).code, 0);
    else if (fault == "missing")
        QVERIFY(QFile::remove(two));
    else if (fault == "last missing")
        QVERIFY(QFile::remove(three));
    else if (fault == "bad name")
        QCOMPARE(::rename(two.toUtf8().constData(), (dir.path().toUtf8() + "/ZindrelFile\xff\xfe.junk").constData()),
                 0);

    const Run r = runZfm(QStringList{"verify", "--format", "json"} << verify << dir.path());
    QCOMPARE(r.code, code);
    const QList<QJsonObject> all = records(r);
    QStringList got;
    for (const QJsonObject &f : ofKind(all, "file"))
        got << f.value("status").toString();
    QCOMPARE(got, statuses);
    const QJsonObject job = all.last();
    const int leftOut = int(statuses.count("other-run") + statuses.count("unstamped"));
    QCOMPARE(job.value("status").toString(),
             code == 3       ? QStringLiteral("mismatch")
                 : code == 1 ? QStringLiteral("unchecked")
                             : QStringLiteral("ok"));
    QCOMPARE(job.value("bad_bytes").toInteger() > 0, code == 3);
    QCOMPARE(job.value("bad_files").toInt(), int(statuses.size() - statuses.count("ok")) - leftOut);
    QCOMPARE(job.value("not_of_run").toInt(), leftOut);
    ::unlink((dir.path().toUtf8() + "/ZindrelFile\xff\xfe.junk").constData());   // a name QDir cannot remove
}

void TstZfm::folderAfterDashes()
{
    // After "--" a folder may look like an option.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("-h"));
    const Run r = runZfm({"make", "--", "-h"}, dir.path());
    QCOMPARE(r.code, 0);
    QCOMPARE(entries(dir.path() + "/-h"), QStringList{"ZindrelFile0001.junk"});
}

void TstZfm::helpPerCommand_data()
{
    // Each command's help lists its own options, from the one table.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("shows");
    QTest::addColumn<QStringList>("hides");
    QTest::newRow("all") << QStringList{"--help"} << QStringList{"--size", "--count", "--pieces", "Commands:"}
                         << QStringList{};
    QTest::newRow("make") << QStringList{"make", "--help"} << QStringList{"zfm make", "--size", "--count", "--data"}
                          << QStringList{"--pieces", "Commands:"};
    QTest::newRow("fill") << QStringList{"fill", "-h"} << QStringList{"zfm fill", "--data"}
                          << QStringList{"--size", "--count", "--pieces"};
    QTest::newRow("delete") << QStringList{"delete", "-h"} << QStringList{"--quiet"}
                            << QStringList{"--size", "--data", "--chunks"};
    QTest::newRow("speed") << QStringList{"speed", "-h"}
                           << QStringList{"zfm speed", "--size", "--time", "--tests", "--claim", "--engine"}
                           << QStringList{"--count", "--data", "--pieces"};
}

void TstZfm::helpPerCommand()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, shows);
    QFETCH(QStringList, hides);
    const Run r = runZfm(args);
    QCOMPARE(r.code, 0);
    for (const QString &s : shows)
        QVERIFY2(r.out.contains(s), qPrintable(s));
    for (const QString &s : hides)
        QVERIFY2(!r.out.contains(s), qPrintable(s));
    // Every option's help begins in the same column, the longest name's too.
    static const QRegularExpression names("^ +-\\S*(, --\\S+)?( [A-Z]+)? {2,}(?=\\S)");
    QSet<qsizetype> columns;
    for (const QString &line : r.lines())
        if (const QRegularExpressionMatch m = names.match(line); m.hasMatch())
            columns << m.capturedLength();
    QCOMPARE(columns.size(), 1);
}

void TstZfm::recordsThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("line");   // $D is the folder
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");   // empty: nothing said at all
    QTest::newRow("stdout on /dev/full") << "\"$ZFM\" make -n 3 \"$D\" >/dev/full" << 1
                                         << "cannot write the records: No space left on device";
    QTest::newRow("stdout closed") << "\"$ZFM\" verify \"$D\" >&-" << 1
                                   << "cannot write the records: Bad file descriptor";
    // The reader goes away after the first byte (SIGPIPE ignored as a
    // service manager may leave it): the normal end of a pipe, so the jobs
    // stop quietly with a pipe writer's status. Held to 20 MiB/s the whole
    // job would take 10 s, so a job that went on to the end is told from
    // one that stopped at the record that could not be written, however
    // slowly the reader goes away.
    QTest::newRow("a reader of CSV that went away")
        << "trap '' PIPE; \"$ZFM\" make -s 1M -n 200 --max-rate 20M --format csv \"$D\" | head -2 >/dev/null; "
           "exit ${PIPESTATUS[0]}"
        << 128 + SIGPIPE << "";
    QTest::newRow("a reader that went away")
        << "trap '' PIPE; \"$ZFM\" make -s 1M -n 200 --max-rate 20M \"$D\" | head -c 1 >/dev/null; "
           "exit ${PIPESTATUS[0]}"
        << 128 + SIGPIPE << "";
}

void TstZfm::recordsThatCannotBeWritten()
{
    QFETCH(QString, line);
    QFETCH(int, code);
    QFETCH(QString, reason);
    TmpfsMount m(256 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QCOMPARE(runZfm({"make", "-d", "stamped", m.path()}).code, 0);   // something to verify
    const Run r = runShell("D=" + m.path() + "; " + line);
    QCOMPARE(r.code, code);
    if (reason.isEmpty())
        QVERIFY2(!r.err.contains("zfm:"), qPrintable(r.err));
    else
        QVERIFY2(r.err.contains("zfm: " + reason), qPrintable(r.err));
    QVERIFY2(entries(m.path()).size() < 200, "the job stopped as Stop stops it");
}

void TstZfm::fileSizeLimit()
{
    // A file-size limit of 512 KiB: the writer's own message, not a death by SIGXFSZ.
    QTemporaryDir dir;
    const Run r = runShell("ulimit -f 512; \"$ZFM\" make -s 1M " + dir.path());
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("ZindrelFile0001.junk: File too large"), qPrintable(r.err));
}

void TstZfm::skippedPiecesAreNotDone()
{
    // Three files of 4 MiB in 4 pieces on 8 MiB: the pieces that do not fit
    // are skipped, the rate is that of what was written, and the job is not done.
    TmpfsMount m(8 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const Run r = runZfm({"fragment", "-s", "4M", "-n", "3", "-p", "4", "--format", "json", m.path()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("pieces did not fit on the drive"), qPrintable(r.err));
    const QList<QJsonObject> all = records(r);
    const QJsonObject job = all.last();
    QCOMPARE(job.value("status").toString(), QStringLiteral("incomplete"));
    QVERIFY(job.value("skipped_pieces").toInt() > 0);
    qint64 onDisk = 0;
    for (const QString &name : entries(m.path()))
        onDisk += fileSize(m.path() + '/' + name);
    QCOMPARE(job.value("bytes").toInteger(), onDisk);
    QVERIFY(onDisk < 12 << 20);
}

void TstZfm::fillWithoutInodes()
{
    // Bytes free but no inode left: a failure of its own, not a full drive.
    TmpfsMount m(8 << 20, "nr_inodes=3");
    ZFM_REQUIRE_MOUNT(m);
    for (int i = 0; i < 4; ++i)
        writeFile(m.path() + "/other" + QString::number(i), "x");   // takes what inodes there are
    const Run r = runZfm({"fill", "--format", "json", m.path()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("no room for another file: the file system has no free inodes"), qPrintable(r.err));
    QCOMPARE(ofKind(records(r), "file").size(), 0);
    QCOMPARE(records(r).last().value("status").toString(), QStringLiteral("failed"));
}

void TstZfm::interrupt_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("interrupts");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("again");   // what stderr says a second one does
    QTest::newRow("Ctrl-C: the job stops as Stop stops it") << int(SIGINT) << 1 << 130 << "Ctrl-C again";
    QTest::newRow("a second Ctrl-C: at once") << int(SIGINT) << 2 << 130 << "";
    QTest::newRow("SIGTERM: as Ctrl-C") << int(SIGTERM) << 1 << 143 << "SIGTERM again";
    QTest::newRow("SIGHUP: as Ctrl-C") << int(SIGHUP) << 1 << 129 << "SIGHUP again";
}

void TstZfm::interrupt()
{
    QFETCH(int, signal);
    QFETCH(int, interrupts);
    QFETCH(int, code);
    QFETCH(QString, again);
    TmpfsMount m(1600ull << 20);
    ZFM_REQUIRE_MOUNT(m);
    QProcess p;
    // Held to 512 MiB/s, each file takes half a second: the signal lands
    // within file 2 however busy the machine is.
    p.start(QStringLiteral(ZFM_PROGRAM), {"make", "-s", "256M", "-n", "6", "--max-rate", "512M", m.path()});
    QVERIFY(p.waitForStarted());
    // As soon as the first file is done (after the line of what runs) and
    // the second has begun, Ctrl-C: it comes within file 2, however the
    // machine schedules the job.
    QByteArray out;
    while (out.count('\n') < 2 && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    for (int i = 0; i < 6000 && fileSize(m.path() + "/ZindrelFile0002.junk") <= 0 && p.state() == QProcess::Running;
         ++i)
        QTest::qWait(5);
    QVERIFY(p.state() == QProcess::Running && p.processId() > 0);   // never the whole group
    for (int i = 0; i < interrupts; ++i)
        ::kill(pid_t(p.processId()), signal);
    QVERIFY(p.waitForFinished(60000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), code);
    if (!again.isEmpty()) {
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains("stopping\u2026 (" + again + " ends at once)"), qPrintable(err));
    }
    const QStringList files = entries(m.path());
    QVERIFY(files.size() < 6);
    QCOMPARE(fileSize(m.path() + "/ZindrelFile0001.junk"), 256 << 20);
    if (interrupts == 1) {
        // The file during which Ctrl-C came stays with what it holds, and
        // gets its line, as in the window; then the summary.
        const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1 + files.size() + 3);
        QVERIFY(lines[lines.size() - 2].endsWith("Mbyte Free"));
        QVERIFY2(QRegularExpression("^stopped after \\d files?, \\d+ bytes$").match(lines.last()).hasMatch(),
                 qPrintable(lines.last()));
        QVERIFY(fileSize(m.path() + "/" + files.last()) < (256 << 20));
    }
}

void TstZfm::progressOnTerminal()
{
    // Under a terminal the status line goes to stderr; stdout stays records.
    TmpfsMount m(300 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QVERIFY(QDir().mkdir(m.path() + "/x"));
    QProcess p;
    // Held to 256 MiB/s the job lasts a second, long enough for the line to
    // be drawn during each file.
    p.start("script",
            {"-qfec",
             QStringLiteral("%1 make -s 128M -n 2 --max-rate 256M %2 >%2.out").arg(ZFM_PROGRAM, m.path() + "/x"),
             "/dev/null"});
    if (!p.waitForStarted())
        QSKIP("no script(1) to give zfm a terminal");
    QVERIFY(p.waitForFinished(60000));
    const QString terminal = QString::fromUtf8(p.readAllStandardOutput());
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(terminal.contains("file 1/2") && terminal.contains("MiB/s") && terminal.contains("%"),
             qPrintable(terminal));
    QVERIFY(terminal.contains("\r\033[K"));
    const QByteArray records = readAll(m.path() + "/x.out");
    QVERIFY2(records.startsWith("zfm ") && records.contains("\n0001 : ") && !records.contains('\r'),
             records.constData());
}

void TstZfm::sizes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("bytes");   // -1: refused
    QTest::addColumn<QString>("says");
    QTest::newRow("bytes") << "1500" << 1500.0 << "";
    QTest::newRow("a fraction of a byte, as the window takes it") << "1500.5" << 1500.5 << "";
    QTest::newRow("K") << "4K" << 4096.0 << "";
    QTest::newRow("k") << "4k" << 4096.0 << "";
    QTest::newRow("KiB") << "4KiB" << 4096.0 << "";
    QTest::newRow("kB: powers of ten") << "4kB" << 4000.0 << "";
    QTest::newRow("M, a fraction") << "1.5M" << 1572864.0 << "";
    QTest::newRow("MiB") << "64MiB" << 67108864.0 << "";
    QTest::newRow("MB") << "64MB" << 64e6 << "";
    QTest::newRow("mB") << "64mB" << 64e6 << "";
    QTest::newRow("G") << "2G" << 2147483648.0 << "";
    QTest::newRow("GB") << "2GB" << 2e9 << "";
    QTest::newRow("TiB") << "1TiB" << 1099511627776.0 << "";
    QTest::newRow("TB") << "1TB" << 1e12 << "";
    QTest::newRow("a decimal comma") << "1,5M" << -1.0 << "write the decimal point as a dot (1.5M)";
    QTest::newRow("bits") << "8Mb" << -1.0 << "a lower-case b means bits";
    QTest::newRow("bits, binary") << "8Mib" << -1.0 << "a lower-case b means bits";
    QTest::newRow("an unknown unit") << "8X" << -1.0 << "give bytes, or a number with K, M, G or T";
    QTest::newRow("negative") << "-8" << -1.0 << "give bytes";
    QTest::newRow("empty") << "" << -1.0 << "give bytes";
    QTest::newRow("just below 8 EiB") << "8388607T" << 9223370937343148032.0 << "";
    QTest::newRow("8 EiB") << "8388608T" << -1.0 << "it is too large";
    QTest::newRow("2^64 in bytes") << "18446744073709551616" << -1.0 << "it is too large";
}

void TstZfm::sizes()
{
    QFETCH(QString, text);
    QFETCH(double, bytes);
    QFETCH(QString, says);
    try {
        const double got = cli::parseSize(text);
        QVERIFY2(bytes >= 0, "taken, though it should be refused");
        QCOMPARE(got, bytes);
    } catch (const cli::UsageError &e) {
        QVERIFY2(bytes < 0, qPrintable(e.message));
        QVERIFY2(e.message.contains(says), qPrintable(e.message));
    }
}

void TstZfm::optionWords_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("folders");
    QTest::newRow("apart") << QStringList{"make", "-q", "-s", "1M", "/a"} << true << 1048576.0 << 1;
    QTest::newRow("bundled, the value next") << QStringList{"make", "-qs", "1M", "/a"} << true << 1048576.0 << 1;
    QTest::newRow("bundled, the value within") << QStringList{"make", "-qs1M", "/a"} << true << 1048576.0 << 1;
    QTest::newRow("the value within") << QStringList{"make", "-s1M", "/a"} << false << 1048576.0 << 1;
    QTest::newRow("long, with =") << QStringList{"make", "--size=1M", "/a"} << false << 1048576.0 << 1;
    QTest::newRow("three folders") << QStringList{"make", "/a", "/b", "/c", "-s", "2K"} << false << 2048.0 << 3;
    QTest::newRow("a folder named like an option") << QStringList{"make", "--", "-q"} << false << 1024.0 << 1;
}

void TstZfm::optionWords()
{
    QFETCH(QStringList, args);
    QFETCH(bool, quiet);
    QFETCH(double, size);
    QFETCH(int, folders);
    const cli::Options o = cli::parseOptions(args);
    QCOMPARE(o.quiet, quiet);
    QCOMPARE(o.sizes.size, size);
    QCOMPARE(int(o.folders.size()), folders);
    QCOMPARE(o.folder, o.folders.first());
}

void TstZfm::stopWithinTheWrite()
{
    // At 4 MiB/s a 64 MiB chunk takes 16 s: Ctrl-C ends the job within the
    // write in flight, says so at once, and the last record says where it stopped.
    TmpfsMount m(300 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QProcess p;
    p.start(QStringLiteral(ZFM_PROGRAM),
            {"make", "-s", "128M", "-n", "2", "--max-rate", "4M", "--format", "json", m.path()});
    QVERIFY(p.waitForStarted());
    QTest::qWait(1500);
    QVERIFY2(p.state() == QProcess::Running && p.processId() > 0, p.readAllStandardError().constData());
    QElapsedTimer t;
    t.start();
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(60000));
    const qint64 took = t.elapsed();
    const Run r{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    QCOMPARE(r.code, 130);
    QVERIFY2(took < 3000, qPrintable(QStringLiteral("%1 ms from Ctrl-C to the end").arg(took)));
    QVERIFY2(r.err.contains("stopping"), qPrintable(r.err));
    const QList<QJsonObject> all = records(r);
    const QJsonObject job = all.last();
    QCOMPARE(job.value("record").toString(), QStringLiteral("job"));
    QCOMPARE(job.value("status").toString(), QStringLiteral("stopped"));
    QCOMPARE(job.value("files").toInt(), 1);
    // What it wrote at the rate it was held to: a few MiB, not a chunk.
    const qint64 bytes = job.value("bytes").toInteger();
    QVERIFY2(bytes > 0 && bytes < (32 << 20), qPrintable(QString::number(bytes)));
    QCOMPARE(fileSize(m.path() + "/ZindrelFile0001.junk"), bytes);
}

void TstZfm::fillThenVerify()
{
    // --verify reads back what the job wrote, in the same run: one status.
    TmpfsMount m(24 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const Run r = runZfm({"fill", "-d", "stamped", "--verify", m.path()});
    QCOMPARE(r.code, 0);
    const QStringList lines = r.lines();
    QVERIFY2(lines.contains("verdict: ok, all 25165824 bytes as written"), qPrintable(r.out));
    QCOMPARE(lines.last(), QStringLiteral("the drive holds 24.0 MiB as written of 24.0 MiB written"));
    QCOMPARE(lines.filter(QRegularExpression("^zfm .* (fill|verify) on ")).size(), 1);   // one run
}

void TstZfm::plantedWrap_data()
{
    // A tmpfs is read from memory, a core to each stretch of a chunk; an
    // ext4 image is read from its drive with direct I/O, a chunk at a time.
    QTest::addColumn<bool>("drive");
    QTest::newRow("tmpfs") << false;
    QTest::newRow("ext4 on a loop device") << true;
}

void TstZfm::plantedWrap()
{
    // A fake-capacity drive wraps: the second half of a file holds the
    // sectors of its first half. verify finds where, and how much is left.
    QFETCH(bool, drive);
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<Ext4Image> ext4;
    QString dir;
    if (drive) {
        ext4 = std::make_unique<Ext4Image>(64 << 20);
        ZFM_REQUIRE_MOUNT(*ext4);
        dir = ext4->path();
    } else {
        tmpfs = std::make_unique<TmpfsMount>(24 << 20);
        ZFM_REQUIRE_MOUNT(*tmpfs);
        dir = tmpfs->path();
    }
    QCOMPARE(runZfm({"make", "-s", "8M", "-n", "2", "-d", "stamped", dir}).code, 0);
    const QString second = dir + "/ZindrelFile0002.junk";
    const QByteArray firstHalf = readAll(second).left(4 << 20);
    patch(second, 4 << 20, firstHalf);
    const Run r = runZfm({"verify", "--format", "json", dir});
    QCOMPARE(r.code, 3);
    const QJsonObject job = records(r).last();
    QCOMPARE(job.value("status").toString(), QStringLiteral("mismatch"));
    QCOMPARE(job.value("ok_bytes").toInteger(), qint64(12 << 20));
    QCOMPARE(job.value("bad_bytes").toInteger(), qint64(4 << 20));
    QCOMPARE(job.value("first_bad_path").toString(), second);
    QCOMPARE(job.value("first_bad_offset").toInteger(), qint64(4 << 20));
    QCOMPARE(ofKind(records(r), "file").at(1).value("status").toString(), QStringLiteral("overwritten"));
    const Run text = runZfm({"verify", dir});
    QCOMPARE(text.code, 3);
    QCOMPARE(text.lines().last(),
             QStringLiteral("the drive holds only 12.0 MiB as written of 16.0 MiB written; the "
                            "first byte not as written is byte 4194304 of %1")
                 .arg(second));
    // Cut short: what is not there is not as written, from where it ends.
    QVERIFY(QFile::resize(dir + "/ZindrelFile0001.junk", (3 << 20) + 100));
    const QJsonObject cut = records(runZfm({"verify", "--format", "json", dir})).last();
    QCOMPARE(cut.value("first_bad_path").toString(), dir + "/ZindrelFile0001.junk");
    QCOMPARE(cut.value("first_bad_offset").toInteger(), qint64(3 << 20) + 100);
}

void TstZfm::severalFolders()
{
    // One job in each folder, at once: records tagged with their folder, the
    // exit status the worst of them.
    TmpfsMount a(16 << 20), b(4 << 20);
    ZFM_REQUIRE_MOUNT(a);
    ZFM_REQUIRE_MOUNT(b);
    Run r = runZfm({"make", "-s", "3M", "-n", "2", "--format", "json", a.path(), b.path()});
    QCOMPARE(r.code, 2);   // Size Over in b
    QVERIFY2(r.err.contains(b.path() + ": Size Over"), qPrintable(r.err));
    const QList<QJsonObject> all = records(r);
    QCOMPARE(ofKind(all, "run").size(), 1);   // b refused: nothing of it in the records
    for (const QJsonObject &o : all)
        QCOMPARE(o.value("folder").toString(), a.path());
    QCOMPARE(ofKind(all, "file").size(), 2);
    QCOMPARE(entries(b.path()), QStringList{});

    r = runZfm({"make", "-s", "1M", "-n", "2", "-d", "stamped", "--verify", "--format", "csv", a.path(), b.path()});
    QCOMPARE(r.code, 0);
    const auto rows = csvRows(r.out);
    for (const QString &folder : {a.path(), b.path()}) {
        int runs = 0, files = 0, jobs = 0;
        for (const auto &row : rows) {
            if (row.value("folder") != folder)
                continue;
            runs += row.value("record") == "run";
            files += row.value("record") == "file";
            jobs += row.value("record") == "job";
        }
        QCOMPARE(runs, 1);
        QCOMPARE(files, 4);   // two made, two verified
        QCOMPARE(jobs, 2);
    }
    QCOMPARE(r.lines().first(), csvHeader());   // once for all

    r = runZfm({"delete", a.path(), b.path()});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains(a.path() + ": 2 junk files deleted") && r.out.contains(b.path() + ": 2 junk files deleted"),
             qPrintable(r.out));
}

void TstZfm::againReplacesItsOwn()
{
    // The same job again: the files it replaces are its own, and their room
    // counts as free (the window keeps its check against the free space alone).
    TmpfsMount m(12 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const QStringList job{"make", "-s", "4M", "-n", "2", m.path()};
    QCOMPARE(runZfm(job).code, 0);
    const Run r = runZfm(job);
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QString());
    QCOMPARE(fileSize(m.path() + "/ZindrelFile0002.junk"), qint64(4 << 20));
}

void TstZfm::leaveFree_data()
{
    // A fill that leaves some free, of a 16 MiB drive that holds 4 MiB of
    // older junk files, which the fill deletes first.
    QTest::addColumn<QString>("leave");
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("written");
    QTest::newRow("5 MiB") << "5M" << 0 << qint64(11 << 20);
    QTest::newRow("all of it, the old files' room too") << "16M" << 2 << qint64(0);
    QTest::newRow("more than the drive") << "2G" << 2 << qint64(0);
}

void TstZfm::leaveFree()
{
    QFETCH(QString, leave);
    QFETCH(int, code);
    QFETCH(qint64, written);
    TmpfsMount m(16 << 20);
    ZFM_REQUIRE_MOUNT(m);
    QCOMPARE(runZfm({"make", "-s", "4M", m.path()}).code, 0);
    const Run r = runZfm({"fill", "--leave", leave, "--format", "json", m.path()});
    QCOMPARE(r.code, code);
    if (code == 2) {
        // Refused before anything is deleted or written, naming both.
        QVERIFY2(r.err.contains(QStringLiteral("Nothing to fill: \"%1\" to leave free (").arg(leave))
                     && r.err.contains(" bytes there are free"),
                 qPrintable(r.err));
        QCOMPARE(r.out, QString());
        QCOMPARE(entries(m.path()), QStringList{"ZindrelFile0001.junk"});
        return;
    }
    const QJsonObject job = records(r).last();
    QCOMPARE(job.value("bytes").toInteger(), written);
    QCOMPARE(job.value("free_bytes").toInteger(), qint64(5 << 20));
    QCOMPARE(records(r).first().value("leave").toInteger(), qint64(5 << 20));
}

void TstZfm::rateHeld_data()
{
    // --max-rate holds every write, counted from the job's start: one small
    // file, and many. A lower bound on the time only.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("atLeastMs");
    QTest::newRow("one file of 16 KiB at 8 KiB/s") << QStringList{"make", "-s", "16K", "--max-rate", "8K"} << 1900;
    QTest::newRow("eight files of 4 KiB at 16 KiB/s")
        << QStringList{"make", "-s", "4K", "-n", "8", "--max-rate", "16K"} << 1900;
    QTest::newRow("fragments of 4 KiB pieces at 16 KiB/s")
        << QStringList{"fragment", "-s", "16K", "-n", "2", "-p", "4", "--max-rate", "16K"} << 1900;
}

void TstZfm::rateHeld()
{
    QFETCH(QStringList, args);
    QFETCH(int, atLeastMs);
    QTemporaryDir dir;
    QElapsedTimer t;
    t.start();
    QCOMPARE(runZfm(args << dir.path()).code, 0);
    QVERIFY2(t.elapsed() >= atLeastMs, qPrintable(QStringLiteral("%1 ms").arg(t.elapsed())));
}

void TstZfm::noBurstUnderALowRate()
{
    // At 100 KiB/s no write runs ahead of the rate: a second into a file of
    // 1 MiB, it holds about a second's worth, not the whole MiB at once.
    QTemporaryDir dir;
    QProcess p;
    p.start(QStringLiteral(ZFM_PROGRAM), {"make", "-q", "-s", "1M", "--max-rate", "100K", dir.path()});
    QVERIFY(p.waitForStarted());
    const QString file = dir.filePath("ZindrelFile0001.junk");
    for (int i = 0; i < 2000 && fileSize(file) <= 0; ++i)
        QTest::qWait(5);
    QTest::qWait(1000);
    const qint64 held = fileSize(file);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(30000));
    QVERIFY2(held > 0 && held <= 400 << 10, qPrintable(QString::number(held)));
}

void TstZfm::oneFolderTwice_data()
{
    // One folder under two names is one folder: refused. Two folders whose
    // names print alike get tags that tell them apart.
    QTest::addColumn<QString>("second");   // how the second name is made
    QTest::addColumn<int>("code");
    QTest::newRow("a link to it") << "link" << 2;
    QTest::newRow("a bind mount of it") << "bind" << 2;
    QTest::newRow("its name composed otherwise: another folder") << "nfd" << 0;
}

void TstZfm::oneFolderTwice()
{
    QFETCH(QString, second);
    QFETCH(int, code);
    QTemporaryDir dir;
    const QString nfc = QString::fromUtf8("caf\xc3\xa9"), nfd = QString::fromUtf8("cafe\xcc\x81");
    const QString a = dir.path() + "/" + nfc, b = dir.path() + "/" + (second == "nfd" ? nfd : QStringLiteral("b"));
    QVERIFY(QDir().mkpath(a));
    if (second == "link") {
        QVERIFY(QFile::link(a, b));
    } else if (second == "bind") {
        QVERIFY(QDir().mkpath(b));
        if (::mount(a.toUtf8().constData(), b.toUtf8().constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP("a bind mount needs root or a mount namespace");
    } else {
        QVERIFY(QDir().mkpath(b));
    }
    const Run r = runZfm({"make", "-q", a, b});
    if (second == "bind")
        ::umount2(b.toUtf8().constData(), MNT_DETACH);
    QCOMPARE(r.code, code);
    if (code == 2) {
        QVERIFY2(r.err.contains(b + " is given twice"), qPrintable(r.err));
        QVERIFY(entries(a).isEmpty());
        return;
    }
    // Both tagged, each its own.
    QVERIFY2(r.out.contains(a + " [1]: 0001 : ") && r.out.contains(b + " [2]: 0001 : "), qPrintable(r.out));
}

void TstZfm::neverTheSystemDrive()
{
    // A fill of the drive that holds the home folder is refused, unless
    // asked for; make is bounded by its settings and goes anywhere.
    TmpfsMount home(8 << 20);
    ZFM_REQUIRE_MOUNT(home);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    p.setProcessEnvironment(env);
    auto zfm = [&](const QStringList &args) {
        p.start(QStringLiteral(ZFM_PROGRAM), args);
        return finished(p);
    };
    Run r = zfm({"fill", home.path()});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("refusing to fill the system drive (zfmtest holds " + home.path()
                            + "): give --system-drive to fill it anyway"),
             qPrintable(r.err));
    QVERIFY(entries(home.path()).isEmpty());
    QCOMPARE(zfm({"make", "-s", "1M", home.path()}).code, 0);
    r = zfm({"fill", "--system-drive", home.path()});
    QCOMPARE(r.code, 0);
    QCOMPARE(fileSize(home.path() + "/ZindrelFile0001.junk"), qint64(8 << 20));
    // A probe reserves all the free space for a moment: refused alike.
    r = zfm({"probe", home.path()});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("refusing to probe the system drive (zfmtest holds " + home.path()
                            + "): give --system-drive to probe it anyway"),
             qPrintable(r.err));
}

void TstZfm::probe()
{
    // An honest drive: its records (the run, every block, the verdict), its
    // files gone; a drive with other files, or a folder below the top of its
    // drive, only with --yes; --keep-files; too little room.
    TmpfsMount m(64 << 20);
    ZFM_REQUIRE_MOUNT(m);
    Run r = runZfm({"probe", "--format", "json", m.path()});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QVERIFY2(r.err.contains("a counterfeit drive may lose files already on it"), qPrintable(r.err));
    const QList<QJsonObject> all = records(r);
    QCOMPARE(ofKind(all, "run").size(), 1);
    QCOMPARE(ofKind(all, "run").front().value("job").toString(), QStringLiteral("probe"));
    QVERIFY(ofKind(all, "point").size() > 50);
    for (const QJsonObject &p : ofKind(all, "point"))
        QCOMPARE(p.value("status").toString(), QStringLiteral("ok"));
    QCOMPARE(ofKind(all, "probe").size(), 1);
    QCOMPARE(ofKind(all, "probe").front().value("status").toString(), QStringLiteral("honest"));
    QVERIFY(entries(m.path()).isEmpty());
    r = runZfm({"probe", m.path()});
    QVERIFY2(r.code == 0 && r.out.contains("verdict: honest"), qPrintable(r.out + r.err));

    writeFile(m.path() + "/notes.txt", "mine");
    r = runZfm({"probe", m.path()});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("the drive holds other files") && r.err.contains("--yes"), qPrintable(r.err));
    QCOMPARE(entries(m.path()), QStringList{"notes.txt"});
    QVERIFY(QDir(m.path()).mkdir("sub"));
    QCOMPARE(runZfm({"probe", m.path() + "/sub"}).code, 2);
    QCOMPARE(runZfm({"probe", "-q", "--yes", "--keep-files", m.path() + "/sub"}).code, 0);
    QCOMPARE(entries(m.path() + "/sub"), QStringList{"ZindrelFileprobe1.junk"});
    {   // An empty folder of it reached through a bind mount: the drive still holds the rest.
        QVERIFY(QDir(m.path()).mkdir("bare"));
        QTemporaryDir bind;
        if (QProcess::execute("mount", {"--bind", m.path() + "/bare", bind.path()}) == 0) {
            const Run b = runZfm({"probe", bind.path()});
            QProcess::execute("umount", {bind.path()});
            QCOMPARE(b.code, 2);
            QVERIFY2(b.err.contains("the drive holds other files"), qPrintable(b.err));
        } else {
            qInfo("no bind mount here: the probe through one is not tried");
        }
    }
    // A reservation left behind (a probe killed) takes the space: Size Over names it.
    r = runZfm({"make", "-s", "40M", m.path() + "/sub"});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("Size Over")
                 && r.err.contains("ZindrelFileprobe1.junk, left by a probe that did not end, "
                                   "takes ")
                 && r.err.contains(": zfm delete " + m.path() + "/sub removes it"),
             qPrintable(r.err));
    QCOMPARE(runZfm({"delete", m.path() + "/sub"}).code, 0);
    QVERIFY(entries(m.path() + "/sub").isEmpty());

    TmpfsMount small(16 << 20);
    ZFM_REQUIRE_MOUNT(small);
    r = runZfm({"probe", small.path()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("16.0 MiB free: too little to probe, which needs 32.0 MiB (16.0 MiB to reserve and "
                            "probe, 16.0 MiB left free for the file system)"),
             qPrintable(r.err));
    // Too little because of what --leave keeps: a refused setting, as in fill.
    TmpfsMount some(48 << 20);
    ZFM_REQUIRE_MOUNT(some);
    r = runZfm({"probe", "--leave", "40M", some.path()});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("too little to probe") && r.err.contains("and 40.0 MiB as asked"), qPrintable(r.err));
}

void TstZfm::writesStraightToTheDrive_data()
{
    // How the files went to the drive, named in the records: straight to it
    // where the file system takes it, through the cache for files under
    // 1 MiB and where the file system refuses direct I/O.
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QStringList>("job");
    QTest::addColumn<QString>("runIo");   // whether the drive takes direct writes; empty: unknown
    QTest::addColumn<QString>("fileIo");
    const QStringList stamped{"-d", "stamped", "--verify"};
    QTest::newRow("ext4, stamped with an odd tail")
        << "ext4" << (QStringList{"make", "-s", "70000001", "-n", "2"} + stamped) << "direct"
        << "direct";
    QTest::newRow("ext4, fill") << "ext4" << (QStringList{"fill"} + stamped) << "direct"
                                << "direct";
    QTest::newRow("ext4, files under 1 MiB")
        << "ext4" << (QStringList{"make", "-s", "100K", "-n", "3"} + stamped) << "direct"
        << "buffered";
    QTest::newRow("FUSE that refuses O_DIRECT")
        << "fuse" << (QStringList{"make", "-s", "9M", "-n", "2"} + stamped) << ""
        << "buffered";
}

void TstZfm::writesStraightToTheDrive()
{
    QFETCH(QString, drive);
    QFETCH(QStringList, job);
    QFETCH(QString, runIo);
    QFETCH(QString, fileIo);
    std::unique_ptr<Ext4Image> image;
    std::unique_ptr<FakeFlash> fuse;
    QString folder;
    if (drive == "ext4") {
        image = std::make_unique<Ext4Image>(200ull << 20);
        ZFM_REQUIRE_MOUNT(*image);
        folder = image->path();
    } else {
        FakeFlashSetup setup;
        setup.claim = setup.keep = 64ull << 20;
        setup.noDirect = true;
        fuse = std::make_unique<FakeFlash>(setup);
        ZFM_REQUIRE_MOUNT(*fuse);
        folder = fuse->path();
    }
    const Run r = runZfm(job << "--format"
                             << "json" << folder);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    const QList<QJsonObject> all = records(r);
    const QJsonObject run = ofKind(all, "run").value(0);
    QCOMPARE(run.value("io").toString(), runIo);
    QVERIFY(runIo.isEmpty() == run.value("io").isNull());
    const QList<QJsonObject> made = ofKind(all, "file");
    QVERIFY(!made.isEmpty());
    for (const QJsonObject &f : made)
        if (f.value("job").toString() != "verify")
            QCOMPARE(f.value("io").toString(), fileIo);
    const QList<QJsonObject> jobs = ofKind(all, "job");
    QCOMPARE(jobs.first().value("io").toString(), fileIo);
    QCOMPARE(jobs.last().value("status").toString(), QStringLiteral("ok"));   // every byte read back as written
}

void TstZfm::report()
{
    // Two drives' records, one of them a fake: one row each, the fleet's
    // exit status as --fail-on asks; standard input as a file.
    TmpfsMount good(64 << 20), fake(64 << 20);
    ZFM_REQUIRE_MOUNT(good);
    ZFM_REQUIRE_MOUNT(fake);
    QTemporaryDir out;
    const QString a = out.filePath("a.json"), b = out.filePath("b.csv");
    QCOMPARE(
        runShell(
            QStringLiteral("\"$ZFM\" make -q -s 8M -n 2 --verify --chunks --format json %1 > %2").arg(good.path(), a))
            .code,
        0);
    QCOMPARE(runZfm({"make", "-q", "-s", "8M", "-n", "2", fake.path()}).code, 0);
    QVERIFY(QFile::resize(fake.path() + "/ZindrelFile0002.junk", 4 << 20));   // the drive lost half of file 2
    QCOMPARE(
        runShell(QStringLiteral("\"$ZFM\" verify -q --chunks --host fleet-b --format csv %1 > %2").arg(fake.path(), b))
            .code,
        3);

    // Into a pipe the table is whole; $COLUMNS fits it to a width.
    Run r = runShell(QStringLiteral("env -u COLUMNS \"$ZFM\" report %1 %2").arg(a, b));
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().size(), 3);
    QVERIFY2(r.lines()[0].contains("STARTED") && r.out.contains(" ok ") && r.out.contains(" mismatch "),
             qPrintable(r.out));
    QVERIFY2(r.out.contains(QRegularExpression("^fleet-b +" + QRegularExpression::escape(fake.path()) + " ",
                                               QRegularExpression::MultilineOption)),
             qPrintable(r.out));   // the name it was given, not the machine's
    r = runShell(QStringLiteral("COLUMNS=60 \"$ZFM\" report %1 %2").arg(a, b));
    QCOMPARE(r.lines().size(), 3);
    for (const QString &line : r.lines())
        QVERIFY2(line.size() <= 60, qPrintable(line));
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch", a, b}).code, 3);
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch", a}).code, 0);
    QCOMPARE(runZfm({"report", "--fail-on", "slow", "--min-rate", "1T", a}).code, 5);
    QCOMPARE(runZfm({"report", "--fail-on", "slow", a}).code, 2);   // no rate to call slow
    // A loss outranks slowness; what is not proven fails a fleet that asks;
    // a run that failed is a failure, not data lost, and holds nothing.
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch,slow", "--min-rate", "1T", a, b}).code, 3);
    const QString unproven = out.filePath("unproven.json");
    QCOMPARE(
        runShell(QStringLiteral("sed 's/\"status\":\"ok\"/\"status\":\"unproven\"/' %1 > %2").arg(a, unproven)).code,
        0);
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch", unproven}).code, 0);
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch,unproven", unproven}).code, 4);
    QCOMPARE(runZfm({"report", "--fail-on", "mismatch,unproven", unproven, b}).code, 3);
    TmpfsMount tiny(8 << 20);
    ZFM_REQUIRE_MOUNT(tiny);
    const QString failed = out.filePath("failed.json");
    QCOMPARE(runShell(QStringLiteral("\"$ZFM\" probe --format json %1 > %2").arg(tiny.path(), failed)).code, 1);
    r = runZfm({"report", "--fail-on", "mismatch", failed});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.lines().size() == 2 && r.lines()[1].contains(" failed ") && !r.lines()[1].contains("0 bytes"),
             qPrintable(r.out));
    // A NUL in a name: every row is written, the name with it.
    const QString nul = out.filePath("nul.json");
    QCOMPARE(
        runShell(
            QStringLiteral("sed 's|\"folder\":\"\\([^\"]*\\)\"|\"folder\":\"\\1\\\\u0000x\"|' %1 > %2").arg(a, nul))
            .code,
        0);
    r = runZfm({"report", "--format", "csv", nul, b});
    QCOMPARE(r.code, 0);
    QCOMPARE(csvRows(r.out).size(), 2);
    r = runShell(QStringLiteral("cat %1 | \"$ZFM\" report --format csv -").arg(a));
    QCOMPARE(r.code, 0);
    const auto rows = csvRows(r.out);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].value("folder"), good.path());
    QCOMPARE(rows[0].value("verdict"), QStringLiteral("ok"));
    QCOMPARE(rows[0].value("held_bytes"), QString::number(16 << 20));
    QCOMPARE(csvCellText(rows[0].value("source")), QStringLiteral("-"));   // a spreadsheet keeps it text
    r = runZfm({"report", out.filePath("none.json")});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("cannot read " + out.filePath("none.json")), qPrintable(r.err));

    // The same runs as metrics, a NUL in a name too, as Prometheus reads
    // them; the jobs themselves write no metrics.
    r = runZfm({"report", "--format", "openmetrics", a, b, nul, failed});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains(
                 QRegularExpression(R"(^zfm_data_lost\{host="fleet-b",.*\} 1$)", QRegularExpression::MultilineOption)),
             qPrintable(r.out));
    r = runZfm({"make", "--format", "openmetrics", good.path()});
    QCOMPARE(r.code, 2);
    QVERIFY2(r.err.contains("--format openmetrics is for zfm report"), qPrintable(r.err));
    QString promtool = QStandardPaths::findExecutable("promtool");
    if (promtool.isEmpty())
        promtool = QStandardPaths::findExecutable("promtool", {ZFM_TOOLS});
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (scripts/setup test unpacks it): the metrics' form is not checked");
    r = runShell(QStringLiteral("\"$ZFM\" report --format openmetrics %1 %2 %3 %4 | %5 check metrics")
                     .arg(a, b, nul, failed, promtool));
    QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
}

void TstZfm::history()
{
    // Every run kept by the drive it ran on, in a history of the test's
    // own; the drives tell their serial numbers through a copy of sysfs.
    TmpfsMount a(16 << 20), b(16 << 20);
    ZFM_REQUIRE_MOUNT(a);
    ZFM_REQUIRE_MOUNT(b);
    QTemporaryDir root;
    for (const auto &[mount, serial] : {std::pair{&a, "SER-A"}, std::pair{&b, "SER-B"}}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(mount->path()).constData(), &st), 0);
        const QString dev = QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
        const QString disk = root.filePath("sys/devices/pci0000:00/usb1/1-1/host1/block/sd" + dev);
        QVERIFY(QDir().mkpath(disk + "/device"));
        writeFile(disk + "/device/serial", QByteArray(serial) + '\n');
        QVERIFY(QDir().mkpath(root.filePath("sys/dev/block")));
        QVERIFY(QFile::link(disk, root.filePath("sys/dev/block/" + dev)));
    }
    OwnHistory history;
    qputenv("ZFM_SYSTEM_ROOT", QFile::encodeName(root.path()));
    auto cleanUp = qScopeGuard([] { qunsetenv("ZFM_SYSTEM_ROOT"); });
    const QString db = history.database();
    Run r = runZfm({"history"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.contains("no runs are kept yet"), qPrintable(r.err));

    QCOMPARE(runZfm({"make", "-q", "-s", "1M", "-n", "2", "--verify", a.path()}).code, 0);
    QCOMPARE(runZfm({"make", "-q", "-s", "2M", "-n", "2", "--verify", a.path(), b.path()}).code, 0);
    QCOMPARE(runZfm({"make", "-q", "--no-history", a.path()}).code, 0);
    QCOMPARE(runShell(QStringLiteral("ZFM_NO_HISTORY=1 \"$ZFM\" make -q %1").arg(a.path())).code, 0);
    QVERIFY(QFileInfo::exists(db));

    // A drive by its folder or its serial number; the records as they were.
    r = runZfm({"history", "--format", "csv", a.path()});
    QCOMPARE(r.code, 0);
    auto rows = csvRows(r.out);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].value("written_bytes"), QString::number(2 << 20));
    QCOMPARE(rows[1].value("written_bytes"), QString::number(4 << 20));
    QCOMPARE(rows[1].value("verdict"), QStringLiteral("ok"));
    QCOMPARE(rows[1].value("disk_serial"), QStringLiteral("SER-A"));
    rows = csvRows(runZfm({"history", "--format", "csv", "SER-B"}).out);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].value("folder"), b.path());
    QCOMPARE(csvRows(runZfm({"history", "--format", "csv"}).out).size(), 3);
    r = runZfm({"history", "--compare", a.path()});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains(QRegularExpression("^serial:SER-A, .* against .*: write [0-9.]+ -> [0-9.]+ MiB/s",
                                               QRegularExpression::MultilineOption)),
             qPrintable(r.out));
    r = runZfm({"history", "NO-SUCH"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("the history holds no run of serial:NO-SUCH"), qPrintable(r.err));

    // A damaged history: the run goes on, its records are out as ever, and
    // the warning says why it is not kept.
    QVERIFY(QFile::remove(db));
    writeFile(db, QByteArray(4096, 'x'));
    r = runZfm({"make", "-q", "-s", "1M", "--format", "json", a.path()});
    QCOMPARE(r.code, 0);
    QCOMPARE(records(r).size(), 3);   // run, file, job
    QVERIFY2(r.err.contains("warning: the history " + db + " cannot be read: it is damaged"), qPrintable(r.err));
    QCOMPARE(readAll(db), QByteArray(4096, 'x'));
}

void TstZfm::driveTemperature()
{
    // Each chunk written carries the drive's temperature as it was then,
    // from hwmon under the disk's device (drivetemp) or under an NVMe
    // controller; a drive that tells none gives null, never a figure.
    TmpfsMount sata(160 << 20), nvme(16 << 20), none(16 << 20);
    ZFM_REQUIRE_MOUNT(sata);
    ZFM_REQUIRE_MOUNT(nvme);
    ZFM_REQUIRE_MOUNT(none);
    QTemporaryDir root;
    auto device = [&](const TmpfsMount &m, const QString &hwmon) {
        struct stat st {};
        ::stat(QFile::encodeName(m.path()).constData(), &st);
        const QString dev = QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
        const QString disk = root.filePath("sys/devices/pci0000:00/disk" + dev);
        QDir().mkpath(disk + "/device/" + hwmon);
        QDir().mkpath(root.filePath("sys/dev/block"));
        QFile::link(disk, root.filePath("sys/dev/block/" + dev));
        return disk + "/device/" + hwmon + "/temp1_input";
    };
    const QString sataTemp = device(sata, "hwmon/hwmon3"), nvmeTemp = device(nvme, "hwmon1");
    device(none, "power");
    writeFile(sataTemp, "35000\n");
    writeFile(nvmeTemp, "48850\n");
    qputenv("ZFM_SYSTEM_ROOT", QFile::encodeName(root.path()));
    auto cleanUp = qScopeGuard([] { qunsetenv("ZFM_SYSTEM_ROOT"); });
    // The SATA drive warms by a degree every 100 ms while it is written, at
    // a pace that takes over two seconds: two files of a chunk each (tmpfs
    // puts a file on the drive as it ends).
    std::atomic<bool> writing = true;
    std::thread warming([&] {
        for (int milli = 35000; writing; milli += 1000) {
            writeFile(sataTemp + ".new", QByteArray::number(milli) + '\n');
            QFile::remove(sataTemp);
            QFile::rename(sataTemp + ".new", sataTemp);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const Run warm = runZfm(
        {"make", "-q", "-s", "64M", "-n", "2", "--chunks", "--max-rate", "48M", "--format", "json", sata.path()});
    writing = false;
    warming.join();
    QCOMPARE(warm.code, 0);
    QList<double> temps;
    for (const QJsonObject &o : records(warm))
        if (o.value("record").toString() == u"chunk")
            temps << o.value("drive_temp_c").toDouble(-1);
    QCOMPARE(temps.size(), 2);
    QVERIFY2(temps[0] >= 35 && temps[1] > temps[0],
             qPrintable(QString::number(temps[0]) + " " + QString::number(temps[1])));

    const Run nv = runZfm({"make", "-q", "-s", "1M", "--chunks", "--format", "json", nvme.path()});
    const Run cold = runZfm({"make", "-q", "-s", "1M", "--chunks", "--format", "json", none.path()});
    for (const auto &[run, want] :
         {std::pair{&nv, QJsonValue(48.85)}, std::pair{&cold, QJsonValue(QJsonValue::Null)}}) {
        QCOMPARE(run->code, 0);
        bool seen = false;
        for (const QJsonObject &o : records(*run))
            if (o.value("record").toString() == u"chunk") {
                seen = true;
                QCOMPARE(o.value("drive_temp_c"), want);
            }
        QVERIFY(seen);
    }
}

void TstZfm::speedWithoutIoUring_data()
{
    // Where the system refuses io_uring (a container's seccomp profile, a
    // kernel without it), the tests run on a thread for each operation in
    // flight, and the records and the text say so and why.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a seccomp profile") << "EPERM"
                                       << "Operation not permitted";
    QTest::newRow("a kernel without io_uring") << "ENOSYS"
                                               << "Function not implemented";
}

void TstZfm::speedWithoutIoUring()
{
    QFETCH(QString, error);
    QFETCH(QString, reason);
    TmpfsMount m(48 << 20);
    ZFM_REQUIRE_MOUNT(m);
    const QStringList speed{
        QStringLiteral(ZFM_PROGRAM), "speed", "--size", "16M", "--time", "0.3", "--tests", "rnd-q32"};
    auto noRing = [&](const QStringList &more) {
        QProcess p;
        p.start(QStringLiteral(ZFM_NORING), QStringList{error} + speed + more + QStringList{m.path()});
        return finished(p);
    };
    const Run json = noRing({"--format", "json"});
    if (json.code == 77)
        QSKIP(qPrintable(json.err.trimmed()));
    QVERIFY2(json.code == 0, qPrintable(json.err));
    const QList<QJsonObject> all = records(json);
    const QList<QJsonObject> tests = ofKind(all, "speed-test");
    QCOMPARE(tests.size(), 2);   // reads and writes
    for (const QJsonObject &t : tests) {
        QCOMPARE(t["engine"].toString(), QStringLiteral("threads"));
        QCOMPARE(t["queue_depth"].toInt(), 32);
        QVERIFY2(t["ops"].toInteger() > 0 && t["status"].toString() == u"done", qPrintable(t["kind"].toString()));
    }
    const QList<QJsonObject> ends = ofKind(all, "speed");
    QCOMPARE(ends.size(), 1);
    QCOMPARE(ends[0]["engine"].toString(), QStringLiteral("threads"));
    QCOMPARE(ends[0]["engine_note"].toString(), "io_uring is not available here (" + reason + ")");
    const Run text = noRing({});
    QVERIFY2(text.code == 0, qPrintable(text.err));
    QVERIFY2(text.out.contains("engine: threads (io_uring is not available here (" + reason + "))"),
             qPrintable(text.out));
    QCOMPARE(QDir(m.path()).entryList(QDir::Files), QStringList{});
}

QTEST_GUILESS_MAIN(TstZfm)
#include "tst_zfm.moc"
