// SPDX-License-Identifier: GPL-3.0-or-later
// Number texts, lenient conversion and junk-file names: every number in a
// caption or a result line, and every file name, is built here, so that they agree.
#pragma once

#include <QString>
#include <cstdint>

namespace zfm {

inline constexpr double kMiB = 1048576.0;   // 2^20, the unit of sizes shown
inline constexpr double kGiB = 1073741824.0;   // 2^30

// Byte counts of the writers.
inline constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 26;   // one write of the buffer
inline constexpr std::uint64_t kFillFileBytes = std::uint64_t{1} << 30;   // one Fill Disk file

// The bytes a file of a size setting holds, which need not be whole: its
// whole 64 MiB chunks, then the rest, whose last index is rest - 1 rounded
// half to even (1000.2 gives 1000, 1500.5 gives 1501). Settings under 0.5
// give 0, settings beyond 2^64 the largest count.
std::uint64_t settingBytes(double size);

// Nearest whole number, an exact half going to the even neighbour.
double roundHalfEven(double x);

// The leading number of a text: optional blanks, an optional sign, digits and
// one decimal point; the rest is ignored. A text without one gives 0.
double toNumber(const QString &text);

// The number a whole text denotes (blanks around it allowed), or false.
bool parseWhole(const QString &text, double *out);

// General decimal form with up to 15 significant digits, no grouping and no
// trailing zeros: 1024, 2.5, 4294967296.
QString plain(double x);

// "0.00" and "0.0": fixed decimals, rounded.
QString fixed(double x, int decimals);
// "#,###": a whole number grouped by ","; nothing at all for 0.
QString grouped(double x);
// "0000" and "000": a whole number with leading zeros to at least `digits`.
QString padded(double x, int digits);

// A name (or any text from outside: a folder, a host, a mount source) as a
// terminal line shows it: as it is when it holds no control character, else
// in single quotes with each control character, quote and backslash escaped
// ('a\nb', '\e[2J'), as ls quotes names. Every line a terminal front end
// prints is then its own.
QString shownText(const QString &text);
// Any control character left in a line escaped in place (\n, \e, \x7f).
QString escapedControls(const QString &line);

// A text cell of a CSV as a spreadsheet may open it: one that begins with =,
// +, - or @ (a formula), or with a tab, a carriage return or a quote, gets a
// leading quote; csvCellText takes it off again.
QString neutralCsvText(const QString &text);
QString csvCellText(const QString &cell);

// Junk-file names, joined as plain text: no separator is added or removed.
inline const QString kJunkPrefix = QStringLiteral("ZindrelFile");
inline const QString kFragPrefix = QStringLiteral("ZindrelFileflg");
inline const QString kProbePrefix = QStringLiteral("ZindrelFileprobe");
inline const QString kSpeedPrefix = QStringLiteral("ZindrelFilespeed");
inline const QString kJunkSuffix = QStringLiteral(".junk");
QString junkName(const QString &folder, double number);   // folder/ZindrelFile0001.junk
QString fragName(const QString &folder, double number);   // folder/ZindrelFileflg001.junk
QString junkLeaf(double number);   // ZindrelFile0001.junk
QString fragLeaf(double number);   // ZindrelFileflg001.junk
QString probeLeaf(std::uint64_t number);   // ZindrelFileprobe1.junk
QString speedLeaf();   // ZindrelFilespeed.junk
// Whether a bare entry name (no folder), as the folder's listing gives it
// (bytes that need not be UTF-8), starts with `prefix` and ends in ".junk".
bool matchesJunk(const QByteArray &entryName, const QString &prefix);

}   // namespace zfm
