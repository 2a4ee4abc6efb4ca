// talven-board-window PARENT_PID: the board window in a process of its own,
// started by talven-board run --window. The board's facts come on the
// socket at descriptor 3, one message each; what the user does goes back
// on it. The window ends when the socket ends (the runner closed it or
// died), and with the runner, however it dies. Should its display go away,
// only this process ends: the runner and the program beside it go on.
#include "sim/window/board_window.h"
#include "sim/window/window_wire.h"

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSocketFd = 3;

// Places the window at the right edge of the screen, clear of the tool's
// window, which its window system places.
void Place(sim::window::BoardWindow& window)
{
    window.adjustSize();
    if (const QScreen* screen = QApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.right() - window.frameGeometry().width() - 20, area.top() + 40);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Dies with the runner; a runner that died before this line is seen as
    // a parent other than the one named.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 || std::to_string(::getppid()) != argv[1])
        return 2;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // closing only hides it

    sim::window::BoardWindow window([](const sim::window::WindowAction& action) {
        const sim::window::ActionWire message = sim::window::ToWire(action);
        // A runner that is gone is seen as the socket's end below.
        ::send(kSocketFd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    });

    bool shown = false;
    std::vector<char> buffer(sizeof(sim::window::FactsWire) + 1);
    QSocketNotifier notifier(kSocketFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        // All that is waiting; only the newest facts are shown.
        std::optional<sim::window::BoardFacts> newest;
        for (;;) {
            const ssize_t n = ::recv(kSocketFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) { // the runner closed its end, or the socket failed
                notifier.setEnabled(false);
                QApplication::quit();
                return;
            }
            if (auto facts = sim::window::FactsFromWire(buffer.data(), static_cast<std::size_t>(n)))
                newest = std::move(facts);
        }
        if (!newest)
            return;
        window.Show(*newest);
        if (!shown) { // sized by what it shows first
            shown = true;
            Place(window);
            window.show();
        }
    });
    return QApplication::exec();
}
