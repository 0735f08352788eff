// SPDX-License-Identifier: GPL-3.0-or-later
// Takes a screenshot of one X window, saves it as PNG and fails when the
// picture is blank (fewer than a handful of colours). With --png, checks a
// picture the program saved instead: at least this wide and high, and
// holding each of the colours given (RRGGBB).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc >= 5 && QByteArray(argv[1]) == "--png") {
        const QImage img(QString::fromLocal8Bit(argv[2]));
        const int w = QByteArray(argv[3]).toInt(), h = QByteArray(argv[4]).toInt();
        if (img.isNull() || img.width() < w || img.height() < h) {
            std::fprintf(stderr, "shotcheck: %s is %dx%d, not at least %dx%d\n", argv[2], img.width(), img.height(), w,
                         h);
            return 1;
        }
        QSet<QRgb> colours;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                colours.insert(img.pixel(x, y) & 0xffffff);
        for (int i = 5; i < argc; ++i)
            if (!colours.contains(QByteArray(argv[i]).toUInt(nullptr, 16))) {
                std::fprintf(stderr, "shotcheck: %s holds no #%s\n", argv[2], argv[i]);
                return 1;
            }
        std::printf("shotcheck: %s %dx%d\n", argv[2], img.width(), img.height());
        return 0;
    }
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
