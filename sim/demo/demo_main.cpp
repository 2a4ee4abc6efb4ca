// talven-demo: the tool's own window on a simulated board, in one process.
//
// The adapter layer is given the simulated board's adapter; COM1 is a link
// in a temporary port folder of the demo's own, pointing at the board's
// pseudo-terminal (the user's port folder is not touched). The board keeps
// what was programmed in ~/.local/share/talven/demo-board (the XDG data
// folder), so a demo started again finds it as it was left.
#include "app/form1.h"
#include "app/run.h"
#include "devices/d2xxunit.h"
#include "devices/rscom.h"
#include "sim/board.h"
#include "sim/demo/board_window.h"
#include "sim/demo/running_board.h"
#include "sim/ftdi_chip/sim_adapter.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

std::string BoardFilePath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const std::filesystem::path folder = std::filesystem::path(data.toStdString()) / "talven";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return (folder / "demo-board").string();
}

} // namespace

int main(int argc, char** argv)
{
    sim::ChipSettings settings;
    settings.pacing = sim::Pacing::Real; // the adapter takes the time a real one takes
    sim::Board board(settings);
    const std::string path = BoardFilePath();
    std::string error;
    if (!board.AttachFile(path, &error))
        std::fprintf(stderr, "talven-demo: %s: %s; the board starts factory-fresh and is not kept\n", path.c_str(),
                     error.c_str());

    sim::SimAdapter adapter(board);
    devices::UsbSetAdapter(&adapter);

    sim::demo::RunningBoard running(board);
    QTemporaryDir ports; // removed with its link when the demo ends
    if (ports.isValid() && running.Pty().Ok()) {
        std::error_code failed;
        std::filesystem::create_symlink(running.Pty().SlavePath(), ports.path().toStdString() + "/COM1", failed);
        devices::SerialSetPortFolder(ports.path().toStdString());
    } else {
        std::fprintf(stderr, "talven-demo: no pseudo-terminal; the board has no serial line\n");
        devices::SerialSetPortFolder(ports.path().toStdString());
    }

    std::unique_ptr<sim::demo::BoardWindow> boardWindow;
    const int result = app::Run(argc, argv, [&](app::TForm1& form) {
        boardWindow = std::make_unique<sim::demo::BoardWindow>(board, running, "COM1");
        // Closing the tool's window ends the demo, whether or not this one
        // is still open; it goes before the application object does.
        boardWindow->setAttribute(Qt::WA_QuitOnClose, false);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [&boardWindow] { boardWindow.reset(); });
        // Beside the main window, not over it.
        boardWindow->move(form.frameGeometry().right() + 40, form.frameGeometry().top() + 40);
        boardWindow->show();
    });
    boardWindow.reset();
    devices::UsbSetAdapter(nullptr);
    board.Save(&error);
    return result;
}
