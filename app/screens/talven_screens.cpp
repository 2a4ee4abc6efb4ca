// Renders the main window on each of its four tabs into PNG files, so the
// window can be looked at without a display:
//   QT_QPA_PLATFORM=offscreen talven-screens [folder]
#include "app/form1.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTabBar>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (QStyle* const fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return 1;
    }
    app::TForm1 form;
    form.FormCreate();
    form.show();
    const char* const names[] = {"start", "fuses", "flash", "terminal"};
    for (int tab = 0; tab < 4; ++tab) {
        form.TabControl1.Tabs()->setCurrentIndex(tab);  // as a click on the tab does
        QApplication::processEvents();
        const QString file = QDir(folder).filePath(QStringLiteral("talven-%1.png").arg(QLatin1String(names[tab])));
        if (!form.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
    }
    form.Timer1.stop();
    return 0;
}
