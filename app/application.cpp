#include "application.h"

#include "form1.h"
#include "zfm_version.h"

#include <QApplication>

namespace zfm {

int runApplication(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(kAppTitle);
    QApplication::setApplicationVersion(QStringLiteral(ZFM_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.zindrel.ZindrelFileMaker"));
    Form1 form;
    form.show();
    return app.exec();
}

} // namespace zfm
