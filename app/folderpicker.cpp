// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/folderpicker.h"

#include <QFileDialog>

namespace zfm {

FolderDialog systemFolderDialog()
{
    return [](QWidget *owner, const QString &title, const QString &start) -> std::optional<QString> {
        const QString dir = QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
        if (dir.isEmpty())
            return std::nullopt;
        return dir;
    };
}

// Strips only U+0020 from both ends, where QString::trimmed() would also take tabs and other white
// space: "  /a b " gives "/a b". In a string of spaces alone `b` meets `e`, and the result is
// empty.
static QString trimSpaces(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u' ')
        ++b;
    while (e > b && s[e - 1] == u' ')
        --e;
    return s.mid(b, e - b);
}

QString browseFolder(QWidget *owner, const QString &start, const FolderDialog &dialog)
{
    const std::optional<QString> chosen = dialog(owner, kPickerTitle, trimSpaces(start));
    return chosen ? *chosen : start;
}

}   // namespace zfm
