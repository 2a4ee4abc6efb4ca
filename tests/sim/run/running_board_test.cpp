// The board brought to life: RESET from the adapter starts and holds the
// core, the clock follows the fuses at each start, power and the reset
// button; and the demo's board window shows it.
#include "common/unique_fd.h"
#include "sim/board/board.h"
#include "sim/faces/sim_adapter.h"
#include "sim/runner/running_board.h"
#include "tests/sim/run/fixtures.h"
#include "tests/support/board_window_on_board.h"
#include "tests/support/scratch_dir.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using simrun::Firmware;
using simrun::SerialEnd;
using simrun::WaitFor;

struct Bench {
    explicit Bench(const std::string& firmware, std::uint8_t low = 0xBF, std::uint8_t high = 0xDF)
    {
        board.SetFlash(Firmware(firmware));
        board.SetFuses(low, high);
        running = std::make_unique<sim::RunningBoard>(board);
    }
    bool WaitForState(sim::CoreState state)
    {
        return WaitFor([&] { return running->Runner().State() == state; });
    }
    void Drive(bool resetHigh) { simrun::DriveReset(adapter, resetHigh); }
    void Release() { simrun::ReleaseAdapter(adapter); }

    sim::Board board;
    sim::SimAdapter adapter{board};
    std::unique_ptr<sim::RunningBoard> running;
};

TEST(RunningBoard, ResetLowHoldsTheCoreAndItsReleaseRunsTheNewFlash)
{
    Bench bench("hello");
    ASSERT_TRUE(bench.board.ResetHigh()) << "RESET floats high with nothing driving it";
    SerialEnd line(bench.running->Pty().SlavePath());
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));

    bench.Drive(false);
    bench.running->Runner().Sync();
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Stopped);

    // Programmed while held: the next run is the new program.
    bench.board.SetFlash(Firmware("sleep_cli"));
    bench.Release();
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Halted));
    EXPECT_EQ(bench.running->Runner().Halt(), sim::HaltReason::SleepWithInterruptsOff);

    // Driving RESET high from the adapter runs it as well.
    bench.board.SetFlash(Firmware("hello"));
    line.Forget();
    bench.Drive(false);
    bench.Drive(true);
    EXPECT_TRUE(line.WaitForText(simrun::kGreeting));
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Running);
}

struct ClockCase {
    const char* preset;
    std::uint8_t low, high;
    std::uint32_t hz;
};

class ClockFromFuses : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockFromFuses, CoreRunsAtTheClockTheFusesSelectFromTheNextReset)
{
    Bench bench("hello"); // starts on the crystal
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    bench.running->Runner().Sync();
    EXPECT_EQ(bench.running->Runner().ClockHz(), 7'372'800u);

    bench.board.SetFuses(GetParam().low, GetParam().high);
    bench.running->PressReset();
    bench.running->Runner().Sync();
    EXPECT_EQ(bench.running->Runner().ClockHz(), GetParam().hz);
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Running);
}

INSTANTIATE_TEST_SUITE_P(Presets, ClockFromFuses,
                         testing::Values(ClockCase{"factory", 0xE1, 0x99, 1'000'000},
                                         ClockCase{"crystal", 0xBF, 0xDF, 7'372'800},
                                         ClockCase{"internal8", 0xA4, 0xDF, 8'000'000},
                                         ClockCase{"bootloader", 0xBF, 0xDA, 7'372'800}),
                         [](const auto& info) { return std::string(info.param.preset); });

TEST(RunningBoard, WithoutPowerTheCoreStopsAndTheAdapterFindsNoPart)
{
    Bench bench("hello");
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    bench.running->SetPowered(false);
    bench.running->Runner().Sync();
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Stopped);
    bench.running->PressReset();
    bench.running->Runner().Sync();
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Stopped) << "no power, no run";

    bench.running->SetPowered(true);
    EXPECT_TRUE(bench.WaitForState(sim::CoreState::Running));
}

// The window's switch and the control socket both land here: a board
// already on stays running, it is not started again.
TEST(RunningBoard, PowerOnAgainLeavesTheCoreRunning)
{
    Bench bench("hello");
    SerialEnd line(bench.running->Pty().SlavePath());
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    line.Forget();
    bench.running->SetPowered(true);
    EXPECT_FALSE(line.WaitForText(simrun::kGreeting, std::chrono::milliseconds(1500)))
        << "the core started again: " << line.Received();
    EXPECT_EQ(bench.running->Runner().State(), sim::CoreState::Running);
}

// An image of 303 bytes at 0x0000 and 16 at 0x7FF0 (a boot vector at the
// top): 319 bytes differ from erased flash.
std::vector<std::uint8_t> SplitImage()
{
    std::vector<std::uint8_t> flash(32 * 1024, 0xFF);
    for (std::size_t i = 0; i < 303; ++i)
        flash[i] = static_cast<std::uint8_t>(i % 0xFF); // never 0xFF
    for (std::size_t i = 0; i < 16; ++i)
        flash[0x7FF0 + i] = 0x0C;
    return flash;
}

TEST(RunningBoard, ProgrammedBytesCountTheBytesThatAreNotErased)
{
    std::vector<std::uint8_t> flash(32 * 1024, 0xFF);
    EXPECT_EQ(sim::ProgrammedBytes(flash), 0u);
    flash[0] = 0x00;
    EXPECT_EQ(sim::ProgrammedBytes(flash), 1u);
    flash[841] = 0x12;
    EXPECT_EQ(sim::ProgrammedBytes(flash), 2u) << "the erased bytes between count for nothing";
    flash.back() = 0xFE;
    EXPECT_EQ(sim::ProgrammedBytes(flash), 3u);
    EXPECT_EQ(sim::ProgrammedBytes(SplitImage()), 319u);
}

// The board window needs an application object.
QApplication& App()
{
    static int argc = 1;
    static char name[] = "talven_sim_run_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

TEST(BoardWindow, ShowsStateClockFusesAndFlashAndItsSwitchesAct)
{
    App();
    Bench bench("hello", 0xA4, 0xDF);
    testsupport::BoardWindowOnBoard window(bench.board, *bench.running);
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Running));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");
    EXPECT_EQ(window.clock.text().toStdString(), "8 MHz");
    EXPECT_EQ(window.fuses.text().toStdString(), "low 0xA4, high 0xDF  (Interner Oszillator 8 MHz)");
    const std::size_t used = sim::ProgrammedBytes(Firmware("hello"));
    EXPECT_EQ(window.flash.text().toStdString(), std::to_string(used) + " von 32768 Bytes programmiert");
    EXPECT_NE(window.serial.text().toStdString().find("COM1 = /dev/pts/"), std::string::npos);

    window.adapterPlugged.setChecked(false);
    EXPECT_FALSE(bench.board.AdapterPresent());
    window.adapterPlugged.setChecked(true);
    EXPECT_TRUE(bench.board.AdapterPresent());

    window.boardPresent.setChecked(false);
    EXPECT_EQ(window.coreState.text().toStdString(), "ohne Spannung");
    window.boardPresent.setChecked(true);

    bench.board.SetFlash(Firmware("jump_out"));
    window.resetButton.click();
    ASSERT_TRUE(bench.WaitForState(sim::CoreState::Halted));
    window.Refresh();
    EXPECT_NE(window.coreState.text().toStdString().find("angehalten"), std::string::npos);
}

// `--board-absent`: the board starts taken away, and the window says so
// until it is plugged in; a core process that dies shows as a crash.
TEST(BoardWindow, AnAbsentBoardShowsAsAbsentUntilPluggedInAndACrashShowsAsACrash)
{
    App();
    sim::Board board;
    board.SetFlash(Firmware("hello"));
    board.SetFuses(0xBF, 0xDF);
    sim::RunningBoard running(board, false);
    testsupport::BoardWindowOnBoard window(board, running);
    running.Runner().Sync();
    EXPECT_FALSE(window.boardPresent.isChecked());
    EXPECT_EQ(window.coreState.text().toStdString(), "ohne Spannung");
    EXPECT_EQ(window.resetLine.text().toStdString(), "-");
    EXPECT_EQ(running.Runner().State(), sim::CoreState::Stopped) << "no power, no run";

    window.boardPresent.setChecked(true);
    ASSERT_TRUE(WaitFor([&] { return running.Runner().State() == sim::CoreState::Running; }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");

    const pid_t pid = running.Runner().CorePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return running.Runner().State() == sim::CoreState::Halted; }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "angehalten (abgestürzt)");

    window.resetButton.click(); // a fresh core
    EXPECT_TRUE(WaitFor([&] { return running.Runner().State() == sim::CoreState::Running; }));
}

// A debugger on the board's port: the processor's line says when it holds
// the part (on attaching), when it lets it run while attached, and once it
// has gone.
TEST(BoardWindow, ShowsTheDebuggersHold)
{
    App();
    sim::Board board;
    board.SetFlash(Firmware("hello"));
    board.SetFuses(0xBF, 0xDF);
    std::string error;
    sim::DebugPort port;
    port.listener = sim::gdb::Listener::Open(0, &error);
    ASSERT_TRUE(port.listener.Ok()) << error;
    const std::uint16_t number = port.listener.Port();
    sim::RunningBoard running(board, true, sim::Speed::Run, std::move(port));
    testsupport::BoardWindowOnBoard window(board, running);
    ASSERT_TRUE(WaitFor([&] { return running.Runner().State() == sim::CoreState::Running; }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");

    const common::UniqueFd gdb(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(number);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(gdb.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(WaitFor([&] { return running.DebuggerHolds(); }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "angehalten vom Debugger (avr-gdb)");

    const std::string resume = "$c#63";
    ASSERT_EQ(::send(gdb.Get(), resume.data(), resume.size(), MSG_NOSIGNAL), static_cast<ssize_t>(resume.size()));
    ASSERT_TRUE(WaitFor([&] { return !running.DebuggerHolds(); }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft, Debugger verbunden");

    ::shutdown(gdb.Get(), SHUT_RDWR);
    ASSERT_TRUE(WaitFor([&] { return !running.Debugger().attached; }));
    window.Refresh();
    EXPECT_EQ(window.coreState.text().toStdString(), "läuft");
    EXPECT_EQ(running.Debugger().sessions, 1u);
    EXPECT_EQ(running.Debugger().stops, 1u);
}

// Beside a program under the runner: the switch pulls and plugs the runner's
// adapter, follows it when it is pulled from elsewhere (a signal, a transfer
// count), and the serial line is named as the program sees it.
TEST(BoardWindow, SwitchActsOnTheGivenAdapterAndFollowsIt)
{
    App();
    Bench bench("hello");
    bool plugged = true;
    std::vector<bool> asked;
    sim::window::BoardLinks links;
    links.serialPath = "/dev/ttyUSB0";
    links.adapterPlugged = [&] { return plugged; };
    links.plugAdapter = [&](bool in) {
        asked.push_back(in);
        plugged = in;
    };
    testsupport::BoardWindowOnBoard window(bench.board, *bench.running, links);
    EXPECT_NE(window.serial.text().toStdString().find("COM1 = /dev/ttyUSB0, "), std::string::npos)
        << window.serial.text().toStdString();

    window.adapterPlugged.setChecked(false);
    window.adapterPlugged.setChecked(true);
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_TRUE(bench.board.AdapterPresent()) << "the board's own adapter model is left alone";

    plugged = false; // pulled out from elsewhere
    window.Refresh();
    EXPECT_FALSE(window.adapterPlugged.isChecked());
    plugged = true;
    window.Refresh();
    EXPECT_TRUE(window.adapterPlugged.isChecked());
    EXPECT_EQ(asked.size(), 2u) << "following the adapter asks nothing of it";
}

// The line's settings as the runner's bridge reports them, read again at
// each refresh: both ends' rate and frame (the board's once its firmware set
// up the UART) and the modem lines.
TEST(BoardWindow, ShowsTheLineSettingsLive)
{
    App();
    Bench bench("hello");
    sim::LineSettings line;
    line.host = sim::LineFrame{115200, 7, 'E', 1};
    bench.running->SetLineSource([&] { return line; });
    testsupport::BoardWindowOnBoard window(bench.board, *bench.running);
    EXPECT_EQ(window.line.text().toStdString(), "PC 115200 Bd 7E1, Platine UART nicht eingerichtet; DTR aus, RTS aus");
    line.board = sim::LineFrame{9615.4, 8, 'N', 2};
    line.rts = true;
    window.Refresh();
    EXPECT_EQ(window.line.text().toStdString(), "PC 115200 Bd 7E1, Platine 9615 Bd 8N2; DTR aus, RTS an");
}

TEST(BoardWindow, NamesThePresetsAndClocks)
{
    EXPECT_EQ(sim::window::FusePresetName(0xBF, 0xDF), "Externer Quarz");
    EXPECT_EQ(sim::window::FusePresetName(0xBF, 0xDA), "Bootloader 0x3C00");
    EXPECT_EQ(sim::window::FusePresetName(0xE1, 0x99), "Werkszustand");
    EXPECT_EQ(sim::window::FusePresetName(0x12, 0x34), "");
    EXPECT_EQ(sim::window::ClockText(7'372'800.0), "7.3728 MHz");
    EXPECT_EQ(sim::window::ClockText(1'000'000.0), "1 MHz");
}

// Runs the window's timers until `done` holds or `limit` has passed.
template <typename Done>
bool ShowsWithin(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QApplication::processEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Red(const QLabel& label) { return label.styleSheet().contains(QStringLiteral("#c00000")); }

// The board file deleted, replaced by another board file, or not writable
// (the file size limit stands in for a full disk, as a write past it fails
// as on a full disk) while the adapter holds this run's changes: the window
// says so in red within a second, with what is not saved yet, and the next
// save settles it: a deleted file is written anew with the board's memories,
// a replaced one takes this run's changes over its own contents (as with
// another run's save), and a save that works again clears the failure.
TEST(BoardWindow, ShowsABoardFileThatIsGoneReplacedOrUnwritableUntilASaveSettlesIt)
{
    App();
    namespace fs = std::filesystem;
    enum class Fault { Deleted, Replaced, TooBig };
    const struct {
        Fault fault;
        const char* shown;   // the red text (its start for a failed save)
        const char* settled; // after the next save ("" hidden)
        const char* told;    // on the listener, as the runner puts it on stderr
    } rows[] = {
        {Fault::Deleted,
         "Datei gelöscht; sie wird beim nächsten Speichern neu angelegt. Nicht gespeichert: Flash, EEPROM, "
         "Low-Fuse, High-Fuse, Lock-Bits.",
         "Datei war gelöscht und wurde neu angelegt.", "written anew"},
        {Fault::Replaced,
         "Datei durch eine andere ersetzt; beim nächsten Speichern kommen nur die Änderungen dieses Laufs darüber "
         "(Flash).",
         "Datei war ersetzt; die Änderungen dieses Laufs (Flash) wurden darübergeschrieben.", "was replaced"},
        {Fault::TooBig, "Speichern fehlgeschlagen: cannot write board file ", "", "cannot write board file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        testsupport::ScratchDir scratch("talven-window-file");
        ASSERT_TRUE(scratch.Made());
        const fs::path path = scratch.Path() / "board.bin";
        sim::Board board;
        std::string error;
        ASSERT_TRUE(board.AttachFile(path.string(), &error)) << error;
        std::vector<std::string> told;
        std::mutex toldMutex;
        board.SetFileErrorListener([&](const std::string& m) {
            const std::lock_guard lock(toldMutex);
            told.push_back(m);
        });
        sim::RunningBoard running(board, false);
        testsupport::BoardWindowOnBoard window(board, running);
        const auto shows = [&](const std::string& text, bool exact) {
            const std::string now = window.fileState.text().toStdString();
            return window.fileState.isHidden() == text.empty() && (exact ? now == text : now.starts_with(text));
        };

        ASSERT_EQ(board.Open(0, 1), sim::ChipStatus::Ok);
        board.SetFlash(SplitImage()); // the adapter is open: not saved yet
        window.Refresh();
        EXPECT_EQ(window.flash.text().toStdString(), "319 von 32768 Bytes programmiert");
        EXPECT_TRUE(window.fileState.isHidden()) << window.fileState.text().toStdString();

        sim::AvrMemories other = sim::AvrMemories::Factory();
        other.eeprom[0] = 0x5A;
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        switch (row.fault) {
        case Fault::Deleted:
            fs::remove(path);
            break;
        case Fault::Replaced:
            ASSERT_TRUE(sim::SaveBoardFile((scratch.Path() / "other.bin").string(), other, &error)) << error;
            fs::rename(scratch.Path() / "other.bin", path);
            break;
        case Fault::TooBig: {
            rlimit small = old;
            small.rlim_cur = 16384;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            EXPECT_FALSE(board.Save(&error));
            ::setrlimit(RLIMIT_FSIZE, &old);
            break;
        }
        }
        std::signal(SIGXFSZ, oldSignal);
        // Looked at every quarter of a second, shown at the window's next
        // refresh (five a second).
        EXPECT_TRUE(ShowsWithin([&] { return shows(row.shown, row.fault != Fault::TooBig); }, std::chrono::seconds(1)))
            << window.fileState.text().toStdString();
        EXPECT_TRUE(Red(window.fileState));
        if (row.fault == Fault::TooBig) {
            EXPECT_TRUE(window.fileState.text().endsWith(QStringLiteral("Nicht gespeichert: Flash.")))
                << window.fileState.text().toStdString();
        }

        ASSERT_EQ(board.Close(), sim::ChipStatus::Ok);
        EXPECT_TRUE(board.Save(&error)) << error;
        EXPECT_TRUE(ShowsWithin([&] { return shows(row.settled, true); }, std::chrono::seconds(1)))
            << window.fileState.text().toStdString();
        EXPECT_FALSE(Red(window.fileState));
        EXPECT_EQ(board.FailedSaves(), row.fault == Fault::TooBig ? 1u : 0u);

        sim::AvrMemories disk;
        ASSERT_TRUE(sim::LoadBoardFile(path.string(), &disk, &error)) << error;
        const std::vector<std::uint8_t> image = SplitImage();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), disk.flash.begin())) << "the image is in the file";
        EXPECT_EQ(disk.eeprom[0], row.fault == Fault::Replaced ? 0x5A : 0xFF)
            << "what this run did not change comes from the file in place";
        const std::lock_guard lock(toldMutex);
        EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                                [&](const std::string& m) { return m.find(row.told) != std::string::npos; }))
            << told.size();
    }
}

// The window keeps its width whatever it shows: a long path is shortened
// (whole in its tooltip) instead of widening it.
TEST(BoardWindow, KeepsItsWidthWhateverItsTextsSay)
{
    App();
    testsupport::ScratchDir scratch("talven-window-width");
    ASSERT_TRUE(scratch.Made());
    const std::filesystem::path deep = scratch.Path() / std::string(150, 'd') / std::string(80, 'e');
    std::filesystem::create_directories(deep);
    sim::Board shortPath, longPath;
    std::string error;
    ASSERT_TRUE(shortPath.AttachFile((scratch.Path() / "b.bin").string(), &error)) << error;
    ASSERT_TRUE(longPath.AttachFile((deep / "b.bin").string(), &error)) << error;
    longPath.SetFlash(SplitImage());
    sim::RunningBoard runningShort(shortPath, false), runningLong(longPath, false);
    testsupport::BoardWindowOnBoard a(shortPath, runningShort), b(longPath, runningLong);
    // Sized as the runner sizes it before it shows it.
    for (testsupport::BoardWindowOnBoard* w : {&a, &b}) {
        w->adjustSize();
        w->Refresh();
    }
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(b.file.toolTip().toStdString(), (deep / "b.bin").string());
    EXPECT_LT(b.file.text().size(), b.file.toolTip().size()) << b.file.text().toStdString();
}

} // namespace
