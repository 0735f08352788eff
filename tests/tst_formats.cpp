// SPDX-License-Identifier: GPL-3.0-or-later
// The number texts, lenient conversion, names and lines that every caption and
// file of the program is built from.
#include "jobs/junkfiles.h"
#include "jobs/results.h"
#include "storage/formats.h"
#include "storage/freespace.h"
#include "tests/support/testfs.h"

#include <QTest>
#include <cstdio>

using namespace zfm;

// Pins down the exact texts the program writes for numbers, file names and result lines, and what
// it reads back from such texts. Most tests are table-driven: a _data method fills rows, and the
// method of the same name fetches one row and compares it with the real function's result. Around
// that, initTestCase_data adds a global table, so Qt Test runs each test once per locale. init
// puts the locale in force before a row and cleanup returns to the C locale after it, so no row
// depends on what an earlier one left set.
class TstFormats : public QObject {
    Q_OBJECT
private slots:
    // Every test runs in the C locale and in one with a decimal comma: the
    // program's numbers use "." whatever the locale.
    void initTestCase_data();
    void init();
    void cleanup() { test::useCLocale(); }
    void text_data();
    void text();
    void lenient_data();
    void lenient();
    void halfEven_data();
    void halfEven();
    void names();
    void junkNumbers_data();
    void junkNumbers();
    void outsideText_data();
    void outsideText();
};

void TstFormats::initTestCase_data()
{
    // Rows here form Qt Test's global table: the tests' own rows are repeated for each of these
    // two, which is why the test bodies never mention a locale.
    QTest::addColumn<bool>("decimalComma");
    QTest::newRow("C locale") << false;
    QTest::newRow("decimal-comma locale") << true;
}

void TstFormats::init()
{
    // The plain QFETCH would look in the running test's own table; the locale flag is in the
    // global one.
    QFETCH_GLOBAL(bool, decimalComma);
    QString why;
    // A machine without a suitable locale skips the second pass with the helper's reason instead
    // of failing it.
    if (decimalComma && !test::useDecimalCommaLocale(&why))
        QSKIP(qPrintable(why));
    if (decimalComma) {   // the locale is really in force for the C library
        char buf[16];
        // snprintf takes its decimal sign from the C library's locale, so "2,5" proves the switch
        // took effect. Without this check the second pass could quietly repeat the first and prove
        // nothing.
        std::snprintf(buf, sizeof buf, "%.1f", 2.5);
        QCOMPARE(QByteArray(buf), QByteArray("2,5"));
    }
}

// One row per formatted number: which format, the value, the text.
void TstFormats::text_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain whole") << "plain" << 1024.0 << "1024";
    QTest::newRow("plain fraction") << "plain" << 2.5 << "2.5";
    // This is 2^32, one more than an unsigned 32-bit integer holds, so a detour through such a
    // type would show up here.
    QTest::newRow("plain above 32 bits") << "plain" << 4294967296.0 << "4294967296";
    QTest::newRow("plain 15 digits") << "plain" << 123456789012345.0 << "123456789012345";
    // Fifteen significant digits are kept, so a third ends after fifteen threes.
    QTest::newRow("plain cut to 15 digits") << "plain" << 1.0 / 3.0 << "0.333333333333333";
    QTest::newRow("plain two decimals") << "plain" << 1234.56 << "1234.56";
    QTest::newRow("plain zero") << "plain" << 0.0 << "0";
    // Negative zero equals zero in a comparison but still carries a sign bit, which printf would
    // show as "-0". The text must not have the sign.
    QTest::newRow("plain negative zero") << "plain" << -0.0 << "0";
    QTest::newRow("plain negative") << "plain" << -2.5 << "-2.5";
    // 10^15 needs sixteen digits, one more than the fifteen kept, so it turns to the exponent
    // form; the fifteen-digit row above is still written out.
    QTest::newRow("plain 10^15") << "plain" << 1e15 << "1E+15";
    QTest::newRow("plain small") << "plain" << 0.0001 << "0.0001";
    // The lower switch to an exponent lies between this value and the 0.0001 of the row before;
    // the exponent has at least two digits.
    QTest::newRow("plain tiny") << "plain" << 0.00001 << "1E-05";
    QTest::newRow("plain 3751.25") << "plain" << 3751.25 << "3751.25";
    // 1024 / 1048576 is about 0.00098, so a value that is not zero may still show as "0.00".
    QTest::newRow("0.00 small") << "0.00" << 1024.0 / 1048576.0 << "0.00";
    QTest::newRow("0.00 whole") << "0.00" << 64.0 << "64.00";
    QTest::newRow("0.00 rounds") << "0.00" << 1.236 << "1.24";
    // 64 MiB in 1250 ms: 67108864 / 1250 / 1024 is 52.4288, shown with one decimal as 52.4.
    QTest::newRow("0.0 rate") << "0.0" << 67108864.0 / 1250 / 1024 << "52.4";
    // 5000 / 1024 is 4.8828, which rounds to 4.9; cutting it off would give 4.8.
    QTest::newRow("0.0 rounds up") << "0.0" << 5000.0 / 1024 << "4.9";
    QTest::newRow("0.0 zero") << "0.0" << 0.0 << "0.0";
    QTest::newRow("#,### grouped") << "#,###" << 1250.0 << "1,250";
    QTest::newRow("#,### millions") << "#,###" << 12345678.0 << "12,345,678";
    QTest::newRow("#,### small") << "#,###" << 31.0 << "31";
    // Zero has no digit to show in this format and gives an empty text, unlike the plain and fixed
    // formats, which write a 0.
    QTest::newRow("#,### nothing for 0") << "#,###" << 0.0 << "";
    QTest::newRow("0000 pads") << "0000" << 3.0 << "0003";
    // The width is a minimum: 10000 keeps its five digits rather than losing one to fit four.
    QTest::newRow("0000 grows") << "0000" << 10000.0 << "10000";
    QTest::newRow("000 pads") << "000" << 7.0 << "007";
    QTest::newRow("000 grows") << "000" << 1000.0 << "1000";
}

void TstFormats::text()
{
    // The format column is only a tag that picks the function to call. A new tag needs its own
    // branch, since the last else sends every tag not named before it to padding with three
    // digits.
    QFETCH(QString, format);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QString got;
    if (format == u"plain")
        got = plain(value);
    else if (format == u"0.00")
        got = fixed(value, 2);
    else if (format == u"0.0")
        got = fixed(value, 1);
    else if (format == u"#,###")
        got = grouped(value);
    else if (format == u"0000")
        got = padded(value, 4);
    else
        got = padded(value, 3);
    QCOMPARE(got, expected);
}

void TstFormats::lenient_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    // Reading stops at the first character that cannot continue the number, so this is 3 and not
    // the quotient 0.1875.
    QTest::newRow("fraction of a run") << "3/16" << 3.0;
    QTest::newRow("number and words") << "10 files" << 10.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("negative decimal") << "-2.5" << -2.5;
    // Text with no number at its start counts as 0, the same as an empty text, so the result alone
    // cannot tell the two from a typed 0.
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("leading blanks") << "  42" << 42.0;
    QTest::newRow("point first") << ".5" << 0.5;
    QTest::newRow("second point ends it") << "1.2.3" << 1.2;
    QTest::newRow("sign alone") << "-" << 0.0;
    // The letter e ends the number here, where strtod would go on and return 1000.
    QTest::newRow("no exponent") << "1e3" << 1.0;
    QTest::newRow("big") << "4294967296" << 4294967296.0;
    QTest::newRow("size with a fraction") << "1500.5" << 1500.5;
    // This row matters most in the decimal-comma pass, where a conversion that followed the locale
    // would return 2.5.
    QTest::newRow("comma is not a point") << "2,5" << 2.0;
    QTest::newRow("plus sign") << "+7.25" << 7.25;
    // Four hundred nines are far beyond the largest double, about 1.8e308; the result is infinity,
    // not an error or 0.
    QTest::newRow("beyond a double") << QString(400, u'9') << qInf();
    // The value is 10^-401, smaller than any positive double, so it comes out as 0.
    QTest::newRow("below a double") << "0." + QString(400, u'0') + "1" << 0.0;
}

void TstFormats::lenient()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a tiny relative difference, but against an expected 0 that allowance
    // vanishes and only a zero passes.
    QCOMPARE(toNumber(text), expected);
}

void TstFormats::halfEven_data()
{
    QTest::addColumn<double>("bytes");
    QTest::addColumn<double>("mb");
    // 131072 / 1048576 is exactly 0.125, a true tie at two decimals. 12.5 hundredths go to the
    // even 12, where rounding half up would give 0.13.
    QTest::newRow("0.125 to even") << 131072.0 << 0.12;
    // 37.5 hundredths go up to 38, since 38 is the even neighbour; together with the row before,
    // this rules out always rounding ties down.
    QTest::newRow("0.375 to even") << 393216.0 << 0.38;
    QTest::newRow("5.125 to even") << 5373952.0 << 5.12;
    // 1000000 / 1048576 is about 0.9537, so the nearest value decides and evenness plays no part.
    QTest::newRow("not a tie") << 1000000.0 << 0.95;
    QTest::newRow("one GiB") << 1073741824.0 << 1024.0;
    QTest::newRow("nothing") << 0.0 << 0.0;
    QTest::newRow("1.5 shows without zero") << 1572864.0 << 1.5;
}

void TstFormats::halfEven()
{
    QFETCH(double, bytes);
    QFETCH(double, mb);
    QCOMPARE(bytesToMB(bytes), mb);
    // These ties are independent of the row and are checked with each one. Halves are exact in
    // binary, so 2.5 and 3.5 are real ties.
    QCOMPARE(roundHalfEven(2.5), 2.0);
    QCOMPARE(roundHalfEven(3.5), 4.0);
    // The result may be negative zero, which QCOMPARE accepts as equal to 0.0.
    QCOMPARE(roundHalfEven(-0.5), 0.0);
}

void TstFormats::names()
{
    QCOMPARE(junkName("/data/t", 1), QStringLiteral("/data/t/ZindrelFile0001.junk"));
    QCOMPARE(junkName("/data/t", 10000), QStringLiteral("/data/t/ZindrelFile10000.junk"));
    // The separator is added even after a folder that is "/" itself; Linux resolves the doubled
    // slash to the same file.
    QCOMPARE(junkName("/", 3), QStringLiteral("//ZindrelFile0003.junk"));
    QCOMPARE(fragName("/d/work", 7), QStringLiteral("/d/work/ZindrelFileflg007.junk"));
    QCOMPARE(fragName("/d", 1000), QStringLiteral("/d/ZindrelFileflg1000.junk"));
    QCOMPARE(probeLeaf(1), QStringLiteral("ZindrelFileprobe1.junk"));
    QVERIFY(matchesJunk(probeLeaf(12).toUtf8(), kJunkPrefix));   // zfm delete and fill clear it

    // The general prefix takes in numbered and fragmented files alike, and even a name without a
    // number.
    QVERIFY(matchesJunk("ZindrelFile0001.junk", kJunkPrefix));
    QVERIFY(matchesJunk("ZindrelFileflg001.junk", kJunkPrefix));
    QVERIFY(matchesJunk("ZindrelFile.junk", kJunkPrefix));
    // The fragment prefix is the narrower one: it must not pick up plain numbered files, as the
    // next line checks.
    QVERIFY(matchesJunk("ZindrelFileflg001.junk", kFragPrefix));
    QVERIFY(!matchesJunk("ZindrelFile0001.junk", kFragPrefix));
    // The whole ".junk" ending and the exact case of the prefix are required, so near misses are
    // not taken for the program's own files.
    QVERIFY(!matchesJunk("ZindrelFile0001.txt", kJunkPrefix));
    QVERIFY(!matchesJunk("zindrelfile0001.junk", kJunkPrefix));
    QVERIFY(!matchesJunk("ZindrelFile.jun", kJunkPrefix));

    // The arguments are number, milliseconds and bytes. The line joins the formats tested above:
    // number padded to four, time grouped, rate with one decimal.
    QCOMPARE(resultLine(3, 1250, 67108864), QStringLiteral("0003 : 1,250mSec :52.4Mbyte/S"));
    QCOMPARE(resultLine(2, 32, 65536), QStringLiteral("0002 : 32mSec :2.0Mbyte/S"));
    // The size of one file and the total are separate arguments: 4 x 67108864 bytes in 5000 ms is
    // 52.4288, shown as 52.4.
    QCOMPARE(fragmentSummary(67108864, 4, 67108864.0 * 4, 5000), QStringLiteral("64.00Mbyte X 4 : 52.4Mbyte/sec"));
    QCOMPARE(fragmentSummary(1024, 2, 2048, 16), QStringLiteral("0.00Mbyte X 2 : 0.1Mbyte/sec"));
    // A count with a fraction is shown as it is: 2.5 files of 1024 bytes are 2560 bytes, and 2560
    // / 16 / 1024 is 0.156, shown as 0.2.
    QCOMPARE(fragmentSummary(1024, 2.5, 2560, 16), QStringLiteral("0.00Mbyte X 2.5 : 0.2Mbyte/sec"));
    // The caption begins with a blank and uses the plain format, so thousands are not grouped.
    QCOMPARE(freeCaption(1234.56), QStringLiteral(" 1234.56 Mbyte Free"));
    QCOMPARE(freeCaption(0), QStringLiteral(" 0 Mbyte Free"));
}

void TstFormats::junkNumbers_data()
{
    // The number a name in the folder's listing carries, as bytes: only the
    // names this program gives have one.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<qlonglong>("number");   // -1: none
    QTest::addColumn<bool>("fragment");
    // Leading zeros do not make the number octal: 0012 is 12, not 10.
    QTest::newRow("numbered") << QByteArray("ZindrelFile0012.junk") << 12ll << false;
    QTest::newRow("past 9999") << QByteArray("ZindrelFile10000.junk") << 10000ll << false;
    QTest::newRow("fragmented") << QByteArray("ZindrelFileflg003.junk") << 3ll << true;
    QTest::newRow("no digits") << QByteArray("ZindrelFile.junk") << -1ll << false;
    QTest::newRow("not only digits") << QByteArray("ZindrelFile12a.junk") << -1ll << false;
    // File names on Linux are bytes and need not be valid UTF-8, so such a name must be turned
    // down without being decoded first.
    QTest::newRow("not UTF-8") << QByteArray("ZindrelFile\xff\xfe.junk") << -1ll << false;
    // Twenty nines exceed 18446744073709551615, the largest 64-bit value; the name counts as
    // having no number rather than a wrapped one.
    QTest::newRow("more digits than a number holds")
        << QByteArray("ZindrelFile" + QByteArray(20, '9') + ".junk") << -1ll << false;
    QTest::newRow("not a junk name") << QByteArray("ZindrelFile0001.txt") << -1ll << false;
}

void TstFormats::junkNumbers()
{
    QFETCH(QByteArray, name);
    QFETCH(qlonglong, number);
    QFETCH(bool, fragment);
    const std::optional<std::uint64_t> got = junkNumber(name);
    // An absent number becomes -1 so that both outcomes fit in one column.
    QCOMPARE(got ? qlonglong(*got) : -1ll, number);
    QCOMPARE(isFragmentName(name), fragment);
}

// Texts from outside (names, hosts, mount sources) as a terminal line and a
// spreadsheet cell show them.
void TstFormats::outsideText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");   // shownText
    QTest::addColumn<QString>("escaped");   // escapedControls
    QTest::addColumn<QString>("cell");   // neutralCsvText
    QTest::newRow("plain") << "ZindrelFile0001.junk"
                           << "ZindrelFile0001.junk"
                           << "ZindrelFile0001.junk"
                           << "ZindrelFile0001.junk";
    // A quote or backslash alone does not cause quoting; the rows below show that control
    // characters do.
    QTest::newRow("quotes and backslashes alone stay") << "it's a\\b"
                                                       << "it's a\\b"
                                                       << "it's a\\b"
                                                       << "it's a\\b";
    // The terminal forms keep this on one line, so it cannot pass for a line of the program's own.
    // The cell keeps the real newline, as only its start matters to a spreadsheet.
    QTest::newRow("a newline with a forged line") << "a\nverdict: ok"
                                                  << "'a\\nverdict: ok'"
                                                  << "a\\nverdict: ok"
                                                  << "a\nverdict: ok";
    // Sent raw, these bytes would set a terminal's title and clear its screen.
    QTest::newRow("a terminal's escapes") << QString::fromUtf8("x\x1b]0;t\x07\x1b[2J") << "'x\\e]0;t\\a\\e[2J'"
                                          << "x\\e]0;t\\a\\e[2J" << QString::fromUtf8("x\x1b]0;t\x07\x1b[2J");
    // The cell form adds an apostrophe to a text that already starts with one. Otherwise reading
    // the cell back would strip the text's own and return "x".
    QTest::newRow("a leading quote, kept through a spreadsheet") << "'x"
                                                                 << "'x"
                                                                 << "'x"
                                                                 << "''x";
    // The tab forces quoting, and only then must the inner quote be escaped, or it would end the
    // quoted text early.
    QTest::newRow("a quote within a quoted name") << "it's\t"
                                                  << "'it\\'s\\t'"
                                                  << "it's\\t"
                                                  << "it's\t";
    // The bytes C2 9B are U+009B, a control character beyond ASCII. The literal is split because a
    // hex escape takes in every hex digit after it, and b is one.
    QTest::newRow("C1 and DEL") << QString::fromUtf8("a\xc2\x9b"
                                                     "b\x7f")
                                << "'a\\x9bb\\x7f'"
                                << "a\\x9bb\\x7f"
                                << QString::fromUtf8("a\xc2\x9b"
                                                     "b\x7f");
    // U+202E reverses the display order of what follows, so a name could look like another. It is
    // split for the same reason: e is a hex digit.
    QTest::newRow("a turn of direction") << QString::fromUtf8("gnp.\xe2\x80\xae"
                                                              "exe")
                                         << "'gnp.\\u202eexe'"
                                         << "gnp.\\u202eexe"
                                         << QString::fromUtf8("gnp.\xe2\x80\xae"
                                                              "exe");
    // Bytes above 127 are not suspect in themselves; ordinary letters pass through every form
    // unchanged.
    QTest::newRow("non-ASCII letters stay")
        << QString::fromUtf8("\xe3\x83\x95\xe3\x82\xa9") << QString::fromUtf8("\xe3\x83\x95\xe3\x82\xa9")
        << QString::fromUtf8("\xe3\x83\x95\xe3\x82\xa9") << QString::fromUtf8("\xe3\x83\x95\xe3\x82\xa9");
    // A spreadsheet runs a cell that starts with an equals sign as a formula; the leading
    // apostrophe makes it text. A terminal has no such rule, so the other forms stay as they are.
    QTest::newRow("a formula") << "=HYPERLINK(\"http://x\",\"y\")"
                               << "=HYPERLINK(\"http://x\",\"y\")"
                               << "=HYPERLINK(\"http://x\",\"y\")"
                               << "'=HYPERLINK(\"http://x\",\"y\")";
    QTest::newRow("plus, minus, at") << "+1"
                                     << "+1"
                                     << "+1"
                                     << "'+1";
    QTest::newRow("a leading minus") << "-cmd"
                                     << "-cmd"
                                     << "-cmd"
                                     << "'-cmd";
    QTest::newRow("at") << "@SUM(A1)"
                        << "@SUM(A1)"
                        << "@SUM(A1)"
                        << "'@SUM(A1)";
    QTest::newRow("a path") << "/dev/sdb1"
                            << "/dev/sdb1"
                            << "/dev/sdb1"
                            << "/dev/sdb1";
    QTest::newRow("empty") << ""
                           << ""
                           << ""
                           << "";
}

void TstFormats::outsideText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QString, escaped);
    QFETCH(QString, cell);
    QCOMPARE(shownText(text), shown);
    QCOMPARE(escapedControls(text), escaped);
    QCOMPARE(neutralCsvText(text), cell);
    // The round trip holds for every row, including those whose text starts with an apostrophe of
    // its own.
    QCOMPARE(csvCellText(cell), text);   // read back as it was
}

// No application object is created; the functions tested here are plain conversions that run
// without one.
QTEST_APPLESS_MAIN(TstFormats)
#include "tst_formats.moc"
