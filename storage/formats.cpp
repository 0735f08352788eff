// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/formats.h"

#include <QLocale>
#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>

namespace zfm {

// Converts between numbers, text and file names. Sizes become whole bytes in settingBytes();
// toNumber() reads as much of a text as looks like a number, while parseWhole() takes the text
// entirely or not at all. The number writers round halves away from zero, except plain(), which
// keeps 15 significant digits, and the numbered junk and fragment names are built on padded().
// Text for display goes through one shared test for control characters and one escaper, and the
// last two functions add and remove the apostrophe that guards a CSV cell.
std::uint64_t settingBytes(double size)
{
    // Written as a negated comparison so that NaN, which fails every comparison, gives 0 as well.
    if (!(size >= 0.5))
        return 0;
    // This is 2^64, the first value a 64-bit count cannot hold; converting it would be undefined,
    // so it is capped here.
    if (size >= 18446744073709551616.0)
        return UINT64_MAX;
    const double chunks = std::floor(size / static_cast<double>(kChunkBytes));
    const double rest = size - static_cast<double>(kChunkBytes) * chunks;
    // Rounding one less and adding the one back sends halves to the odd neighbour: 0.5 gives 1,
    // 1.5 gives 1 and 2.5 gives 3. The test for 0.5 also keeps a negative result, such as 0.3 -
    // 1.0 rounded to -1, out of the unsigned conversion.
    const std::uint64_t restBytes = rest >= 0.5 ? static_cast<std::uint64_t>(roundHalfEven(rest - 1.0)) + 1 : 0;
    return static_cast<std::uint64_t>(chunks) * kChunkBytes + restBytes;
}

double roundHalfEven(double x)
{
    // nearbyint follows the rounding mode, which is to-nearest-even unless
    // someone changed it; keep that assumption local.
    const int saved = std::fegetround();
    if (saved != FE_TONEAREST)
        std::fesetround(FE_TONEAREST);
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    const double r = std::nearbyint(x);
    if (saved != FE_TONEAREST)
        std::fesetround(saved);
    return r;
}

// Reads the number at the start of the text and ignores the rest: "12.5abc" gives 12.5. Exponents
// are not read, so "1e5" gives 1, and a text without digits gives 0.
double toNumber(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    QByteArray num;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        num += static_cast<char>(text[i++].unicode());
    bool digits = false, point = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c >= u'0' && c <= u'9') {
            num += static_cast<char>(c.unicode());
            digits = true;
        } else if (c == u'.' && !point) {
            num += '.';
            point = true;
        } else {
            break;
        }
    }
    if (!digits)
        return 0.0;
    // from_chars reads "." as the decimal point whatever the locale; it takes
    // no "+" of its own.
    const char *b = num.constData(), *e = b + num.size();
    const bool negative = *b == '-';
    if (*b == '+' || *b == '-')
        ++b;
    double v = 0;
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large for a double, or a fraction too small for one.
        const char *point = std::find(b, e, '.');
        // A digit other than 0 before the point means the value was too large; otherwise it was
        // too small and becomes 0. Without a point, the search covers the whole number.
        const bool whole = std::any_of(b, point, [](char c) { return c != '0'; });
        v = whole ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -v : v;
}

// Blanks around the number are allowed, anything else beside it is not. On failure *out keeps its
// old value; a null `out` only asks whether the text is a number.
bool parseWhole(const QString &text, double *out)
{
    bool ok = false;
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (ok && out)
        *out = v;
    return ok;
}

QString plain(double x)
{
    if (x == 0.0)
        return QStringLiteral("0");   // also -0
    if (!std::isfinite(x))
        return QString::number(x);
    // The general form with 15 significant digits, as %.15G gives in the C
    // locale, whatever the locale of the program is.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
    // Upper case affects the exponent alone: 1e20 comes out as "1E+20".
    return QString::fromLatin1(buf, r.ptr - buf).toUpper();
}

static double roundHalfAway(double x)
{
    return std::round(x);
}

QString fixed(double x, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    // Rounding before formatting settles the halves: 0.125 with 2 decimals becomes 12.5, then 13,
    // then "0.13".
    double r = roundHalfAway(x * scale) / scale;
    if (r == 0.0)
        r = 0.0;   // no "-0.0"
    return QString::number(r, 'f', decimals);
}

QString grouped(double x)
{
    const double r = roundHalfAway(x);
    // Whatever rounds to zero, such as 0.4, gives an empty text, not "0".
    if (r == 0.0)
        return QString();
    QString digits = QString::number(std::fabs(r), 'f', 0);
    // Works from the right so that earlier positions stay valid: "1234567" becomes "1234,567",
    // then "1,234,567". Stopping at 0 keeps "123" free of a leading comma.
    for (qsizetype pos = digits.size() - 3; pos > 0; pos -= 3)
        digits.insert(pos, u',');
    return r < 0 ? u'-' + digits : digits;
}

QString padded(double x, int digits)
{
    const double r = roundHalfAway(x);
    // The width counts digits only and the sign is put in front: -7 with 4 digits gives "-0007".
    // Longer numbers are not cut, so 12345 stays whole.
    QString s = QString::number(std::fabs(r), 'f', 0).rightJustified(digits, u'0');
    return r < 0 ? u'-' + s : s;
}

QString junkLeaf(double number)
{
    return kJunkPrefix + padded(number, 4) + kJunkSuffix;
}

QString fragLeaf(double number)
{
    return kFragPrefix + padded(number, 3) + kJunkSuffix;
}

QString probeLeaf(std::uint64_t number)
{
    // Written from the integer itself, since a double would lose digits above 2^53.
    return kProbePrefix + QString::number(number) + kJunkSuffix;
}

QString speedLeaf()
{
    return kSpeedPrefix + kJunkSuffix;
}

QString junkName(const QString &folder, double number)
{
    return folder + u'/' + junkLeaf(number);
}

QString fragName(const QString &folder, double number)
{
    return folder + u'/' + fragLeaf(number);
}

bool matchesJunk(const QByteArray &entryName, const QString &prefix)
{
    const QByteArray p = prefix.toLatin1(), suffix = kJunkSuffix.toLatin1();
    // The length test stops the prefix and suffix from matching on shared bytes. What lies between
    // them is not checked and may be empty, as in speedLeaf().
    return entryName.size() >= p.size() + suffix.size() && entryName.startsWith(p) && entryName.endsWith(suffix);
}

namespace {

bool isControl(char32_t c)
{
    // C0 and C1 controls, the line and paragraph separators, and the marks
    // that turn the direction of what follows them.
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069);
}

void escapeInto(QString &out, char32_t c)
{
    switch (c) {
    case U'\a':
        out += QStringLiteral("\\a");
        return;
    case U'\b':
        out += QStringLiteral("\\b");
        return;
    case U'\t':
        out += QStringLiteral("\\t");
        return;
    case U'\n':
        out += QStringLiteral("\\n");
        return;
    case U'\v':
        out += QStringLiteral("\\v");
        return;
    case U'\f':
        out += QStringLiteral("\\f");
        return;
    case U'\r':
        out += QStringLiteral("\\r");
        return;
    case 0x1b:
        out += QStringLiteral("\\e");
        return;
    default:
        if (c < 0x100)
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
    }
}

bool holdsControl(const QString &text)
{
    return std::ranges::any_of(text.toUcs4(), isControl);
}

}   // namespace

QString shownText(const QString &text)
{
    if (!holdsControl(text))
        return text;
    QString out = QStringLiteral("'");
    for (const char32_t c : text.toUcs4()) {
        // Once the text is quoted, its own quotes and backslashes are escaped too, so a typed
        // backslash and n differ from an escaped line break. Text without controls was returned
        // above, unquoted and unchanged.
        if (c == U'\'' || c == U'\\')
            out += u'\\' + QString::fromUcs4(&c, 1);
        else if (isControl(c))
            escapeInto(out, c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out + u'\'';
}

// Adds no quotes and leaves backslashes alone, so the result cannot be turned back into the
// original with certainty.
QString escapedControls(const QString &line)
{
    if (!holdsControl(line))
        return line;
    QString out;
    for (const char32_t c : line.toUcs4()) {
        if (isControl(c))
            escapeInto(out, c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QString neutralCsvText(const QString &text)
{
    if (text.isEmpty())
        return text;
    switch (text.front().unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
    // Spreadsheets may take the other characters here as the start of a formula. The apostrophe is
    // listed so that csvCellText() can undo this exactly: "'x" is stored as "''x" and comes back
    // as "'x".
    case '\'':
        return u'\'' + text;
    default:
        return text;
    }
}

QString csvCellText(const QString &cell)
{
    // Takes off one apostrophe at most; a second one belongs to the text.
    return cell.startsWith(u'\'') ? cell.mid(1) : cell;
}

}   // namespace zfm
