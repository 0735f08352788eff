// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"

#include "app/form1.h"
#include "version.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zfm {

namespace {

// While the window's toolkit starts: its platform plugin's complaints kept,
// and a start it cannot make said in one line instead of an abort.
QtMessageHandler g_before = nullptr;
QString g_platformTrouble;

void whileStarting(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        const QString why = g_platformTrouble.isEmpty() ? message.section(u'\n', 0, 0) : g_platformTrouble;
        std::fprintf(stderr, "zindrelfilemaker: cannot open the window: %s; zfm runs the same jobs in a terminal\n",
                     why.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) {
        if (g_platformTrouble.isEmpty())
            g_platformTrouble = message;
        return;
    }
    if (g_before)
        g_before(type, context, message);
}

}   // namespace

bool hasDisplay(int argc, char *argv[], const char *display, const char *wayland, const char *platform)
{
    auto set = [](const char *v) { return v && *v; };
    if (set(display) || set(wayland) || set(platform))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;   // Qt's own choice of where to draw
    return false;
}

int runApplication(int argc, char *argv[])
{
    // Qt would abort with a hint to reinstall; say what is missing instead.
    // Read before any thread of the program's starts.
    const char *display = std::getenv("DISPLAY");   // NOLINT(concurrency-mt-unsafe)
    const char *wayland = std::getenv("WAYLAND_DISPLAY");   // NOLINT(concurrency-mt-unsafe)
    const char *platform = std::getenv("QT_QPA_PLATFORM");   // NOLINT(concurrency-mt-unsafe)
    if (!hasDisplay(argc, argv, display, wayland, platform)) {
        std::fputs("zindrelfilemaker: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "zfm runs the same jobs in a terminal\n",
                   stderr);
        return 1;
    }
    // A DISPLAY that names no server (one left from an old session).
    g_before = qInstallMessageHandler(whileStarting);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_before);
    QApplication::setApplicationName(kAppTitle);
    QApplication::setApplicationVersion(QStringLiteral(ZFM_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(ZFM_APP_ID));
    int status = 0;
    {
        Form1 form(WindowSeams::system());
        form.show();
        status = QApplication::exec();
        // A job ends within a step of the drive as the window goes, and the
        // program with it. A drive that no longer answers does not keep the
        // program: it goes after ten seconds all the same.
        struct sigaction gone {};
        gone.sa_handler = [](int) { ::_exit(0); };
        ::sigaction(SIGALRM, &gone, nullptr);
        ::alarm(10);
    }
    return status;
}

}   // namespace zfm
