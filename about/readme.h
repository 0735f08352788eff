// SPDX-License-Identifier: GPL-3.0-or-later
// The ReadMe command: open "Readme.txt" from the working directory with the
// desktop's program for text files.
#pragma once

#include <QUrl>
#include <functional>

namespace zfm {

using DocumentOpener = std::function<void(const QUrl &)>;

DocumentOpener desktopOpener();
QUrl readmeUrl();
// Hands the read-me to `opener`; its result is not looked at, and the program
// shows nothing of its own, also when the file is missing.
void openReadme(const DocumentOpener &opener);

}   // namespace zfm
