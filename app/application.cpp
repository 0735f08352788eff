// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"

#include "app/form1.h"
#include "version.h"

#include <QApplication>

namespace zfm {

int runApplication(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(kAppTitle);
    QApplication::setApplicationVersion(QStringLiteral(ZFM_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(ZFM_APP_ID));
    Form1 form(WindowSeams::system());
    form.show();
    return app.exec();
}

}   // namespace zfm
