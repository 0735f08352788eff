// SPDX-License-Identifier: GPL-3.0-or-later
// A setting a job refuses before it writes or deletes anything, and the words
// both front ends show for it, quoting the setting as the user gave it.
#pragma once

#include <QString>

namespace zfm {

struct Refusal {
    enum Kind {
        SizeNegative,   // a size below 0 bytes
        SizeTooLarge,   // more bytes than any file can hold
        CountTooLarge,   // more files than can be numbered
        SplitBelowOne,   // fragmented files need 1 piece or more
        CountNegative,   // fragmented files need a count of 0 or more
        LeaveAboveFree,   // Fill Disk would leave free all there is, or more
    };
    enum Setting { Size, Count, Pieces, Leave };

    Kind kind = SizeNegative;
    double size = 0;   // LeaveAboveFree: the bytes to leave
    double free = 0;   // LeaveAboveFree: the bytes free for the fill

    Setting setting() const;
};

// The longest count of numbered or fragmented files.
inline constexpr double kMaxCount = 2147483647.0;

// `shown` is the refused setting as the user gave it.
QString refusalText(const Refusal &r, const QString &shown);

}   // namespace zfm
