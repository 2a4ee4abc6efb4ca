// The baseline: an empty Qt window of the same client size.
#include "bench/startup/firstpaint.h"

#include <QApplication>
#include <QWidget>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    bench::FirstPaint reporter(std::atoi(argv[1]));
    QApplication application(argc, argv);
    QWidget window;
    window.resize(492, 385);
    window.installEventFilter(&reporter);
    window.show();
    return QApplication::exec();
}
