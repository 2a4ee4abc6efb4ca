// Fuse presets: the three buttons of the Fuses tab, and the programming
// seams the window provides to every fuse and flash run (the adapter, the
// message pump, the adapter's error dialog, the buttons' state while a run
// lasts).
#include "app/form1.h"

#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/enable.h"
#include "isp/fuses.h"
#include "isp/runguard.h"

#include <QCoreApplication>

namespace app {

// Holds what the window installed into the programming modules and takes
// it out again when the window goes, so that no module calls into a window
// that no longer exists.
struct ProgrammingGlue {
    std::unique_ptr<devices::FtdiAdapter> ownedAdapter;

    ProgrammingGlue() = default;
    ProgrammingGlue(const ProgrammingGlue&) = delete;
    ProgrammingGlue& operator=(const ProgrammingGlue&) = delete;
    ~ProgrammingGlue()
    {
        isp::SetRunStateObserver(nullptr);
        isp::SetMessagePump(nullptr);
        devices::UsbSetErrorDialog(nullptr);
        if (ownedAdapter && devices::UsbAdapter() == ownedAdapter.get())
            devices::UsbSetAdapter(nullptr);
    }
};

namespace {

class FuseBoxes final : public isp::FuseView {
public:
    explicit FuseBoxes(TForm1& form) : form_(form) {}
    void SetFuseResult(isp::FuseBox box, const std::string& text) override
    {
        QLineEdit& edit = box == isp::FuseBox::Edit4   ? form_.Edit4
                          : box == isp::FuseBox::Edit5 ? form_.Edit5
                                                       : form_.Edit7;
        edit.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }

private:
    TForm1& form_;
};

} // namespace

void TForm1::SetupFuses()
{
    programming_ = std::make_shared<ProgrammingGlue>();
    // An adapter installed before start-up (the simulated board of the demo
    // and the tests) is kept; otherwise real adapters go through libftdi1.
    // Nothing is opened here: the backend opens the device per transfer.
    if (devices::UsbAdapter() == nullptr) {
        // The chips behind the COM ports in use are serial lines, never the adapter.
        programming_->ownedAdapter = std::make_unique<devices::LibFtdiAdapter>(devices::LibFtdiAdapter::Options{
            .selectedPort = [] { return static_cast<int>(PortNumber); },
            .usedPorts = [this] { return portsUsed_; }});
        devices::UsbSetAdapter(programming_->ownedAdapter.get());
    }
    isp::SetMessagePump([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
    devices::UsbSetErrorDialog([this](const std::string& message) {
        DialogSeam().Message(DialogKind::DeviceError, QStringLiteral("Fehler"), QString::fromStdString(message));
    });
    isp::SetRunStateObserver([this](bool running) { RunStateChanged(running); });
}

void TForm1::RunStateChanged(bool running)
{
    // The pumps of a run let clicks through; the buttons that would start
    // another run are disabled while one lasts (the run guard refuses such
    // clicks anyway, this shows it).
    QPushButton* const buttons[] = {&ProgramHex, &ButtonKal, &ProgBoot, &Upload};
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

void TForm1::ProgramHexClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ProgramHex, boxes);
}

void TForm1::ButtonKalClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ButtonKal, boxes);
}

void TForm1::ProgBootClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ProgBoot, boxes);
}

} // namespace app
