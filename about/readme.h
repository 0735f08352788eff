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

// Opens a document with the desktop's program for it; false when none could
// be started. When the program started ends later saying it could not show
// the document, `failed` gets its exit status, on the caller's thread.
using DocumentOpener = std::function<bool(const QUrl &, const std::function<void(int)> &failed)>;

// The desktop's opener, `program` (found on PATH; xdg-open by default), run
// in a session of its own so that it and the viewer it starts outlive this
// program, never killed when it ends; where there is none, the toolkit's
// own, whose late failures cannot be seen.
DocumentOpener desktopOpener(const QString &program = QStringLiteral("xdg-open"));

// The folders Readme.txt is looked for in, in order: the program's own
// folder, the data folder of an installed copy (../share/zindrelfilemaker
// from the program), the working directory.
QStringList readmeFolders();
// The first of them that holds a Readme.txt that is a file.
std::optional<QUrl> readmeUrl(const QStringList &folders = readmeFolders());

// Hands the read-me to `opener`, or tells `trouble` where it was looked for
// when there is none, or where it is when no program could show it.
void openReadme(const DocumentOpener &opener, const std::function<void(const QString &)> &trouble,
                const QStringList &folders = readmeFolders());

}   // namespace zfm
