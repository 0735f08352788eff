// SPDX-License-Identifier: GPL-3.0-or-later
// The renderings of what a job measured: the window's list lines and
// captions, and zfm's text, CSV and JSON lines, from the same records.
#include "jobs/recordfields.h"
#include "jobs/recordlog.h"
#include "jobs/recordtext.h"
#include "jobs/report.h"
#include "jobs/results.h"
#include "jobs/verdict.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

using namespace zfm;

namespace {

// A make record of one 64 MiB file whose exact time and list time differ. The CSV row takes ms and
// gives MiB by the second, 64 / 1.2495 = 51.22. The list line takes lineMs and gives KiB by the
// millisecond, 65536 / 1250 = 52.4. The two expected rates in the table differ for that reason,
// not through rounding alone.
FileRecord numbered()
{
    FileRecord r;
    r.job = Job::Make;
    r.file = 3;
    r.path = QStringLiteral("/data/ZindrelFile0003.junk");
    r.bytes = 67108864;
    r.ms = 1249.5;
    r.lineMs = 1250;
    r.sizeSetting = 67108864;
    return r;
}

// The same file read back: 1 MiB in 512 ms, which text shows as 1024 KiB / 512 ms = 2.0 and CSV as
// 1 MiB / 0.512 s = 1.95. The good bytes are derived, so good and bad add up to the file's size as
// long as `bad` is at most 1048576; the subtraction is unsigned. The verdict is taken as given and
// not checked against the counts.
FileRecord verified(Verdict v, std::uint64_t bad)
{
    FileRecord r = numbered();
    r.job = Job::Verify;
    r.bytes = 1048576;
    r.ms = 512;
    r.okBytes = 1048576 - bad;
    r.badBytes = bad;
    r.verdict = v;
    return r;
}

// A finished job of two files and 2 MiB with two separate times. The time caption, the fragment
// line and the make summary follow clockMs; CSV, JSON and the verify summary follow ms, fixed here
// at 1000. That is why a job with clockMs 0 still shows 1000.000 in its CSV row.
JobRecord job(Job kind, std::int32_t clockMs, bool failed = false)
{
    JobRecord r;
    r.job = kind;
    r.files = 2;
    r.bytes = 2097152;
    r.ms = 1000;
    r.clockMs = clockMs;
    r.freeBytes = 1294336.0;   // 1.23 MB
    r.failed = failed;
    // The fragment line prints these settings as "1.00Mbyte X 2" and works its rate out from the
    // bytes written, so a row can change r.bytes without changing the left half of the line.
    r.sizeSetting = 1048576;
    r.countSetting = 2;
    return r;
}

// A verify job in which `bad` of the 2 MiB did not come back as written. With 4096 bad, 2093056
// are good. The place of the first bad byte is filled in only when there is one, so that the clean
// job's rows expect no path. badFiles is passed apart from the byte count, and a caller has to
// keep the two in step: 0 with 0, or at least 1 with some bytes.
JobRecord verifiedJob(std::uint64_t badFiles, std::uint64_t bad)
{
    JobRecord r = job(Job::Verify, 0);
    r.okBytes = r.bytes - bad;
    r.badBytes = bad;
    r.badFiles = badFiles;
    if (bad) {
        r.firstBadPath = QStringLiteral("/data/ZindrelFile0002.junk");
        r.firstBadOffset = 8192;
    }
    return r;
}

// A run with nearly every fact about the drive set, so that the text, JSON and CSV rows for it
// show where each one lands. Zero data on a compressing file system is also the pair that
// runWarning speaks up about; the rows after it change one of the two and expect silence. What is
// left unset here, such as pieces, maxRate and leave, must come out as null in JSON and as an
// empty cell in CSV.
RunRecord run()
{
    RunRecord r;
    r.program = QStringLiteral("zfm");
    r.version = QStringLiteral("1.2.3");
    r.started = QStringLiteral("2026-12-20T10:00:00.000Z");
    r.host = QStringLiteral("bench");
    r.job = Job::Make;
    r.size = 67108864;
    r.count = 4;
    r.data = QStringLiteral("zero");
    r.chunkBytes = 67108864;
    r.folder = QStringLiteral("/mnt/usb");
    r.drive.fsType = QStringLiteral("btrfs");
    r.drive.device = QStringLiteral("8:17");
    r.drive.source = QStringLiteral("/dev/sdb1");
    r.drive.disk = QStringLiteral("sdb");
    r.drive.vendor = QStringLiteral("SanDisk");
    r.drive.model = QStringLiteral("Ultra");
    r.drive.serial = QStringLiteral("4C530001220528116345");
    r.drive.bus = QStringLiteral("usb");
    // In binary units this is 32010928128 / 2^30 = 29.8, the "29.8 GiB" of the text row.
    r.drive.diskBytes = 32'010'928'128;
    r.drive.rotational = false;
    r.drive.removable = true;
    r.drive.compression = QStringLiteral("zstd:3");
    r.freeBytes = 1'073'741'824;
    r.io = WriteIo::Direct;
    return r;
}

// A verify result for the capacity line alone. The good and bad counts come straight from the
// caller and need not add up to r.bytes, which stays at the 2 MiB set by job(): the line takes the
// amount written from ok + bad.
JobRecord capacity(std::uint64_t ok, std::uint64_t bad)
{
    JobRecord r = job(Job::Verify, 1000);
    r.okBytes = ok;
    r.badBytes = bad;
    if (bad) {
        r.firstBadPath = QStringLiteral("/mnt/usb/ZindrelFile0004.junk");
        r.firstBadOffset = 512;
    }
    return r;
}

// The second chunk of file 1, which starts where the first 64 MiB end. Its time is 0, the case the
// renderings treat differently: text counts it as one millisecond and shows a rate, while CSV
// leaves the rate empty and JSON writes null.
ChunkRecord chunk()
{
    return ChunkRecord{Job::Fill, 1, 2, 67108864, 67108864, 0, {}};
}

}   // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test of its own: it fills the table, and the slot of the same name without the ending
// runs once for each row of it. A new test has to be declared here as well as defined, since moc
// finds the slots through this declaration.
class TstRecords : public QObject {
    Q_OBJECT
private slots:
    void renderings_data();
    void renderings();
    void jsonParsesBack();
    void verdicts_data();
    void verdicts();
    void stampedFiles_data();
    void stampedFiles();
    void slowdowns_data();
    void slowdowns();
    void csvReadsBack();
    void fieldsReadAlike_data();
    void fieldsReadAlike();
    void report_data();
    void report();
    void reportOfDamagedRecords();
    void reportColumns();
    void metricsOfRuns();
};

// Each row holds a finished rendering next to the exact text wanted, so `got` is worked out while
// the table is built, not in renderings(). The tag matters too: renderings() pads the wanted text
// of a row whose tag starts with "csv", so a new CSV row needs that prefix and a row of another
// format must not have it.
void TstRecords::renderings_data()
{
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    FileRecord fill = numbered();
    fill.job = Job::Fill;
    JobRecord unknownFree = job(Job::Make, 0);
    unknownFree.freeBytes.reset();
    // A fragment job that wrote 1 MiB of the 2 MiB asked for. The settings still say 1 MiB times
    // 2, but the rate has to come from the bytes written: 1024 KiB / 1000 ms = 1.0. The skipped
    // pieces also turn the status in CSV from done to incomplete.
    JobRecord skipped = job(Job::Fragment, 1000);
    skipped.bytes = 1 << 20;
    skipped.skippedPieces = 3;
    // A comma and quotes in the folder name: the CSV cell has to be wrapped in quotes, with each
    // quote inside it doubled.
    FileRecord odd = numbered();
    odd.path = QStringLiteral("/data/a,\"b\"/ZindrelFile0003.junk");

    QTest::newRow("numbered line") << listLine(numbered()) << "0003 : 1,250mSec :52.4Mbyte/S";
    QTest::newRow("fill files have no line") << listLine(fill) << "";
    QTest::newRow("fragment summary") << listLine(job(Job::Fragment, 1000)) << "1.00Mbyte X 2 : 2.0Mbyte/sec";
    // A time of 0 ms is counted as 1 for the rate, so that nothing is divided by zero: 2048 KiB /
    // 1 ms gives 2048.0. The time caption does otherwise and shows no number at all before "mSec".
    QTest::newRow("fragment summary within a tick")
        << listLine(job(Job::Fragment, 0)) << "1.00Mbyte X 2 : 2048.0Mbyte/sec";
    QTest::newRow("no summary after a failure") << listLine(job(Job::Fragment, 1000, true)) << "";
    QTest::newRow("numbered job has no summary line") << listLine(job(Job::Make, 1000)) << "";
    QTest::newRow("LabelTime") << timeCaption(job(Job::Make, 1234567)) << "1,234,567mSec";
    QTest::newRow("LabelTime within a tick") << timeCaption(job(Job::Make, 0)) << "mSec";
    // The free space is 1294336 / 1048576 = 1.234, cut to two decimals. The leading blank belongs
    // to the caption, and the text summary carries it over.
    QTest::newRow("LabelFree") << freeCaption(job(Job::Make, 0)) << " 1.23 Mbyte Free";
    QTest::newRow("LabelFree unknown") << freeCaption(unknownFree) << " unknown";
    QTest::newRow("text summary") << textSummary(job(Job::Make, 20)) << "20mSec\n 1.23 Mbyte Free";
    QTest::newRow("text verify summary")
        << textSummary(verifiedJob(0, 0))
        << "2 files read : 1,000mSec :2.0Mbyte/S\nverdict: ok, all 2097152 bytes as written\n"
           "the drive holds 2.00 MiB as written of 2.00 MiB written";
    // Rounded to MiB, both 2093056 and 2097152 would read 2.00, and the loss would vanish from the
    // sentence. Here the line gives plain byte counts instead; the fake drive further down, with
    // 3.91 against 31.9 GiB, keeps the short units.
    QTest::newRow("text verify summary, a file not as written")
        << textSummary(verifiedJob(1, 4096))
        << "2 files read : 1,000mSec :2.0Mbyte/S\n"
           "verdict: mismatch, 1 of 2 files not as written (2093056 bytes as written, 4096 not)\n"
           "the drive holds only 2093056 bytes as written of 2097152 bytes written; the first byte not as written is "
           "byte 8192 of /data/ZindrelFile0002.junk";
    // With sizes unchecked the verdict stays ok and a further line says what was not looked at.
    QTest::newRow("text verify summary, zeros without a size")
        << textSummary([] {
               JobRecord r = verifiedJob(0, 0);
               r.sizesUnchecked = true;
               return r;
           }())
        << "2 files read : 1,000mSec :2.0Mbyte/S\nverdict: ok, all 2097152 bytes as written\n"
           "the drive holds 2.00 MiB as written of 2.00 MiB written\n"
           "the sizes were not checked: give -s with the size the files were made with";
    // Where the bytes may have come from a cache, matching data proves nothing about the drive.
    // The verdict word becomes unproven, and the last line says "read back as written" in place of
    // "the drive holds".
    QTest::newRow("text verify summary, maybe from a cache")
        << textSummary([] {
               JobRecord r = verifiedJob(0, 0);
               r.readFrom = ReadFrom::MayBeCached;
               return r;
           }())
        << "2 files read : 1,000mSec :2.0Mbyte/S\nverdict: unproven, all 2097152 bytes read as written, but this "
           "file system may answer from a cache: unplug the drive, plug it back in and run zfm verify for a verdict "
           "from the drive\n2.00 MiB of 2.00 MiB written read back as written, maybe from a cache";
    // The first bad path and its offset sit in columns 17 and 18, past the status in column 14,
    // and the two zeros at the end are the sectors that JSON calls not_of_run and unstamped.
    QTest::newRow("csv verify job") << csvLine(verifiedJob(1, 4096))
                                    << "job,verify,,,,,2097152,1000.000,2.00,2,1294336,2093056,4096,mismatch,,,/data/"
                                       "ZindrelFile0002.junk,8192,,,,,,,,,,,,,,,,,,,,,,,,,,0,0";
    // What was run, where and when, in each rendering; what it warns of.
    QTest::newRow("text run") << textLine(run())
                              << "zfm 1.2.3 make on bench at 2026-12-20T10:00:00.000Z: /mnt/usb (btrfs on /dev/sdb1 "
                                 "(8:17), disk sdb, usb, SanDisk Ultra, serial 4C530001220528116345, 29.8 GiB, not "
                                 "rotational, removable, compression "
                                 "zstd:3), 1.00 GiB free";
    QTest::newRow("json run")
        << jsonLine(run())
        << "{\"record\":\"run\",\"program\":\"zfm\",\"version\":\"1.2.3\",\"started\":\"2026-12-20T10:00:00.000Z\","
           "\"host\":\"bench\",\"job\":\"make\",\"size\":67108864,\"count\":4,\"pieces\":null,\"data\":\"zero\","
           "\"chunk_bytes\":67108864,\"folder\":\"/mnt/"
           "usb\",\"free_bytes\":1073741824,\"max_rate\":null,\"leave\":null,"
           "\"fs_type\":\"btrfs\",\"device\":\"8:17\",\"source\":\"/dev/"
           "sdb1\",\"disk\":\"sdb\",\"disk_model\":\"Ultra\","
           "\"disk_vendor\":\"SanDisk\",\"disk_serial\":\"4C530001220528116345\",\"disk_bus\":\"usb\","
           "\"disk_bytes\":32010928128,\"rotational\":false,\"removable\":true,"
           "\"compression\":\"zstd:3\",\"read_from\":null,\"io\":\"direct\"}";
    // Serial, bus and io stand far to the right of the other drive facts. Columns are found by
    // place in these rows, so a new one belongs at the end of the header; put in the middle, it
    // would shift the cells after it in the expected rows that reach that far.
    QTest::newRow("csv run") << csvLine(run())
                             << "run,make,,,,,,,,,1073741824,,,,,/mnt/usb,,,zfm,1.2.3,2026-12-20T10:00:00.000Z,bench,"
                                "67108864,4,,zero,67108864,btrfs,8:17,/dev/sdb1,sdb,Ultra,SanDisk,32010928128,false,"
                                "true,zstd:3,,,,,,,,,,,,,,,,,,,direct,,,,,,,,,,,,,,,,,,4C530001220528116345,usb";
    // The warning needs both zero data and a compression other than "none". The next two rows take
    // away one condition each and expect an empty text.
    QTest::newRow("a compressing file system, zero data")
        << runWarning(run())
        << "/mnt/usb is on btrfs with compression zstd:3: zero data times the compressor, not the drive; -d random or "
           "-d stamped times the drive";
    QTest::newRow("a compressing file system, random data") << [] {
        RunRecord r = run();
        r.data = QStringLiteral("random");
        return runWarning(r);
    }() << "";
    QTest::newRow("no compression") << [] {
        RunRecord r = run();
        r.drive.compression = QStringLiteral("none");
        return runWarning(r);
    }() << "";
    // After fill and verify: how much of it the drive holds.
    QTest::newRow("capacity, all of it") << capacityLine(capacity(8'000'000'000, 0))
                                         << "the drive holds 7.45 GiB as written of 7.45 GiB written";
    // The total is the sum of both counts: 4198000000 + 30054000000 = 34252000000 bytes, which is
    // 31.9 GiB. The first bad byte is told by its offset in the named file, not by its place on
    // the drive.
    QTest::newRow("capacity, a fake drive")
        << capacityLine(capacity(4'198'000'000, 30'054'000'000))
        << "the drive holds only 3.91 GiB as written of 31.9 GiB written; the first byte not as written is byte 512 "
           "of /mnt/usb/ZindrelFile0004.junk";
    // With no byte checked there is nothing to claim about the drive, so the line is empty and
    // does not say "0 of 0".
    QTest::newRow("capacity, nothing read") << capacityLine(capacity(0, 0)) << "";
    QTest::newRow("json verify job")
        << jsonLine(verifiedJob(1, 4096))
        << "{\"record\":\"job\",\"job\":\"verify\",\"files\":2,\"bytes\":2097152,\"ms\":1000.000,\"mib_per_s\":2.00,"
           "\"free_bytes\":1294336,\"status\":\"mismatch\",\"ok_bytes\":2093056,\"bad_bytes\":4096,\"bad_files\":1,"
           "\"sizes_checked\":true,\"first_bad_path\":\"/data/ZindrelFile0002.junk\",\"first_bad_offset\":8192,"
           "\"not_of_run\":0,\"unstamped\":0,\"runs\":[],\"read_from\":null}";
    // Pieces that did not fit: the rate is that of the bytes written, and the job is not done.
    QTest::newRow("fragment summary, pieces skipped") << listLine(skipped) << "1.00Mbyte X 2 : 1.0Mbyte/sec";
    QTest::newRow("text fragment, pieces skipped")
        << textSummary(skipped)
        << "1,000mSec\n 1.23 Mbyte Free\n3 pieces did not fit on the drive and were not written";
    QTest::newRow("csv fragment, pieces skipped")
        << csvLine(skipped) << "job,fragment,,,,,1048576,1000.000,1.00,2,1294336,,,incomplete,3";
    QTest::newRow("text delete") << textSummary(job(Job::Delete, 0)) << "2 junk files deleted";
    QTest::newRow("text verified ok") << textLine(verified(Verdict::Ok, 0))
                                      << "ZindrelFile0003.junk : 512mSec :2.0Mbyte/S : ok";
    QTest::newRow("text verified bad") << textLine(
        verified(Verdict::Overwritten,
                 2048)) << "ZindrelFile0003.junk : 512mSec :2.0Mbyte/S : overwritten (2048 bytes not as written)";
    // 65536 KiB over a time raised to 1 ms gives 65536.0. The CSV row for the same record shows
    // 0.000 and no rate, so a reader of the data isn't handed a made-up speed.
    QTest::newRow("text chunk under a millisecond") << textLine(chunk()) << "0001 chunk 2 : 1mSec :65536.0Mbyte/S";
    QTest::newRow("csv file") << csvLine(numbered())
                              << "file,make,3,,/data/ZindrelFile0003.junk,,67108864,1249.500,51.22,,,,,,";
    QTest::newRow("csv path quoted") << csvLine(
        odd) << "file,make,3,,\"/data/a,\"\"b\"\"/ZindrelFile0003.junk\",,67108864,1249.500,51.22,,,,,,";
    // A short file keeps its good and bad bytes in the columns before the status: 1048576 - 512 =
    // 1048064 as written.
    QTest::newRow("csv verify") << csvLine(verified(
        Verdict::Short, 512)) << "file,verify,3,,/data/ZindrelFile0003.junk,,1048576,512.000,1.95,,,1048064,512,short,";
    QTest::newRow("csv chunk, no time: no rate")
        << csvLine(chunk()) << "chunk,fill,1,2,,67108864,67108864,0.000,,,,,,,";
    QTest::newRow("csv job") << csvLine(job(Job::Fill, 0)) << "job,fill,,,,,2097152,1000.000,2.00,2,1294336,,,done,";
    // An unknown free space is an empty cell, not 0, which would read as a full drive. The failure
    // replaces the status and leaves the bytes and the rate in place.
    QTest::newRow("csv failed job, free unknown") << csvLine([&] {
        JobRecord r = unknownFree;
        r.failed = true;
        return r;
    }()) << "job,make,,,,,2097152,1000.000,2.00,2,,,,failed,";
    QTest::newRow("json chunk") << jsonLine(chunk())
                                << "{\"record\":\"chunk\",\"job\":\"fill\",\"file\":1,\"chunk\":2,\"offset\":67108864,"
                                   "\"bytes\":67108864,\"ms\":0.000,\"mib_per_s\":null,\"drive_temp_c\":null}";
    QTest::newRow("json chunk, the drive's temperature")
        <<
        [] {
            ChunkRecord c = chunk();
            c.celsius = 41.5;
            return jsonLine(c);
        }()
        << "{\"record\":\"chunk\",\"job\":\"fill\",\"file\":1,\"chunk\":2,\"offset\":67108864,"
           "\"bytes\":67108864,\"ms\":0.000,\"mib_per_s\":null,\"drive_temp_c\":41.5}";
    QTest::newRow("json job") << jsonLine(unknownFree)
                              << "{\"record\":\"job\",\"job\":\"make\",\"files\":2,\"bytes\":2097152,\"ms\":1000.000,"
                                 "\"mib_per_s\":2.00,\"free_bytes\":null,\"status\":\"done\"}";
}

// Compares whole strings, so a changed blank or a decimal more fails the row.
void TstRecords::renderings()
{
    QFETCH(QString, got);
    QFETCH(QString, want);
    // A CSV row has every column of the header: the columns a record leaves
    // empty at the end are not written out in the table.
    if (QByteArray(QTest::currentDataTag()).startsWith("csv")) {
        // Counts the columns of one CSV row, skipping commas inside quotes: a,"b,c" has two. A
        // doubled quote flips the flag twice and so leaves it as it was, which makes the count
        // right for the quoted path too.
        auto columns = [](const QString &row) {
            int n = 1;
            bool quoted = false;
            for (const QChar c : row) {
                if (c == u'"')
                    quoted = !quoted;
                else if (c == u',' && !quoted)
                    ++n;
            }
            return n;
        };
        // Adds one comma for each column of the header that the row does not spell out. The plain
        // job row lists 15 columns and gets the rest from here, so columns added at the end of the
        // header don't touch the short rows.
        want += QString(columns(csvHeader()) - columns(want), u',');
    }
    QCOMPARE(got, want);
}

void TstRecords::jsonParsesBack()
{
    // Any name a folder can have comes back whole.
    FileRecord r = verified(Verdict::Corrupt, 1);
    // A quote, a backslash, a line break, a tab, a control character and a letter outside ASCII:
    // the characters that JSON has to escape, and one that must survive the trip through UTF-8.
    r.path = QStringLiteral("/data/\"q\"\\b\nnl\ttab\x01\u00e9/ZindrelFile0003.junk");
    QJsonParseError e{};
    const QJsonObject o = QJsonDocument::fromJson(jsonLine(r).toUtf8(), &e).object();
    QCOMPARE(e.error, QJsonParseError::NoError);
    QCOMPARE(o.value("path").toString(), r.path);
    QCOMPARE(o.value("status").toString(), QStringLiteral("corrupt"));
    QCOMPARE(o.value("ok_bytes").toInteger(), 1048575);
    // The rate is written with two decimals, so what is parsed is the rounded 1.95 and not 1 /
    // 0.512 = 1.953125.
    QCOMPARE(o.value("mib_per_s").toDouble(), 1.95);
}

void TstRecords::verdicts_data()
{
    // A file's sectors as read back, one letter for each 512 bytes: o as
    // written, c changed, w another place's, s another file's, t an earlier
    // run's, x damaged.
    QTest::addColumn<QString>("sectors");
    // length is the file's size as found and expected its size as made; how much was read follows
    // from the number of letters. The sizes differ in the rows for a short and a grown file, and
    // length exceeds what was read in the row for a failed read.
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("readFailed");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("okBytes");
    QTest::addColumn<int>("badBytes");
    QTest::newRow("as written") << "oooo" << 2048 << 2048 << false << int(Verdict::Ok) << 2048 << 0;
    QTest::newRow("empty, made empty") << "" << 0 << 0 << false << int(Verdict::Ok) << 0 << 0;
    QTest::newRow("a changed sector") << "ooco" << 2048 << 2048 << false << int(Verdict::Changed) << 1536 << 512;
    QTest::newRow("another place's") << "oowo" << 2048 << 2048 << false << int(Verdict::Overwritten) << 1536 << 512;
    // One file can hold several kinds of damage but gets one verdict. Here s, w and x meet and
    // swapped wins; in the next row x beats t. The bytes don't depend on the winner: three of the
    // four sectors are bad, 1536 bytes.
    QTest::newRow("another file's beats another place's")
        << "oswx" << 2048 << 2048 << false << int(Verdict::Swapped) << 512 << 1536;
    QTest::newRow("damage beats an earlier run's")
        << "oxto" << 2048 << 2048 << false << int(Verdict::Corrupt) << 1024 << 1024;
    QTest::newRow("an earlier run's") << "otoo" << 2048 << 2048 << false << int(Verdict::Stale) << 1536 << 512;
    // Both sectors that exist are good, yet the missing 1024 bytes count as bad: the good and bad
    // bytes cover the size the file was made with.
    QTest::newRow("short") << "oo" << 1024 << 2048 << false << int(Verdict::Short) << 1024 << 1024;
    // The opposite case: four good sectors in a file made with two. Only the expected 1024 bytes
    // count as good and the surplus counts as bad.
    QTest::newRow("grown past what was made")
        << "oooo" << 2048 << 1024 << false << int(Verdict::Changed) << 1024 << 1024;
    // Reading stopped after 1024 of 2048 bytes. The part that was not reached is counted as bad,
    // and the failed read sets the verdict although the sectors seen were fine.
    QTest::newRow("a read that failed") << "oo" << 2048 << 2048 << true << int(Verdict::Unreadable) << 1024 << 1024;
}

void TstRecords::verdicts()
{
    QFETCH(QString, sectors);
    QFETCH(int, length);
    QFETCH(int, expected);
    QFETCH(bool, readFailed);
    QFETCH(int, verdict);
    QFETCH(int, okBytes);
    QFETCH(int, badBytes);
    FileFindings f;
    for (const QChar c : sectors) {
        // A letter not named here falls through to Corrupt, so a mistyped letter in a row passes
        // as damage and raises no complaint.
        const SectorState s = c == u'o' ? SectorState::Ok
            : c == u'c'                 ? SectorState::Changed
            : c == u'w'                 ? SectorState::Overwritten
            : c == u's'                 ? SectorState::Swapped
            : c == u't'                 ? SectorState::Stale
                                        : SectorState::Corrupt;
        f.sectors.add(s, kSector);
    }
    f.length = std::uint64_t(length);
    // What was read is the letters times 512, apart from the file's length: "oo" with a length of
    // 2048 is a file of which half was read.
    f.read = std::uint64_t(sectors.size()) * kSector;
    f.expected = std::uint64_t(expected);
    f.readFailed = readFailed;
    const FileVerdict v = verdictOf(f);
    // Compared by name, so that a failing row prints the two words and not two numbers. The table
    // carries the verdict as an int, hence the cast back.
    QCOMPARE(verdictName(v.verdict), verdictName(Verdict(verdict)));
    QCOMPARE(v.okBytes, quint64(okBytes));
    QCOMPARE(v.badBytes, quint64(badBytes));
}

namespace {

// The numbers of the two runs that the recipes mix. Where sectors of both turn up, newestRun has
// to answer with 200, so kNewer must stay the larger of the two.
constexpr std::uint64_t kNewer = 200, kOlder = 100;

// A stamped file as read back, one letter for each 512 bytes of file k of
// `files`: o the run's own sector, h its head (ended: `files` files, the
// last as long as it is), r its head of a run that never ended, w another
// place of the same file, s the next file's, t an earlier run's own sector,
// T its head, c its own sector with a byte changed, z zeros, x damage; a
// trailing number is a cut-short last sector of that many bytes.
std::vector<std::uint8_t> stampedFile(const QString &recipe, std::uint64_t k, std::uint64_t files,
                                      std::uint64_t lastBytes)
{
    // The recipe is the letters, then perhaps a blank and the size of the last sector. "oo 300"
    // gives 2 * 512 - (512 - 300) = 812 bytes.
    const QStringList parts = recipe.split(u' ');
    const QString sectors = parts[0];
    const std::uint64_t tail = parts.size() > 1 ? parts[1].toULongLong() : 0;
    const std::uint64_t length = std::uint64_t(sectors.size()) * kSector - (tail ? kSector - tail : 0);
    // Made in whole sectors even when the last one is cut short, because the stamps are written a
    // sector at a time; the surplus is cut off at the end. It starts as zeros, which is what the
    // letter z, left to the default case, relies on.
    std::vector<std::uint8_t> out(std::size_t(sectors.size()) * kSector, 0);
    for (qsizetype i = 0; i < sectors.size(); ++i) {
        std::uint8_t *p = out.data() + std::size_t(i) * kSector;
        const std::uint64_t at = std::uint64_t(i) * kSector;
        // Both stamps carry the true file number, length and file count and differ in the run
        // alone. An older sector is therefore valid in itself and can be told apart by its run
        // number only.
        const Stamp own{kNewer, k, length, files, 0}, older{kOlder, k, length, files, 0};
        switch (sectors[i].toLatin1()) {
        case 'h':
            headSector(p, own, RunHead{RunHead::Done, files, lastBytes, "host"});
            break;
        case 'r':
            // A run still under way does not know its end, so its head says 0 files and 0 bytes.
            // Where such a run stopped has to be found from the files themselves.
            headSector(p, own, RunHead{RunHead::Running, 0, 0, "host"});
            break;
        case 'T':
            headSector(p, older, RunHead{RunHead::Done, files, lastBytes, "old"});
            break;
        case 'o':
            stampSector(p, own, at);
            break;
        case 'c':
            // Stamped properly first, then one bit is flipped at byte 300: the sector can still be
            // recognised as this place's own, with its contents changed. The letter x fills the
            // sector with one byte value, which leaves no stamp to recognise.
            stampSector(p, own, at);
            p[300] ^= 1;
            break;
        case 'w':
            // A valid stamp for the next sector of the same file, written at this one: what a
            // write that landed in the wrong place leaves behind.
            stampSector(p, own, at + kSector);
            break;
        case 's':
            stampSector(p, Stamp{kNewer, k + 1, length, files, 0}, at);
            break;
        case 't':
            stampSector(p, older, at);
            break;
        case 'x':
            std::memset(p, 0xa5, kSector);
            break;
        default:
            break;
        }
    }
    // Cuts the last sector to its tail only now that it has been stamped at full size.
    out.resize(std::size_t(length));
    return out;
}

}   // namespace

void TstRecords::stampedFiles_data()
{
    // The files of a folder as recipes (see stampedFile), and what verify
    // makes of them once every sector is read: the run it checks, where that
    // run ended and each file's status.
    QTest::addColumn<QStringList>("files");
    // run is the number newestRun has to find and end how the run's end became known. okBytes is
    // the sum over the files of the row, not one file's count.
    QTest::addColumn<qulonglong>("run");
    QTest::addColumn<QString>("end");   // done, early, unknown
    QTest::addColumn<int>("runFiles");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("okBytes");
    QTest::addColumn<int>("firstBad");   // in the first file that is not ok, -1: none
    const qulonglong newer = kNewer, older = kOlder;
    QTest::newRow("as written") << QStringList{"hooo", "oooo"} << newer << "done" << 2 << QStringList{"ok", "ok"}
                                << 4096 << -1;
    // The head counts as good, so file 1 has 1024 good bytes and file 2 has 2048, 3072 in all. The
    // first bad byte is at 512, right behind the head.
    QTest::newRow("wrapped: file 1 holds later sectors, the run is still found")
        << QStringList{"hsso", "oooo"} << newer << "done" << 2 << QStringList{"swapped", "ok"} << 3072 << 512;
    QTest::newRow("a later place of its own")
        << QStringList{"howo", "oooo"} << newer << "done" << 2 << QStringList{"overwritten", "ok"} << 3584 << 1024;
    // Without the head there is no record of the end, yet the run and its two files are still
    // found from the sectors left. The first bad offset is 0: the lost head itself.
    QTest::newRow("the head lost: where the run ended is found from its files")
        << QStringList{"sooo", "oooo"} << newer << "unknown" << 2 << QStringList{"swapped", "ok"} << 3584 << 0;
    // File 1 is whole but belongs to run 100, while the others are of run 200. Measured against
    // the newer run it counts as stale from byte 0 on, and its 2048 bytes add nothing to the good
    // ones: 2 * 2048 = 4096.
    QTest::newRow("the newest run is the reference: an earlier file 1 put back")
        << QStringList{"Tttt", "oooo", "oooo"} << newer << "unknown" << 3 << QStringList{"stale", "ok", "ok"} << 4096
        << 0;
    QTest::newRow("an earlier run alone is checked as itself")
        << QStringList{"Tttt", "tttt"} << older << "done" << 2 << QStringList{"ok", "ok"} << 4096 << -1;
    QTest::newRow("zeros where the drive dropped writes")
        << QStringList{"hooo", "oozz"} << newer << "done" << 2 << QStringList{"ok", "zeroed"} << 3072 << 1024;
    // Both files are damaged; firstBad is the offset in the first of them, 1024 in file 1, though
    // the one in file 2 is the smaller number.
    QTest::newRow("damage and a changed byte")
        << QStringList{"hoxo", "ocoo"} << newer << "done" << 2 << QStringList{"corrupt", "changed"} << 3072 << 1024;
    // The last file is half as long as the other and is still ok: with a Running head there is no
    // promised length to hold it against.
    QTest::newRow("a run that never ended: its last file is as far as it got")
        << QStringList{"rooo", "oo"} << newer << "early" << 2 << QStringList{"ok", "ok"} << 3072 << -1;
    // The cut sector counts with the bytes it has: 2048 + 512 + 300 = 2860.
    QTest::newRow("a cut-short last sector as written")
        << QStringList{"hooo", "oo 300"} << newer << "done" << 2 << QStringList{"ok", "ok"} << 2860 << -1;
    // File 2 is 512 + 30 = 542 bytes long. The 30 zeros are enough to call it zeroed, and the good
    // bytes are 2048 + 512 = 2560.
    QTest::newRow("a cut-short last sector of zeros")
        << QStringList{"hooo", "oz 30"} << newer << "done" << 2 << QStringList{"ok", "zeroed"} << 2560 << 512;
    // A missing file changes no status here, since there is no file to give one to; it shows only
    // in the run's count of 3 against two statuses.
    QTest::newRow("the end says three files: the third is missing")
        << QStringList{"hooo", "oooo"} << newer << "done" << 3 << QStringList{"ok", "ok"} << 4096 << -1;
}

void TstRecords::stampedFiles()
{
    QFETCH(QStringList, files);
    QFETCH(qulonglong, run);
    QFETCH(QString, end);
    QFETCH(int, runFiles);
    QFETCH(QStringList, statuses);
    QFETCH(int, okBytes);
    QFETCH(int, firstBad);
    // The head says how many files the run made: those given, unless the
    // row says there were more.
    const std::uint64_t made = std::uint64_t(runFiles);
    // Sized once and not grown later: further down, `all` holds pointers into this vector, which a
    // reallocation would leave dangling.
    std::vector<StampScan> scans(std::size_t(files.size()));
    std::vector<std::uint64_t> lengths;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const std::uint64_t k = std::uint64_t(i) + 1;
        // Built for its size alone: the head in file 1 has to say how long the last file is, so
        // that must be known before file 1 is made. The 0 passed for that length changes the
        // contents of a head, not the size of the file.
        const std::vector<std::uint8_t> last = stampedFile(files.last(), std::uint64_t(files.size()), made, 0);
        const std::vector<std::uint8_t> bytes = stampedFile(files[i], k, made, last.size());
        scans[std::size_t(i)].file = k;
        // In two stretches, as the cores share a chunk.
        const std::size_t half = bytes.size() / 2 / kSector * kSector;
        StampScan second;
        second.file = k;
        scans[std::size_t(i)].add(bytes.data(), half, 0);
        second.add(bytes.data() + half, bytes.size() - half, half);
        // The merged scan has to say the same as one pass over the whole file; the expectations in
        // the table know nothing of the split.
        scans[std::size_t(i)].merge(second);
        lengths.push_back(bytes.size());
    }
    std::vector<const StampScan *> all;
    for (const StampScan &s : scans)
        all.push_back(&s);
    // The order matters from here on: the newest run is picked from the scans of all the files,
    // its extent is worked out from the same scans, and only with both known can a file be judged.
    // A file looked at alone could pass as a sound file of an older run.
    const std::optional<std::uint64_t> found = newestRun(all);
    QVERIFY(found);
    QCOMPARE(qulonglong(*found), run);
    const RunExtent x = extentOf(*found, 0, all);
    QCOMPARE(!x.headFound                    ? QStringLiteral("unknown")
                 : x.end == RunHead::Running ? QStringLiteral("early")
                                             : QStringLiteral("done"),
             end);
    QCOMPARE(int(x.files), runFiles);
    QStringList got;
    std::uint64_t ok = 0;
    std::optional<std::uint64_t> firstBadSeen;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        // Only what reading the file told is filled in. The expected size and the kinds of sector
        // come from findingsFor, out of the scan and the run's extent.
        FileFindings read;
        read.length = read.read = lengths[i];
        const FileVerdict v = verdictOf(findingsFor(scans[i], x, read));
        got << verdictName(v.verdict);
        ok += v.okBytes;
        // Keeps the first offset seen in file order, so a later file can't replace it with a
        // smaller one.
        if (v.firstBad && !firstBadSeen)
            firstBadSeen = v.firstBad;
    }
    QCOMPARE(got, statuses);
    QCOMPARE(ok, std::uint64_t(okBytes));
    QCOMPARE(firstBadSeen ? int(*firstBadSeen) : -1, firstBad);
    // Zeros alone name no run.
    StampScan zeros;
    const std::vector<std::uint8_t> z(4096, 0);
    zeros.file = 1;
    zeros.add(z.data(), z.size(), 0);
    // A folder of zeros must give no run at all rather than a run number 0, or blank files would
    // be checked against a run that was not there.
    QVERIFY(!newestRun({&zeros}));
}

// Starts the tests without an application object, which is enough here since nothing waits for an
// event loop. The class is complete from its declaration above, so the slots below may be defined
// after this line.
QTEST_APPLESS_MAIN(TstRecords)
namespace {

// A recorded write curve: 64 MiB chunks at the rates given, each for as
// many chunks as its count says.
std::vector<Record> curve(std::initializer_list<std::pair<double, int>> stretches)
{
    // Chunk numbers count on across the stretches, from 1, and each offset is the number less one
    // times 64 MiB (2^26). A chunk at 400 MiB/s takes 64 / 400 * 1000 = 160 ms and one at 50 takes
    // 1280 ms.
    std::vector<Record> out;
    std::uint64_t chunk = 0;
    for (const auto &[mibPerS, chunks] : stretches)
        for (int i = 0; i < chunks; ++i) {
            ++chunk;
            out.emplace_back(std::in_place_type<ChunkRecord>,
                             ChunkRecord{Job::Make, 1, chunk, (chunk - 1) << 26, 64u << 20, 64.0 / mibPerS * 1000, {}});
        }
    return out;
}

}   // namespace

void TstRecords::slowdowns_data()
{
    // 16 chunks make a GiB. The drive slows where the rate over a GiB falls
    // below half the first GiB's median, after the first GiB.
    QTest::addColumn<std::vector<Record>>("records");
    QTest::addColumn<double>("slowsAfter");   // GiB; -1: none
    QTest::addColumn<double>("sustained");   // MiB/s from there on
    QTest::newRow("flat") << curve({{400, 80}}) << -1.0 << 0.0;
    // 24 fast chunks of 16 to the GiB are 1.5 GiB. From there on the rate is 50, under half of the
    // 400 at the start, and stays there for 3.5 GiB.
    QTest::newRow("an early cliff") << curve({{400, 24}, {50, 56}}) << 1.5 << 50.0;
    QTest::newRow("a late cliff") << curve({{400, 376}, {60, 40}}) << 23.5 << 60.0;
    // The last 8 chunks are slow, but they make only half a GiB: too little to tell a lasting drop
    // from a dip.
    QTest::newRow("a cliff too late to tell") << curve({{400, 40}, {50, 8}}) << -1.0 << 0.0;
    // Six slow chunks among 16 bring their average down to 1024 MiB / 9.28 s, about 110 MiB/s,
    // which is below half of 400. A summary that went by the plain average would report a slowdown
    // here; the row expects none.
    QTest::newRow("a dip, not a cliff") << curve({{400, 32}, {50, 6}, {400, 32}}) << -1.0 << 0.0;
    std::vector<Record> noisy;
    std::uint64_t chunk = 0;
    // Ten GiB of rates that jump about without a random generator, so that the row is the same on
    // each run. The steps of 37 spread the rates over 150 to 449.
    for (int i = 0; i < 160; ++i) {
        // 150 to 450 MiB/s, one chunk in five at 120: noise, no cliff.
        const double r = i % 5 == 4 ? 120 : 150 + (i * 37 % 300);
        ++chunk;
        noisy.emplace_back(std::in_place_type<ChunkRecord>,
                           ChunkRecord{Job::Make, 1, chunk, (chunk - 1) << 26, 64u << 20, 64.0 / r * 1000, {}});
    }
    QTest::newRow("noisy without a cliff") << noisy << -1.0 << 0.0;
    // A chunk whose writes all ended while the one before it was still in
    // flight: no time of its own, and no standstill on the curve.
    std::vector<Record> beside = curve({{400, 40}});
    // The 21st chunk, past the first GiB. Taken as 0 MiB/s it would fail the check in slowdowns()
    // that the lowest rate is above zero.
    std::get<ChunkRecord>(beside[20]).ms = 0;
    QTest::newRow("a chunk that took no time of its own") << beside << -1.0 << 0.0;
}

void TstRecords::slowdowns()
{
    QFETCH(std::vector<Record>, records);
    QFETCH(double, slowsAfter);
    QFETCH(double, sustained);
    const CurveSummary s = summarize(speedPoints(records));
    QCOMPARE(s.slowsAfterGiB.has_value(), slowsAfter >= 0);
    if (slowsAfter >= 0) {
        // Compared exactly: the places in the table, 1.5 and 23.5, are whole numbers of sixteenths
        // and have no rounding error. The rate went through a division into milliseconds and back,
        // so it gets a tolerance.
        QCOMPARE(*s.slowsAfterGiB, slowsAfter);
        QVERIFY(std::abs(*s.sustained - sustained) < 0.01);
    }
    QVERIFY(s.min <= s.median && s.median <= s.max && s.min <= s.mean && s.mean <= s.max);
    QVERIFY(s.min > 0);
    QCOMPARE(slowdownHeat(s), QString());   // no temperature told
    // A drive that tells its temperature, a degree warmer each chunk: how
    // hot it was where it slowed, against the start.
    std::vector<Record> warm = records;
    double celsius = 35;
    // Chunk i, counted from 0, gets 35 + i degrees. With the slowdown after 1.5 GiB, the first
    // slow chunk is number 24 and the text has to say 59, with 35 for the start. A summary that
    // took the temperature one chunk off would say 58 or 60.
    for (Record &r : warm)
        std::get<ChunkRecord>(r).celsius = celsius++;
    QCOMPARE(slowdownHeat(summarize(speedPoints(warm))),
             slowsAfter >= 0 ? QStringLiteral("the drive at %1 \u00b0C there, 35 \u00b0C at the start")
                                   .arg(35 + static_cast<int>(slowsAfter * 16))
                             : QString());
}

void TstRecords::csvReadsBack()
{
    // What the window saves (and zfm writes) reads back as the same curve,
    // with its run's facts; a CSV of something else is refused with a reason.
    RecordLog log;
    // This local hides the helper of the same name, which is reached further down as ::run().
    RunRecord run;
    run.program = QStringLiteral("zfm");
    run.started = QStringLiteral("2026-12-20T10:00:00.000Z");
    run.folder = QStringLiteral("/mnt/a,b");
    run.drive.disk = QStringLiteral("sdb");
    run.drive.rotational = true;
    // A mount source a spreadsheet would run as a formula.
    run.drive.source = QStringLiteral("=HYPERLINK(\"http://x\",\"y\")");
    log.runStarted(run);
    for (const Record &r : curve({{400, 3}, {50, 2}}))
        log.chunkDone(std::get<ChunkRecord>(r));
    FileRecord f;
    // This file's bytes are those of the five chunks above. As it has chunks, its own record must
    // not add a point to the curve, or the same data would count twice.
    f.file = 1;
    f.path = QStringLiteral("/mnt/a,b/ZindrelFile0001.junk");
    f.bytes = 5u << 26;
    f.ms = 1000;
    log.fileDone(f);
    FileRecord small;
    small.file = 2;
    small.bytes = 4096;
    small.ms = 2;
    log.fileDone(small);   // a file without chunks is a point of its own
    QString why;
    const std::optional<LoadedRun> back = readRunCsv(log.csv(), &why);
    QVERIFY2(back, qPrintable(why));
    QVERIFY(back->run);
    QCOMPARE(back->run->folder, run.folder);
    QVERIFY2(log.csv().contains(QStringLiteral(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",")),
             qPrintable(log.csv()));
    // The apostrophe that keeps a spreadsheet from running the cell is put there for the file
    // alone; the reader has to take it off again.
    QCOMPARE(back->run->drive.source, run.drive.source);   // read back as it was
    QCOMPARE(back->run->drive.rotational, std::optional<bool>(true));
    QCOMPARE(runName(back->run, "x"), QStringLiteral("sdb /mnt/a,b, 2026-12-20 10:00"));
    // Every fact of a run comes back as it was written (how it reads and
    // writes are not read back).
    RunRecord full = ::run();
    // run() leaves these three unset. Given values here, they take part in the comparison below,
    // which would otherwise compare empty cells for them.
    full.pieces = 2.5;
    full.maxRate = 1.5e6;
    full.leave = 4096;
    // Cleared because the reader does not bring it back: left as Direct, the two CSV lines would
    // differ in that column.
    full.io.reset();
    RecordLog fullLog;
    fullLog.runStarted(full);
    // The run's facts alone would be turned down, as a CSV without a written file or chunk is no
    // curve; the last check of this test shows that refusal.
    for (const Record &r : curve({{400, 3}}))
        fullLog.chunkDone(std::get<ChunkRecord>(r));
    const std::optional<LoadedRun> fullBack = readRunCsv(fullLog.csv(), &why);
    QVERIFY2(fullBack && fullBack->run, qPrintable(why));
    // Comparing the rendered lines covers each column at once, a new one too, without naming the
    // fields here.
    QCOMPARE(csvLine(*fullBack->run), csvLine(full));
    const std::vector<SpeedPoint> a = speedPoints(log.records()), b = speedPoints(back->records);
    QCOMPARE(b.size(), a.size());
    // Three chunks at 400, two at 50 and the small file make six points.
    QCOMPARE(b.size(), std::size_t(6));
    for (std::size_t i = 0; i < a.size(); ++i) {
        QCOMPARE(b[i].gib, a[i].gib);
        QCOMPARE(b[i].chunk, a[i].chunk);
        QVERIFY(std::abs(b[i].mibPerS - a[i].mibPerS) < 0.01);
    }
    // Three refusals follow, each with its own reason in `why`: a foreign header, a reader told to
    // stop by its callback, and a proper header with no rows below it.
    QVERIFY(!readRunCsv(QStringLiteral("name,size\nx,1\n"), &why));
    QVERIFY2(why.contains("not a CSV of this program's records"), qPrintable(why));
    // Given up on when asked to: a Cancel.
    QVERIFY(!readRunCsv(log.csv(), &why, nullptr, [](double) { return false; }));
    QCOMPARE(why, QStringLiteral("given up"));
    QVERIFY(!readRunCsv(csvHeader() + u'\n', &why));
    QVERIFY2(why.contains("no written file or chunk"), qPrintable(why));
}

void TstRecords::fieldsReadAlike_data()
{
    // A chunk record's path and bytes as a CSV cell and as a JSON value
    // (JSON's own text; empty: the field is not there), and what every
    // reader takes from them.
    QTest::addColumn<QString>("csvPath");
    QTest::addColumn<QString>("jsonPath");
    QTest::addColumn<QString>("csvBytes");
    QTest::addColumn<QString>("jsonBytes");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qulonglong>("bytes");
    QTest::newRow("plain") << "/d/a"
                           << "\"/d/a\""
                           << "4096"
                           << "4096"
                           << "/d/a" << 4096ull;
    // An empty JSON text means that the key is left out of the object altogether, while CSV has an
    // empty cell in its place. Both have to read as an empty text and 0.
    QTest::newRow("missing") << ""
                             << ""
                             << ""
                             << ""
                             << "" << 0ull;
    QTest::newRow("a NUL dropped") << QStringLiteral("/d/a%1b").arg(QChar(0)) << "\"/d/a\\u0000b\""
                                   << "1"
                                   << "1"
                                   << "/d/ab" << 1ull;
    // A value of the wrong type counts as missing; it must not make the rest of the record
    // unreadable.
    QTest::newRow("not a string or a number") << ""
                                              << "[1]"
                                              << ""
                                              << "{}"
                                              << "" << 0ull;
    QTest::newRow("negative") << "/d"
                              << "\"/d\""
                              << "-5"
                              << "-5"
                              << "/d" << 0ull;
    QTest::newRow("not whole") << "/d"
                               << "\"/d\""
                               << "1.5"
                               << "1.5"
                               << "/d" << 0ull;
    // 1e30 is above 2^64, about 1.8e19. It has to read as 0, since converting a double that large
    // to an unsigned integer is undefined in C++. The next row shows that the exponent itself is
    // no obstacle: 1e9 is a whole number that fits.
    QTest::newRow("beyond 64 bits") << "/d"
                                    << "\"/d\""
                                    << "1e30"
                                    << "1e30"
                                    << "/d" << 0ull;
    QTest::newRow("written as a real number") << "/d"
                                              << "\"/d\""
                                              << "1e9"
                                              << "1e9"
                                              << "/d" << 1000000000ull;
    // Only CSV has the apostrophe, so only the CSV cell loses it; the JSON text is already the
    // plain "=x".
    QTest::newRow("a spreadsheet's quote") << "'=x"
                                           << "\"=x\""
                                           << "7"
                                           << "7"
                                           << "=x" << 7ull;
}

void TstRecords::fieldsReadAlike()
{
    // The speed graph's reader and the report's take a field the same way
    // from either format, through the one field table.
    QFETCH(QString, csvPath);
    QFETCH(QString, jsonPath);
    QFETCH(QString, csvBytes);
    QFETCH(QString, jsonBytes);
    QFETCH(QString, path);
    QFETCH(qulonglong, bytes);
    // The header is shared by pointer, so that the rows of a table need not hold a copy each. Its
    // last column is one the field table does not know, and both formats carry it, to show that an
    // unknown field is passed over.
    const auto header = std::make_shared<const QStringList>(
        QStringList{"record", "job", "file", "chunk", "folder", "bytes", "ms", "a_later_field"});
    const RecordFields csv(header, {"chunk", "make", "1", "2", csvPath, csvBytes, "10", "x"});
    // Left without its closing brace, which is added at the parse once the optional fields are in.
    QString json = QStringLiteral("{\"record\":\"chunk\",\"job\":\"make\",\"file\":1,\"chunk\":2,"
                                  "\"ms\":10,\"a_later_field\":\"x\"");
    if (!jsonPath.isEmpty())
        json += QStringLiteral(",\"folder\":") + jsonPath;
    if (!jsonBytes.isEmpty())
        json += QStringLiteral(",\"bytes\":") + jsonBytes;
    QJsonParseError e{};
    const QJsonDocument d = QJsonDocument::fromJson((json + u'}').toUtf8(), &e);
    QVERIFY2(e.error == QJsonParseError::NoError, qPrintable(e.errorString()));
    const RecordFields fromJson(d.object());
    // The same checks for both formats, so a rule kept by one reader and not by the other fails
    // here. The text called path in the table travels in the "folder" field.
    for (const RecordFields *f : {&csv, &fromJson}) {
        const ChunkRecord c = chunkRecordOf(*f);
        QCOMPARE(int(c.job), int(Job::Make));
        QCOMPARE(c.chunk, std::uint64_t(2));
        QCOMPARE(c.folder, path);
        QCOMPARE(c.bytes, std::uint64_t(bytes));
        QCOMPARE(c.ms, 10.0);
    }
}

void TstRecords::report_data()
{
    // Records as files hold them, and the rows zfm report makes of them:
    // "host folder job written verdict held write read status" for each.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");
    const QString run = R"({"record":"run","program":"zfm","started":"2026-12-20T10:00:00.000Z","host":"%1",)"
                        R"("job":"%2","folder":"%3","disk":"sdb","disk_model":"Ultra","disk_bytes":32010928128})";
    // One chunk of 64 MiB, so that 1000 ms is a rate of 64 and 500 ms one of 128. The report shows
    // the median of the rates: 96.00 for those two.
    auto chunk = [](const char *job, int file, double ms) {
        return QStringLiteral(R"({"record":"chunk","job":"%1","file":%2,"chunk":1,"offset":0,"bytes":67108864,)"
                              R"("ms":%3,"folder":"/mnt/usb"})")
            .arg(QLatin1String(job))
            .arg(file)
            .arg(ms);
    };
    const QString makeJob =
        R"({"record":"job","job":"make","files":2,"bytes":134217728,"status":"%1","folder":"/mnt/usb"})";
    const QString verifyJob = R"({"record":"job","job":"verify","files":2,"bytes":134217728,"status":"%1",)"
                              R"("ok_bytes":%2,"bad_bytes":%3,"folder":"/mnt/usb"})";
    // The read-back stands behind the make in the same run and ends up in the same row: its chunks
    // give the read rate, its good bytes what is held. The row's status is then that of the verify
    // job, ok, and no longer done.
    QTest::newRow("json: make --verify") << QStringList{run.arg("a", "make", "/mnt/usb"),
                                                        chunk("make", 1, 1000),
                                                        chunk("make", 2, 500),
                                                        makeJob.arg("done"),
                                                        chunk("verify", 1, 250),
                                                        chunk("verify", 2, 250),
                                                        verifyJob.arg("ok").arg(134217728).arg(0)}
                                                .join('\n')
                                         << QStringList{"a /mnt/usb make 134217728 ok 134217728 96.00 256.00 ok"};
    // Half of the bytes came back, so 67108864 of 134217728 are held. There are no verify chunks,
    // which leaves the read rate as "-". The replace turns the template's job from make to fill.
    QTest::newRow("json: a verify mismatch")
        << QStringList{run.arg("b", "fill", "/mnt/usb"), chunk("fill", 1, 1000),
                       makeJob.arg("done").replace("make", "fill"),
                       verifyJob.arg("mismatch").arg(67108864).arg(67108864)}
               .join('\n')
        << QStringList{"b /mnt/usb fill 134217728 mismatch 67108864 64.00 - mismatch"};
    // Check drive's saved report: the fill, its read-back, then the clean-up
    // of its files, which is not what the run found.
    QTest::newRow("json: a drive check, its files deleted after")
        << QStringList{run.arg("b", "fill", "/mnt/usb"), chunk("fill", 1, 1000),
                       makeJob.arg("done").replace("make", "fill"),
                       verifyJob.arg("mismatch").arg(67108864).arg(67108864),
                       R"({"record":"job","job":"delete","files":2,"bytes":0,"status":"done","folder":"/mnt/usb"})"}
               .join('\n')
        << QStringList{"b /mnt/usb fill 134217728 mismatch 67108864 64.00 - mismatch"};
    // Here the delete is what the run was for, so it gives the status. In the row before, the same
    // record came after a check and was left out of the result.
    QTest::newRow("json: zfm delete, a run of its own")
        << QStringList{run.arg("e", "delete", "/mnt/usb"),
                       R"({"record":"job","job":"delete","files":2,"bytes":0,"status":"done","folder":"/mnt/usb"})"}
               .join('\n')
        << QStringList{"e /mnt/usb delete 0 - - - - done"};
    // Without --chunks: the rates are the files' own, reads too.
    auto file = [](const char *job, int n, double ms) {
        return QStringLiteral(R"({"record":"file","job":"%1","file":%2,"bytes":67108864,"ms":%3,"folder":"/mnt/usb"})")
            .arg(QLatin1String(job))
            .arg(n)
            .arg(ms);
    };
    // 64 MiB in 1000 and 2000 ms are 64 and 32 MiB/s, median 48.00; the reads in 500 and 125 ms
    // are 128 and 512, median 320.00.
    QTest::newRow("json: files only, no chunks")
        << QStringList{run.arg("a", "make", "/mnt/usb"),
                       file("make", 1, 1000),
                       file("make", 2, 2000),
                       makeJob.arg("done"),
                       file("verify", 1, 500),
                       file("verify", 2, 125),
                       verifyJob.arg("ok").arg(134217728).arg(0)}
               .join('\n')
        << QStringList{"a /mnt/usb make 134217728 ok 134217728 48.00 320.00 ok"};
    // Of the two bounds the report takes the lower as what is held, 1073737728, one block of 4096
    // bytes below 1 GiB. A probe has no job record, so 0 bytes written.
    QTest::newRow("json: a probe that found a fake")
        << QStringList{run.arg("d", "probe", "/mnt/usb"),
                       R"({"record":"point","job":"probe","round":1,"file":1,"offset":0,"place":4096,"bytes":4096,)"
                       R"("status":"zero","holds_place":null,"folder":"/mnt/usb"})",
                       R"({"record":"probe","job":"probe","status":"counterfeit","held_low":1073737728,)"
                       R"("held_high":1073741824,"folder":"/mnt/usb"})"}
               .join('\n')
        << QStringList{"d /mnt/usb probe 0 counterfeit 1073737728 - - counterfeit"};
    QTest::newRow("json: a stopped run, no host, no disk")
        << QStringList{R"({"record":"run","job":"make","folder":"/mnt/usb"})", chunk("make", 1, 2000),
                       makeJob.arg("stopped")}
               .join('\n')
        << QStringList{" /mnt/usb make 134217728 - - 32.00 - stopped"};
    // The job records come in the opposite order to the runs, so a reader that gave each to the
    // latest run would swap done and failed. The folder is what ties a record to its run.
    QTest::newRow("json: two folders at once, interleaved")
        << QStringList{run.arg("c", "make", "/mnt/a"), run.arg("c", "make", "/mnt/b"),
                       QString(makeJob.arg("done")).replace("/mnt/usb", "/mnt/b"),
                       QString(makeJob.arg("failed")).replace("/mnt/usb", "/mnt/a")}
               .join('\n')
        << QStringList{"c /mnt/a make 134217728 - - - - failed", "c /mnt/b make 134217728 - - - - done"};
    // CSV: an older version's fewer columns, a newer one's more, and the
    // window's, whose records name no folder.
    QTest::newRow("csv of an older version") << "record,job,file,chunk,path,offset,bytes,ms,mib_per_s,files,free_bytes,"
                                                "ok_bytes,bad_bytes,status,host,folder\n"
                                                "run,make,,,,,,,,,,,,,old,/mnt/x\n"
                                                "chunk,make,1,1,,0,67108864,1000.000,64.00,,,,,,,/mnt/x\n"
                                                "job,make,,,,,67108864,1000.000,64.00,1,0,,,done,,/mnt/x\n"
                                             << QStringList{"old /mnt/x make 67108864 - - 64.00 - done"};
    // Read a line at a time: a quoted folder name with a line break in it
    // is one field across two lines.
    QTest::newRow("csv, a folder name across lines")
        << "record,job,file,chunk,path,offset,bytes,ms,mib_per_s,files,free_bytes,ok_bytes,bad_bytes,status,host,"
           "folder\n"
           "run,make,,,,,,,,,,,,,old,\"/mnt/x\ny\"\n"
           "job,make,,,,,67108864,1000.000,64.00,1,0,,,done,,\"/mnt/x\ny\"\n"
        << QStringList{"old /mnt/x\ny make 67108864 - - - - done"};
    // The job and file records name no folder, and the row has to come out under the run's /data
    // all the same. The added last column stands for a field this program does not know.
    QTest::newRow("csv of a newer version, the window's") << csvHeader()
            + ",future_column\nrun,make,,,,,,,,,,,,,,/data,,,zindrelfilemaker,9.9,,win,,,,,,,,,,,,,,,,,,,,,,,,,x\n"
              "file,make,1,,/data/ZindrelFile0001.junk,,1048576,100.000,10.00,,,,,,,,,\n"
              "job,make,,,,,1048576,100.000,10.00,1,0,,,done,,,,\n"
                                                          << QStringList{"win /data make 1048576 - - 10.00 - done"};
}

void TstRecords::report()
{
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    std::vector<ReportRow> got;
    QString why;
    QVERIFY2(readReport(text, "f", got, &why), qPrintable(why));
    // The rows are compared in order, so they are sorted first; the order in which runs stand in
    // the text is not what is checked.
    sortReport(got);
    QStringList shown;
    for (const ReportRow &r : got) {
        // The median alone is shown. A rate that was not measured prints as "-", which keeps it
        // apart from a rate of 0.
        auto rate = [](const std::optional<Rates> &x) { return x ? QString::number(x->median, 'f', 2) : QString("-"); };
        shown << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                     .arg(r.host, r.folder, r.job)
                     .arg(r.written)
                     .arg(r.verdict.isEmpty() ? "-" : r.verdict, r.held ? QString::number(*r.held) : "-", rate(r.write),
                          rate(r.read), r.status);
    }
    QCOMPARE(shown, rows);
    // Each rendering has a row a run; text fits its width.
    std::vector<QStringList> csv;
    std::vector<qsizetype> csvLines;
    // Counted after parsing, with one row more for the header. Counting line breaks would be wrong
    // for the folder whose name holds one. In JSON that break is escaped, so there the lines can
    // be counted.
    csvTable(reportCsv(got), csv, csvLines);
    QCOMPARE(csv.size(), rows.size() + 1);
    QCOMPARE(reportJson(got).count('\n'), qsizetype(rows.size()));
    for (const QString &line : reportText(got, 60).split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.size() <= 60, qPrintable(line));
}

void TstRecords::reportOfDamagedRecords()
{
    // A byte count that is no count reads as none, not as 16 million TiB; a
    // line that is no JSON record is counted, so that the caller can say so.
    const QString text =
        QStringList{R"({"record":"run","job":"make","host":"a","folder":"/mnt/usb"})",
                    R"({"record":"job","job":"make","files":1,"bytes":-16,"status":"done","folder":"/mnt/usb"})",
                    R"({"record":"job","job":"ma)", "not json", ""}
            .join('\n');
    std::vector<ReportRow> got;
    QString why;
    std::size_t malformed = 0;
    QVERIFY2(readReport(text, "f", got, &why, &malformed), qPrintable(why));
    // The damaged lines cost nothing but themselves: the run before them still makes its row. Two
    // lines are counted as malformed, the one cut off and the one that is no JSON; the empty last
    // line isn't.
    QCOMPARE(got.size(), std::size_t(1));
    QCOMPARE(got[0].written, std::uint64_t(0));
    QCOMPARE(malformed, std::size_t(2));
}

void TstRecords::metricsOfRuns()
{
    // A monitoring system keeps one sample a series: the newest run of each
    // host, folder, drive and job. Names that a label would break on are
    // escaped, what a run lacks is left out, and the text ends as
    // OpenMetrics asks.
    ReportRow older;
    older.host = "a";
    older.folder = "/mnt/usb";
    older.disk = "sdb";
    older.diskModel = "Stick";
    older.diskSerial = "AA01";
    older.job = "fill";
    older.started = "2026-12-20T10:00:00.000Z";
    older.written = 1024;
    older.verdict = "ok";
    older.status = "done";
    // A copy, so that host, folder, drive and job are the same and the two make one series. Only
    // the later start decides which of them is reported, and the older run's 1024 bytes must not
    // show up.
    ReportRow newer = older;
    newer.started = "2026-12-21T10:00:00.500Z";
    newer.written = 268435456;
    newer.verdict = "mismatch";
    newer.held = 134217728;
    newer.write = Rates{20.5, 10, 30};
    ReportRow odd;
    odd.host = "b";
    // The quote, the backslash and the line break have escapes in a label. The escape character
    // has none, and the expected text has "?" in its place.
    odd.folder = "/mnt/\"x\"\\y\nz\x1b";
    odd.job = "make";
    odd.status = "failed";
    const QString labels =
        R"({host="a",folder="/mnt/usb",disk="sdb",disk_model="Stick",disk_serial="AA01",job="fill"})";
    const QString oddLabels =
        R"({host="b",folder="/mnt/\"x\"\\y\nz?",disk="",disk_model="",disk_serial="",job="make"})";
    const QString text = reportMetrics({older, newer, odd});
    // Keeps the lines that start with a small letter, which are the samples; the HELP, TYPE and
    // EOF lines start with "#".
    const QStringList samples = text.split(u'\n').filter(QRegularExpression("^[a-z]"));
    // The samples are grouped by metric. The rate is given in bytes: 20.5 * 1048576 = 21495808.
    // The failed run has no start, verdict or held bytes, so it shows up under written bytes and
    // run_failed and nowhere else. The verdict sample is built by dropping the closing brace of
    // the labels and adding one more.
    QCOMPARE(samples,
             (QStringList{"zfm_last_run_timestamp_seconds" + labels + " 1797847200.5",
                          "zfm_written_bytes" + labels + " 268435456", "zfm_written_bytes" + oddLabels + " 0",
                          "zfm_held_bytes" + labels + " 134217728", "zfm_write_bytes_per_second" + labels + " 21495808",
                          "zfm_data_lost" + labels + " 1", "zfm_run_failed" + labels + " 0",
                          "zfm_run_failed" + oddLabels + " 1",
                          "zfm_verdict" + labels.chopped(1) + R"(,verdict="mismatch"} 1)"}));
    QVERIFY(text.contains("# HELP zfm_written_bytes Bytes the run wrote.\n# TYPE zfm_written_bytes gauge\n"));
    QVERIFY(text.endsWith("\n# EOF\n"));
    // All eight metrics are declared even when there are no runs to report.
    QCOMPARE(reportMetrics({}).count("# TYPE"), 8);
}

void TstRecords::reportColumns()
{
    // Scripts read these columns by name: CSV flattens a rate into three
    // columns, JSON keeps it as one object; what a row lacks is empty in CSV
    // and null in JSON, and a text that needs it is quoted (a text that a
    // spreadsheet would take for a formula, as "-" is, gets an apostrophe).
    ReportRow full;
    full.host = "a";
    full.folder = "/mnt/usb, 2";
    full.disk = "sdb";
    full.diskModel = "Stick";
    full.diskSerial = "AA01";
    full.diskBytes = 16000000000;
    full.job = "fill";
    full.started = "2026-12-21T10:00:00";
    full.written = 268435456;
    full.verdict = "mismatch";
    full.held = 134217728;
    // The third decimal shows the rounding: the highest rate has to read 30.13 in CSV and in JSON
    // alike. The place of the slowdown is treated differently, 1.3 in CSV and 1.26 in JSON.
    full.write = Rates{20.5, 10, 30.126};
    full.slowsAfterGiB = 1.26;
    full.status = "done";
    full.source = "-";
    ReportRow bare;
    bare.job = "make";
    bare.status = "failed";
    const QStringList csv = reportCsv({full, bare}).split('\n');
    // The header, two rows and the empty text behind the last line break.
    QCOMPARE(csv.size(), 4);
    QCOMPARE(csv[0],
             QString("host,folder,disk,disk_model,disk_bytes,job,started,written_bytes,verdict,held_bytes,"
                     "write_median,write_min,write_max,read_median,read_min,read_max,slows_after_gib,status,"
                     "source,disk_serial"));
    QCOMPARE(csv[1],
             QString("a,\"/mnt/usb, 2\",sdb,Stick,16000000000,fill,2026-12-21T10:00:00,268435456,mismatch,"
                     "134217728,20.50,10.00,30.13,,,,1.3,done,'-,AA01"));
    // A run without figures still has its 20 columns. The bytes written are 0, as they are a plain
    // number, while what was not measured is left empty.
    QCOMPARE(csv[2], QString(",,,,,make,,0,,,,,,,,,,failed,,"));
    const QStringList json = reportJson({full, bare}).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(json.size(), 2);
    const QJsonObject f = QJsonDocument::fromJson(json[0].toUtf8()).object();
    QCOMPARE(f["record"].toString(), QString("report"));
    QCOMPARE(f["folder"].toString(), full.folder);
    QCOMPARE(f["disk_bytes"].toDouble(), 16e9);
    QCOMPARE(f["write"].toObject()["max"].toDouble(), 30.13);
    QVERIFY(f["read"].isNull());
    QCOMPARE(f["slows_after_gib"].toDouble(), 1.26);
    const QJsonObject b = QJsonDocument::fromJson(json[1].toUtf8()).object();
    QVERIFY(b["verdict"].isNull());
    QVERIFY(b["held_bytes"].isNull());
    QCOMPARE(b["host"].toString(), QString());
    // The keys are the same for a full and a bare row: what is missing is null and not left out,
    // so a script can ask for a key without first checking that it is there.
    QCOMPARE(b.keys(), f.keys());
}

#include "tst_records.moc"
