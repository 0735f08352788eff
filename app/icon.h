#pragma once

#include <QIcon>
#include <QImage>

namespace zfm {

// The program's icon: a stack of blank pages, drawn at any size.
QImage paintAppIcon(int size);
QIcon appIcon();

} // namespace zfm
