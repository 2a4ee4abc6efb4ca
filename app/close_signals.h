// SIGTERM, SIGHUP and SIGINT (a desktop logout, a `kill`, Ctrl+C in the
// terminal, or the simulated board's runner passing one on) ask the main
// window to close, as its title bar's close button does: a fuse or flash
// run in progress goes to its end first, the settings file is written, and
// the program ends. What would keep the close waiting for a user goes
// first: an open menu closes, and a modal dialog (the file dialog, a
// message box) ends as its Escape key would end it, by cancel or OK; so do
// the dialogs a run still in progress shows before it ends. A signal the
// process was started with ignored (nohup, a shell's background job) stays
// ignored.
#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <csignal>
#include <memory>

class QWidget;

namespace app {

class CloseSignals {
public:
    // The signals that close the window.
    static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGHUP, SIGINT};

    // Takes the signals for `window` until destroyed; only one at a time.
    explicit CloseSignals(QWidget& window);
    ~CloseSignals();  // the handlers found at construction come back
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

    // False when nothing could be set up (no pipe, or another instance
    // holds the signals); the signals then keep their default action.
    bool Ok() const { return notifier_ != nullptr; }

private:
    void Drain();
    void Close(QWidget& window);

    // While a run goes to its end after a close signal, the dialogs it
    // shows are dismissed as they come.
    QTimer dismissDuringRun_;

    int readFd_ = -1;
    int writeFd_ = -1;
    std::array<struct sigaction, kSignals.size()> previous_{};
    std::array<bool, kSignals.size()> taken_{};
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace app
