#include "ui/main_window/velmarch.h"
#include "ui/widget_host.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setApplicationName(QStringLiteral("Corvala"));

    corvala::WidgetHost host;
    corvala::Velmarch window(host, QCoreApplication::applicationDirPath());
    host.setParent(&window);
    window.startup();
    window.show();
    return app.exec();
}
