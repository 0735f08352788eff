// SPDX-License-Identifier: GPL-3.0-or-later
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
