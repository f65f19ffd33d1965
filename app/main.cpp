#include "engine/GPSHelperRegistration.h"
#include "platform/Localization.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trelvane"));
    QApplication::setQuitOnLastWindowClosed(true);
    Localization::installTranslations();
    registerGPSHelpers();

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Trelvane"));
    window.resize(720, 480);
    window.show();
    return QApplication::exec();
}
