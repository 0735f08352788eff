// SPDX-License-Identifier: GPL-3.0-or-later
#include "about/readme.h"

#include <QDesktopServices>
#include <QDir>

namespace zfm {

DocumentOpener desktopOpener()
{
    return [](const QUrl &url) { QDesktopServices::openUrl(url); };
}

QUrl readmeUrl()
{
    return QUrl::fromLocalFile(QDir::current().absoluteFilePath(QStringLiteral("Readme.txt")));
}

void openReadme(const DocumentOpener &opener)
{
    opener(readmeUrl());
}

}   // namespace zfm
