// The board brought to life: RESET from the adapter starts and holds the
// core, the clock follows the fuses at each start, power and the reset
// button; and the demo's board window shows it.
#include "sim/board.h"
#include "sim/window/board_window.h"
#include "sim/running_board.h"
#include "sim/ftdi_chip/sim_adapter.h"
#include "tests/sim/run/fixtures.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <signal.h>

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
    // The adapter drives the pins as the tool's link does: RESET (bit 3)
    // follows `resetHigh`, SCK and MOSI low.
    void Drive(bool resetHigh)
    {
        devices::FtHandle handle = 0;
        ASSERT_EQ(adapter.Open(0, &handle), devices::FT_OK);
        ASSERT_EQ(adapter.SetBitMode(handle, 0xC8, 1), devices::FT_OK);
        const std::uint8_t pins = resetHigh ? sim::kPinReset : 0x00;
        std::uint32_t written = 0;
        ASSERT_EQ(adapter.Write(handle, &pins, 1, &written), devices::FT_OK);
        ASSERT_EQ(adapter.Close(handle), devices::FT_OK);
    }
    void Release()
    {
        devices::FtHandle handle = 0;
        ASSERT_EQ(adapter.Open(0, &handle), devices::FT_OK);
        ASSERT_EQ(adapter.SetBitMode(handle, 0xC8, 0), devices::FT_OK);
        ASSERT_EQ(adapter.Close(handle), devices::FT_OK);
    }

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

TEST(RunningBoard, ProgrammedBytesEndAtTheLastUnerasedByte)
{
    std::vector<std::uint8_t> flash(32 * 1024, 0xFF);
    EXPECT_EQ(sim::ProgrammedBytes(flash), 0u);
    flash[0] = 0x00;
    EXPECT_EQ(sim::ProgrammedBytes(flash), 1u);
    flash[841] = 0x12;
    EXPECT_EQ(sim::ProgrammedBytes(flash), 842u);
    flash.back() = 0xFE;
    EXPECT_EQ(sim::ProgrammedBytes(flash), flash.size());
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
    sim::window::BoardWindow window(bench.board, *bench.running);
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
    sim::window::BoardWindow window(board, running);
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
    sim::window::BoardWindow window(bench.board, *bench.running, links);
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
    sim::window::BoardWindow window(bench.board, *bench.running);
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

} // namespace
