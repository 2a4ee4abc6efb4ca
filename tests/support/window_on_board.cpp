/*
 * Starts the main window for a test and, where asked, puts a simulated board behind it whose
 * memories the test can read back. The form gets recording dialogs before FormCreate runs, and the
 * test later counts what they recorded. The board's chip settings and the programming seams come
 * from the same Waits value, so the charged USB time and the skipped waits go together. The
 * test-case base gives each test function a scratch directory of its own.
 */
#include "tests/support/window_on_board.h"

#include "tests/support/intel_hex_file.h"

#include <QApplication>
#include <QTabBar>

#include <algorithm>

namespace testsupport {

StartedWindow::StartedWindow(const Options& options) : openDialog_(options.openDialog)
{
    auto recording = std::make_unique<app::RecordingDialogs>();
    // Taken before the move, which leaves `recording` empty.
    dialogs = recording.get();
    form.SetDialogs(std::move(recording));
    if (options.start == Start::Now)
        Start();
}

void StartedWindow::Start()
{
    // The chooser reads chosenFile when it is called, so a test may set the file after the window
    // has started.
    if (!openDialog_)
        form.SetHexFileChooser([this] { return chosenFile; });
    form.FormCreate();
    form.show();
}

bool StartedWindow::ChooseHexFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& image)
{
    chosenFile = QString::fromStdString(path.string());
    return WriteIntelHex(path, image);
}

int StartedWindow::Shown(app::DialogKind kind) const
{
    return static_cast<int>(std::count_if(dialogs->shown.begin(), dialogs->shown.end(),
                                          [kind](const app::DialogRecord& d) { return d.kind == kind; }));
}

void StartedWindow::ShowTab(int index) { form.TabControl1.Tabs()->setCurrentIndex(index); }

namespace {

sim::ChipSettings SettingsFor(Waits waits)
{
    sim::ChipSettings settings;
    if (waits == Waits::Charged)
        settings.usbCallSeconds = 10e-3;
    return settings;
}

isp::Seams SeamsFor(devices::FtdiAdapter& adapter, Waits waits)
{
    isp::Seams seams{.adapter = &adapter};
    if (waits == Waits::Charged) {
        seams.delay = [](double) {};
        seams.sleep = [](int) {};
    }
    return seams;
}

} // namespace

BoardBehindAdapter::BoardBehindAdapter(Waits waits) : board(SettingsFor(waits)), seams_(SeamsFor(adapter, waits)) {}

// Runs while board, adapter and seams_ still exist, so nothing in their teardown reaches the
// listener.
BoardBehindAdapter::~BoardBehindAdapter() { board.SetResetListener(nullptr); }

bool BoardBehindAdapter::FlashHolds(const std::vector<std::uint8_t>& image) const
{
    const std::vector<std::uint8_t> flash = board.Flash();
    // The size test comes first because std::equal would read past the flash for a longer image.
    // An empty image matches.
    return image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin());
}

bool BoardBehindAdapter::FusesHold(const isp::FusePreset& preset) const
{
    return board.HighFuse() == preset.high && board.LowFuse() == preset.low;
}

bool BoardBehindAdapter::Released() const
{
    return !board.InProgrammingMode() && board.ResetHigh() && board.Chip().mode == 0;
}

void WindowTestCase::initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

void WindowTestCase::init()
{
    dir_ = std::make_unique<ScratchDir>("talven-app", ScratchDir::Options{.workingDir = true});
}

void WindowTestCase::cleanup() { dir_.reset(); }

} // namespace testsupport
