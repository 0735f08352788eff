// SPDX-License-Identifier: GPL-3.0-or-later
// Build step: writes the program's icon as PNG files and SVG for installing.
#include "app/icon.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

// Takes a target folder and an icon name, and draws each PNG at its own size rather than scaling
// one. It returns 2 for a wrong argument count and 1 when a folder, a PNG or the opening of the
// SVG fails.
int main(int argc, char *argv[])
{
    // Qt reads this while the application object is built, so it must be set before; no display is
    // needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[1]), name = QString::fromLocal8Bit(argv[2]);
    for (int s : {16, 32, 48}) {
        const QString sub = dir + QStringLiteral("/%1x%1/apps").arg(s);
        if (!QDir().mkpath(sub) || !zfm::paintAppIcon(s).save(sub + u'/' + name + QStringLiteral(".png")))
            return 1;
    }
    QDir().mkpath(dir + QStringLiteral("/scalable/apps"));
    QFile svg(dir + QStringLiteral("/scalable/apps/") + name + QStringLiteral(".svg"));
    if (!svg.open(QIODevice::WriteOnly))
        return 1;
    svg.write(zfm::appIconSvg().toUtf8());
    return 0;
}
