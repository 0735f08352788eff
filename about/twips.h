// SPDX-License-Identifier: GPL-3.0-or-later
// Both windows are laid out in twips, as they were designed.
#pragma once

#include <QRect>
#include <cmath>

namespace zfm {

// Design units of both windows: 15 twips are one device-independent pixel.
inline int twipsToPx(double twips)
{
    return static_cast<int>(std::lround(twips / 15.0));
}

inline QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twipsToPx(left), twipsToPx(top), twipsToPx(width), twipsToPx(height));
}

}   // namespace zfm
