// What the window provides to every fuse and flash run: the adapter, the
// message pump, the adapter's error dialog, and the buttons' state while a
// run lasts.
#include "app/form1.h"

#include "devices/ftdi_libftdi.h"
#include "isp/seams.h"

#include <QCoreApplication>

#include <optional>

namespace app {

// The window's seams, installed for as long as the window lives, so that
// no run calls into a window that no longer exists.
struct ProgrammingGlue {
    // Real adapters go through libftdi1; an adapter installed before
    // start-up (the simulated board of the tests) is kept instead.
    std::unique_ptr<devices::FtdiAdapter> ownedAdapter;
    std::optional<isp::ScopedSeams> seams;
};

void TForm1::SetupProgramming()
{
    programming_ = std::make_shared<ProgrammingGlue>();
    isp::Seams seams = isp::InstalledSeams();
    // Nothing is opened here: the backend opens the device per transfer.
    if (seams.adapter == nullptr) {
        // The chips behind the COM ports in use are serial lines, never the adapter.
        programming_->ownedAdapter = std::make_unique<devices::LibFtdiAdapter>(devices::LibFtdiAdapter::Options{
            .selectedPort = [] { return static_cast<int>(PortNumber); },
            .usedPorts = [this] { return portsUsed_; }});
        seams.adapter = programming_->ownedAdapter.get();
    }
    seams.messagePump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    seams.errorDialog = [this](const std::string& message) {
        DialogSeam().Message(DialogKind::DeviceError, QStringLiteral("Fehler"), QString::fromStdString(message));
    };
    seams.runStateObserver = [this](bool running) { RunStateChanged(running); };
    programming_->seams.emplace(std::move(seams));
}

void TForm1::RunStateChanged(bool running)
{
    // The pumps of a run let clicks through; the buttons that would start
    // another run are disabled while one lasts (the run guard refuses such
    // clicks anyway, this shows it).
    std::vector<QPushButton*> buttons;
    for (FuseGroup& g : FuseGroups)
        buttons.push_back(&g.Button);
    buttons.push_back(&Upload);
    if (running) {
        runButton_ = nullptr;
        for (QPushButton* button : buttons)
            if (focusWidget() == button)
                runButton_ = button;
        for (QPushButton* button : buttons)
            button->setEnabled(false);
        focusDuringRun_ = focusWidget();
        return;
    }
    for (QPushButton* button : buttons)
        button->setEnabled(true);
    // Disabling the focused button passed the focus on to the next control,
    // its result box. It goes back to the button, unless the user has put it
    // elsewhere meanwhile or the button's tab is no longer shown.
    if (runButton_ != nullptr && runButton_->isVisible() && focusWidget() == focusDuringRun_)
        runButton_->setFocus(Qt::OtherFocusReason);
    runButton_ = nullptr;
    focusDuringRun_ = nullptr;
    CloseAskedDuringRun();
}

} // namespace app
