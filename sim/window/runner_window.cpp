/*
 * Runs the board window in a Qt event loop on the calling thread and returns once the command has
 * ended. A timer polls for that end, since closing the window does not stop the loop.
 */
#include "sim/window/runner_window.h"

#include "sim/window/board_window.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdlib>

namespace sim::window {

namespace {

// A variable set to an empty string counts as unset.
bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

bool WindowCanOpen()
{
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void ShowBoardWindow(const RunningParts& parts)
{
    // QApplication keeps referring to argc and argv, so they are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "talven-board";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    BoardLinks links;
    links.serialPath = parts.serialPath;
    links.adapterPlugged = parts.adapterPlugged;
    links.plugAdapter = parts.plugAdapter;
    BoardWindow window(parts.board, parts.running, links);
    // At the right edge of the screen, clear of the tool's window, which
    // its window system places.
    window.adjustSize();
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.right() - window.frameGeometry().width() - 20, area.top() + 40);
    }
    window.show();

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (parts.commandEnded())
            QApplication::quit();
    });
    watch.start(50);
    // Checked first so that a command already finished does not cost a wait for the first tick.
    if (!parts.commandEnded())
        QApplication::exec();
}

} // namespace sim::window
