#include "app/close_signals.h"

#include "isp/runguard.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace app {

namespace {

// The pipe's write end, the one thing a signal handler can reach: a handler
// may call only async-signal-safe functions, so it writes one byte and the
// event loop does the rest.
std::atomic<int> g_signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnCloseSignal(int sig)
{
    const int saved = errno;
    const int fd = g_signalPipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(sig);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a request
    }
    errno = saved;
}

// How often a run's dialogs are looked for after a close signal.
constexpr int kDismissIntervalMs = 100;

// Closes the open menus and ends the modal dialogs, the topmost first, each
// as its Escape key would (cancel, or the only OK). Bounded, should a
// dialog refuse to go.
void DismissDialogs()
{
    for (int tries = 0; tries < 32; ++tries) {
        if (QWidget* const popup = QApplication::activePopupWidget()) {
            popup->close();
            continue;
        }
        QWidget* const modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (auto* const dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

} // namespace

CloseSignals::CloseSignals(QWidget& window)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    int none = -1;
    if (!g_signalPipe.compare_exchange_strong(none, writeFd_))
        return;
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &window, [this, &window] {
        Drain();
        Close(window);
    });
    dismissDuringRun_.setInterval(kDismissIntervalMs);
    QObject::connect(&dismissDuringRun_, &QTimer::timeout, &window, [this] {
        if (!isp::RunGuard::Running()) {
            dismissDuringRun_.stop();
            return;
        }
        DismissDialogs();
    });
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current{};
        if (sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action{};
        action.sa_handler = OnCloseSignal;
        sigemptyset(&action.sa_mask);
        // Calls the signal interrupts (a serial read, a USB wait) go on.
        action.sa_flags = SA_RESTART;
        taken_[i] = sigaction(kSignals[i], &action, &previous_[i]) == 0;
    }
}

CloseSignals::~CloseSignals()
{
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        if (taken_[i])
            sigaction(kSignals[i], &previous_[i], nullptr);
    notifier_.reset();
    int mine = writeFd_;
    g_signalPipe.compare_exchange_strong(mine, -1);
    if (readFd_ >= 0)
        ::close(readFd_);
    if (writeFd_ >= 0)
        ::close(writeFd_);
}

void CloseSignals::Close(QWidget& window)
{
    // A dialog's own event loop runs this: once the dialog has ended, the
    // handler that opened it goes on and sees the close that was asked for
    // (a run held by the window then goes to its end and closes it).
    DismissDialogs();
    window.close();
    if (isp::RunGuard::Running())
        dismissDuringRun_.start();
}

void CloseSignals::Drain()
{
    unsigned char bytes[64];
    while (::read(readFd_, bytes, sizeof bytes) > 0) {
    }
}

} // namespace app
