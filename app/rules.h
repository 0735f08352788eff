// SPDX-License-Identifier: GPL-3.0-or-later
// The settings rules of the main window as plain functions of the texts they
// read: sizes and counts from the scrollbars, the size in its unit and the
// totals, and the result list's height.
#pragma once

#include <QString>
#include <QStringList>

namespace zfm::rules {

// 2^(10 * unit) * 2^v bytes.
QString sizeText(int unit, int v);
// 2^v files, doubled for fragmented files.
QString countText(int v, bool fragment);
// 2 * 2^v pieces.
QString splitText(int v);
// Text1 in the chosen unit with one decimal. A text that is not a number as a
// whole is shown as the leading number that the jobs will write.
QString label1Text(const QString &text1, int unit);

struct Totals {
    QString labelT;   // "3000byte"
    QString labelTs;   // "3Kbyte", rising one unit at most above 4096
};
// unitCaptions: the captions of the unit options, byte to Gbyte.
Totals totals(const QString &text1, const QString &text2, const QString &label1, int unit,
              const QStringList &unitCaptions);

// The folder the window starts in: the program's own, where the user may
// write there and it is not a system folder (a build, an unpacked copy);
// else, for an installed copy, the user's home folder, so that a Make with
// the designed settings never puts junk into /usr/bin.
QString startFolder(const QString &programFolder, bool writable, const QString &home);

// The list's height in twips for a client area of that height.
double listHeightTwips(double clientHeightTwips, double listTopTwips);

}   // namespace zfm::rules
