// SPDX-License-Identifier: GPL-3.0-or-later
// Takes a screenshot of one X window, saves it as PNG and fails when the
// picture is blank (fewer than a handful of colours).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: shotcheck WINDOW-ID OUT.png\n");
        return 2;
    }
    const WId wid = WId(QByteArray(argv[1]).toULongLong());
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(wid).toImage();
    if (img.isNull() || !img.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "shotcheck: no picture of window %s\n", argv[1]);
        return 1;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            colours.insert(img.pixel(x, y));
    std::printf("shotcheck: %dx%d, %lld colours\n", img.width(), img.height(), static_cast<long long>(colours.size()));
    return colours.size() >= 8 ? 0 : 1;
}
