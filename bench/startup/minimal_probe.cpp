// The baselines: a Qt window of the same client size, empty or (with the
// argument "text") showing one line of text, which makes Qt load its fonts.
#include "bench/startup/firstpaint.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    bench::FirstPaint reporter(std::atoi(argv[1]));
    QApplication application(argc, argv);
    QWidget window;
    window.resize(492, 385);
    QLabel text(QStringLiteral("Talven"), &window);
    text.setVisible(argc > 2 && std::string_view(argv[2]) == "text");
    window.installEventFilter(&reporter);
    window.show();
    return QApplication::exec();
}
