// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/rules.h"

#include "storage/formats.h"

#include <algorithm>
#include <cmath>

namespace zfm::rules {

// Computes the texts and values the window shows from scrollbar positions, typed texts and sizes.
// No function keeps state: results depend on the arguments alone. Numbers go through the text
// helpers of storage/formats.h, and totals() reads back a size that is already rounded text.
QString sizeText(int unit, int v)
{
    return plain(std::ldexp(1.0, 10 * unit + v));
}

QString countText(int v, bool fragment)
{
    return plain(std::ldexp(1.0, v) * (fragment ? 2.0 : 1.0));
}

QString splitText(int v)
{
    return plain(2.0 * std::ldexp(1.0, v));
}

QString label1Text(const QString &text1, int unit)
{
    double bytes = 0;
    if (!parseWhole(text1, &bytes))
        bytes = toNumber(text1);
    // 1536 bytes with unit 1 give 1.5.
    return fixed(bytes / std::ldexp(1.0, 10 * unit), 1);
}

Totals totals(const QString &text1, const QString &text2, const QString &label1, int unit,
              const QStringList &unitCaptions)
{
    Totals t;
    const double count = toNumber(text2);
    t.labelT = plain(count * toNumber(text1)) + QStringLiteral("byte");
    double total = toNumber(label1) * count;
    int u = unit;
    if (total > 4096) {
        // 6000 in one unit becomes 5.859375 and is shown as 5.86 in the next.
        total = roundHalfEven(total / 1024.0 * 100.0) / 100.0;
        ++u;
    }
    // Above the largest unit the last caption stays.
    u = std::clamp(u, 0, static_cast<int>(unitCaptions.size()) - 1);
    t.labelTs = plain(total) + unitCaptions.value(u);
    return t;
}

QString startFolder(const QString &programFolder, bool writable, const QString &home)
{
    static const char *const kSystem[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/opt", "/etc"};
    for (const char *top : kSystem) {
        const QString t = QLatin1String(top);
        // The slash keeps a folder such as /optional from matching /opt.
        if (programFolder == t || programFolder.startsWith(t + u'/'))
            return home;
    }
    return writable ? programFolder : home;
}

double listHeightTwips(double clientHeightTwips, double listTopTwips)
{
    const float h = static_cast<float>(clientHeightTwips) - static_cast<float>(listTopTwips) - 100.0F;
    // A client area too low gives a positive height too: 1000 and 1200 give 300.
    return std::fabs(h);
}

}   // namespace zfm::rules
