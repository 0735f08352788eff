// SPDX-License-Identifier: GPL-3.0-or-later
#include "about/readme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace zfm {

DocumentOpener desktopOpener()
{
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

QStringList readmeFolders()
{
    const QString program = QCoreApplication::applicationDirPath();
    return {program, QDir::cleanPath(program + QStringLiteral("/../share/zindrelfilemaker")), QDir::currentPath()};
}

std::optional<QUrl> readmeUrl(const QStringList &folders)
{
    for (const QString &folder : folders) {
        const QFileInfo file(QDir(folder).filePath(QStringLiteral("Readme.txt")));
        if (file.isFile())
            return QUrl::fromLocalFile(file.absoluteFilePath());
    }
    return std::nullopt;
}

void openReadme(const DocumentOpener &opener, const std::function<void(const QString &)> &trouble,
                const QStringList &folders)
{
    const std::optional<QUrl> url = readmeUrl(folders);
    if (!url)
        trouble(QStringLiteral("Readme.txt was not found in %1.").arg(folders.join(QStringLiteral(", "))));
    else if (!opener(*url))
        trouble(QStringLiteral("No program to show text files could open the read-me. It is %1; open it with "
                               "any text editor.")
                    .arg(url->toLocalFile()));
}

}   // namespace zfm
