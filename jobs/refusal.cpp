// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobs/refusal.h"

#include "storage/formats.h"

#include <algorithm>
#include <cmath>

namespace zfm {

// Tells which of the four settings a refusal is about. Kinds that differ only in the direction of
// the error share a setting: too large and negative both lead to Size, or both to Count.
Refusal::Setting Refusal::setting() const
{
    switch (kind) {
    case SizeNegative:
    case SizeTooLarge:
        return Size;
    case CountTooLarge:
    case CountNegative:
        return Count;
    case SplitBelowOne:
        return Pieces;
    case LeaveAboveFree:
        return Leave;
    }
    // Reached only by a value outside the enumerators.
    return Size;
}

// A setting as a message quotes it: a pasted 400-digit number is cut short.
static QString quoted(const QString &text)
{
    // Counted in UTF-16 units, without the quotes: a text of 40 is shown whole, one of 41 loses
    // its last unit to the ellipsis.
    constexpr qsizetype kLongest = 40;
    return u'"' + (text.size() > kLongest ? text.left(kLongest) + u'\u2026' : text) + u'"';
}

// The messages quote the setting as typed and not the parsed number. r.size and r.free are read
// for LeaveAboveFree alone, so the other kinds need not set them.
QString refusalText(const Refusal &r, const QString &shown)
{
    const QString q = quoted(shown);
    switch (r.kind) {
    case Refusal::SizeNegative:
        return QStringLiteral("The file size %1 cannot be written: it must be 0 bytes or more.").arg(q);
    case Refusal::SizeTooLarge:
        return QStringLiteral("The file size %1 is too large: no drive holds a file of that many bytes.").arg(q);
    case Refusal::CountTooLarge:
        return QStringLiteral("The file count %1 is too large: at most %2 files can be numbered.")
            .arg(q, plain(kMaxCount));
    case Refusal::SplitBelowOne:
        return QStringLiteral("The split count %1 cannot be used: each file needs 1 piece or more.").arg(q);
    case Refusal::CountNegative:
        return QStringLiteral("The file count %1 cannot be used: fragmented files need a count of 0 or more.").arg(q);
    case Refusal::LeaveAboveFree:
        return QStringLiteral("Nothing to fill: %1 to leave free (%2 bytes) is as much as the %3 bytes there are "
                              "free, or more.")
            .arg(q, plain(r.size), plain(r.free));
    }
    return {};
}

}   // namespace zfm
