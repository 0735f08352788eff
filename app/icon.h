// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QImage>

namespace zfm {

// The program's icon: a stack of blank pages, drawn at any size.
QImage paintAppIcon(int size);
// The same drawing as SVG, for the desktop's scalable icon.
QString appIconSvg();
QIcon appIcon();

}   // namespace zfm
