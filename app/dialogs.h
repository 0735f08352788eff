// SPDX-License-Identifier: GPL-3.0-or-later
// Every dialog the windows open, behind one seam: system() gives the real,
// modal ones; a test hands in its own answers, so that none waits on a
// window nobody closes.
#pragma once

#include "about/readme.h"
#include "app/folderpicker.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace zfm {

// A file dialog: its title, where it starts (a folder, or a suggested file)
// and its filter ("CSV files (*.csv)").
struct FileQuestion {
    QString title;
    QString start;
    QString filter;
};

struct Dialogs {
    // A message box with OK, titled as the window it is over.
    std::function<void(QWidget *owner, const QString &text)> message;
    // A yes-or-no question, No by default: true for Yes.
    std::function<bool(QWidget *owner, const QString &text)> ask;
    FolderDialog folder;
    // A file to open, or a name to save as: the path chosen, or none on Cancel.
    std::function<std::optional<QString>(QWidget *owner, const FileQuestion &q)> openFile;
    std::function<std::optional<QString>(QWidget *owner, const FileQuestion &q)> saveFile;
    // One of `items`, by its place, or none on Cancel.
    std::function<std::optional<int>(QWidget *owner, const QString &title, const QStringList &items)> choose;
    // The desktop's viewer for a document (the read-me).
    DocumentOpener openDocument;

    static Dialogs system();
};

}   // namespace zfm
