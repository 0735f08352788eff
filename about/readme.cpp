// SPDX-License-Identifier: GPL-3.0-or-later
#include "about/readme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace zfm {

DocumentOpener desktopOpener()
{
    return [](const QUrl &url) { QDesktopServices::openUrl(url); };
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

void openReadme(const DocumentOpener &opener, const std::function<void(const QString &)> &missing,
                const QStringList &folders)
{
    if (const std::optional<QUrl> url = readmeUrl(folders))
        opener(*url);
    else
        missing(QStringLiteral("Readme.txt was not found in %1.").arg(folders.join(QStringLiteral(", "))));
}

}   // namespace zfm
