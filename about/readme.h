// SPDX-License-Identifier: GPL-3.0-or-later
// The ReadMe command: open "Readme.txt" with the desktop's program for text
// files, from beside the program, its installed data folder, or else the
// working directory.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace zfm {

using DocumentOpener = std::function<void(const QUrl &)>;

DocumentOpener desktopOpener();

// The folders Readme.txt is looked for in, in order: the program's own
// folder, the data folder of an installed copy (../share/zindrelfilemaker
// from the program), the working directory.
QStringList readmeFolders();
// The first of them that holds a Readme.txt that is a file.
std::optional<QUrl> readmeUrl(const QStringList &folders = readmeFolders());

// Hands the read-me to `opener` (whose result is not looked at), or tells
// `missing` where it was looked for when there is none.
void openReadme(const DocumentOpener &opener, const std::function<void(const QString &)> &missing,
                const QStringList &folders = readmeFolders());

}   // namespace zfm
