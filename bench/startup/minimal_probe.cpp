// The baselines: a Qt window of the same client size, either empty or (with
// the argument "text") the least any window of the tool's kind has: the same
// style and font, a menu bar with a menu, and one line of text. The empty one
// never loads a font; the other pays for the font database, the menu bar and
// text shaping, as every window with text and a menu does.
#include "bench/startup/firstpaint.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStyleFactory>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const bool text = argc > 2 && std::string_view(argv[2]) == "text";
    bench::FirstPaint reporter(std::atoi(argv[1]));
    QApplication application(argc, argv);
    if (text) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QFont font(QStringLiteral("Liberation Sans"));
        font.setPixelSize(11);
        QApplication::setFont(font);
    }
    QWidget window;
    window.resize(492, 385);
    std::unique_ptr<QMenuBar> menuBar;
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QLabel> label;
    if (text) {
        menuBar = std::make_unique<QMenuBar>(&window);
        menuBar->setNativeMenuBar(false);
        menu = std::make_unique<QMenu>(QStringLiteral("Datei"), menuBar.get());
        menu->addAction(QStringLiteral("Beenden"));
        menuBar->addMenu(menu.get());
        menuBar->setGeometry(0, 0, 492, menuBar->sizeHint().height());
        label = std::make_unique<QLabel>(QStringLiteral("Talven"), &window);
        label->move(8, 40);
    }
    window.installEventFilter(&reporter);
    window.show();
    return QApplication::exec();
}
