// `talven-board run`: its options, and unmodified programs under it on the
// real libusb stacks: the tool's programming runs on libftdi1 (as
// talven-isp-client, without the window) and Debian's avrdude on libftdi
// 0.20 and libusb-0.1.
#include "common/linemodel.h"
#include "common/unique_fd.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "isp/fuse_presets.h"
#include "sim/atmega32/avr_target.h"
#include "sim/board/board.h"
#include "sim/runner/run_options.h"
#include "tests/support/board_run.h"
#include "tests/support/intel_hex_file.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The presets the runs below write with talven-isp-client ("fuses N": the
// preset at N in the table).
const isp::FusePreset& kCrystal = isp::kFusePresets[0];
const isp::FusePreset& kOscillator = isp::kFusePresets[1];

TEST(RunOptions, ParsesEveryOptionAndNamesTheFaultyOne)
{
    const std::vector<std::string> all = {"b.bin",          "--pin-rate",   "16",          "--pacing=instant",
                                          "--flash-stuck",  "0x41,100",     "--fuses-stuck", "--pull-after",
                                          "30",             "--no-adapter", "--board-absent", "--sampling",
                                          "after",          "--report",     "r.txt",        "--serial-ftdi",
                                          "--window",       "--kill-after", "2.5",          "--speed",       "1/100",
                                          "--gdb",          "3333",         "--gdb-wait=off", "--",          "avrdude",
                                          "-p",             "m32"};
    sim::RunOptions o;
    std::string error;
    ASSERT_TRUE(sim::ParseRunOptions(all, &o, &error)) << error;
    EXPECT_EQ(o.board, "b.bin");
    EXPECT_EQ(o.pinRate, 16.0);
    EXPECT_EQ(o.pacing, sim::Pacing::Instant);
    EXPECT_EQ(o.stuckFlash, (std::vector<std::uint32_t>{0x41, 100}));
    EXPECT_TRUE(o.fusesStuck && o.noAdapter && o.boardAbsent && o.serialFtdi && o.window);
    EXPECT_EQ(o.pullAfter, 30);
    EXPECT_EQ(o.sampling, sim::Sampling::AfterApply);
    EXPECT_EQ(o.report, "r.txt");
    EXPECT_EQ(o.killAfter, 2.5);
    EXPECT_EQ(o.speed, sim::Speed::Hundredth);
    EXPECT_EQ(o.gdbPort, 3333);
    EXPECT_FALSE(o.gdbWait) << "told not to wait";
    EXPECT_EQ(o.command, (std::vector<std::string>{"avrdude", "-p", "m32"}));

    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--", "true"}, &o, &error));
    EXPECT_EQ(o.pinRate, 4.0);
    EXPECT_EQ(o.pacing, sim::Pacing::Real) << "real pacing unless told";
    EXPECT_EQ(o.pullAfter, -1);
    EXPECT_EQ(o.sampling, sim::Sampling::BeforeApply);
    EXPECT_FALSE(o.window) << "no window unless told";
    EXPECT_EQ(o.killAfter, 120.0);
    EXPECT_EQ(o.speed, sim::Speed::Run) << "real time unless told";
    for (const sim::Speed speed :
         {sim::Speed::Run, sim::Speed::Pause, sim::Speed::Tenth, sim::Speed::Hundredth, sim::Speed::Thousandth}) {
        ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--speed=" + sim::SpeedName(speed), "--", "true"}, &o, &error));
        EXPECT_EQ(o.speed, speed) << sim::SpeedName(speed);
    }
    EXPECT_EQ(o.serialLog, "") << "no serial log unless told";
    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--serial-log", "s.log", "--", "true"}, &o, &error)) << error;
    EXPECT_EQ(o.serialLog, "s.log");
    EXPECT_EQ(o.gdbPort, 0) << "no debugger's port unless told";
    EXPECT_FALSE(o.gdbWait);
    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--gdb", "3333", "--", "true"}, &o, &error)) << error;
    EXPECT_TRUE(o.gdbWait) << "with a debugger's port the firmware waits for it";
    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--gdb", "3333", "--gdb-wait", "--", "true"}, &o, &error)) << error;
    EXPECT_TRUE(o.gdbWait);

    const struct {
        std::vector<std::string> args;
        const char* named;
    } bad[] = {
        {{"b.bin", "--pin-rate", "8", "--", "true"}, "--pin-rate"},
        {{"b.bin", "--pin-rate", "--", "true"}, "--pin-rate"},
        {{"b.bin", "--pacing", "fast", "--", "true"}, "--pacing"},
        {{"b.bin", "--flash-stuck", "0x8000", "--", "true"}, "--flash-stuck"},
        {{"b.bin", "--flash-stuck", "0x41,", "--", "true"}, "--flash-stuck"},
        {{"b.bin", "--pull-after", "-1", "--", "true"}, "--pull-after"},
        {{"b.bin", "--pull-after", "3x", "--", "true"}, "--pull-after"},
        {{"b.bin", "--fuses-stuck=1", "--", "true"}, "--fuses-stuck"},
        {{"b.bin", "--window=yes", "--", "true"}, "--window"},
        {{"b.bin", "--sampling", "sometimes", "--", "true"}, "--sampling"},
        {{"b.bin", "--report=", "--", "true"}, "--report"},
        {{"b.bin", "--serial-log", "--", "true"}, "--serial-log"},
        {{"b.bin", "--kill-after", "0", "--", "true"}, "--kill-after"},
        {{"b.bin", "--kill-after=-1", "--", "true"}, "--kill-after"},
        {{"b.bin", "--kill-after", "inf", "--", "true"}, "--kill-after"},
        {{"b.bin", "--kill-after", "5s", "--", "true"}, "--kill-after"},
        {{"b.bin", "--gdb", "0", "--", "true"}, "--gdb"},
        {{"b.bin", "--gdb", "65536", "--", "true"}, "--gdb"},
        {{"b.bin", "--gdb", "0x10", "--", "true"}, "--gdb"},
        {{"b.bin", "--gdb", "--", "true"}, "--gdb"},
        {{"b.bin", "--gdb-wait", "--", "true"}, "--gdb PORT"},
        {{"b.bin", "--gdb", "3333", "--gdb-wait=1", "--", "true"}, "--gdb-wait"},
        {{"b.bin", "--colour", "--", "true"}, "--colour"},
        {{"b.bin", "--speed", "1/2", "--", "true"}, "--speed"},
        {{"b.bin", "--speed", "--", "true"}, "--speed"},
        {{"b.bin", "--speed=", "--", "true"}, "--speed"},
        {{"b.bin", "--pacing", "instant", "true"}, "--"},
        {{"b.bin", "--"}, "COMMAND"},
        {{"--pacing", "real", "--", "true"}, "BOARD"},
        {{}, "BOARD"},
    };
    for (const auto& row : bad) {
        error.clear();
        EXPECT_FALSE(sim::ParseRunOptions(row.args, &o, &error)) << row.named;
        EXPECT_NE(error.find(row.named), std::string::npos) << error;
    }
}

// --trace FILE and its size limit in MB (1024 unless told).
TEST(RunOptions, TraceAndItsLimit)
{
    sim::RunOptions o;
    std::string error;
    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--trace", "t.vcd", "--trace-limit=0.5", "--", "true"}, &o, &error))
        << error;
    EXPECT_EQ(o.trace, "t.vcd");
    EXPECT_EQ(o.traceLimitMb, 0.5);
    ASSERT_TRUE(sim::ParseRunOptions({"b.bin", "--", "true"}, &o, &error));
    EXPECT_EQ(o.trace, "") << "no trace unless told";
    EXPECT_EQ(o.traceLimitMb, 1024.0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"b.bin", "--trace=", "--", "true"},
             {"b.bin", "--trace", "--", "true"},
             {"b.bin", "--trace-limit", "0", "--", "true"},
             {"b.bin", "--trace-limit", "1MB", "--", "true"}}) {
        error.clear();
        EXPECT_FALSE(sim::ParseRunOptions(args, &o, &error)) << args[1];
        EXPECT_NE(error.find(args[1].substr(0, args[1].find('='))), std::string::npos) << error;
    }
}

using testsupport::ReadText;

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// avrdude's and the shell's allocations are not ours to check when the
// sanitized runner hands its preload list on.
constexpr const char* kChildEnv = "ASAN_OPTIONS=detect_leaks=0 ";

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        ASSERT_EQ(testsupport::CreateBoardFile(Board()), 0);
    }

    fs::path Board() const { return dir / "board.bin"; }

    // talven-board run BOARD OPTIONS -- COMMAND; returns its exit status and
    // keeps its output and report.
    int Run(const std::string& options, const std::string& command)
    {
        const testsupport::BoardRun run = testsupport::RunBoard(dir, Board(), dir / "report.txt", options, command,
                                                                std::string("env ") + kChildEnv);
        output = run.output;
        report = run.report;
        return run.status;
    }
    // The same on any board path and without a report, after `prefix` (shell
    // commands or words put before the runner: limits, another user),
    // bounded by `seconds`.
    int RunOn(const fs::path& board, const std::string& options, const std::string& command,
              const std::string& prefix = "", int seconds = 600)
    {
        const testsupport::BoardRun run =
            testsupport::RunBoard(dir, board, "", options, command, prefix + " env " + kChildEnv, seconds);
        output = run.output;
        return run.status;
    }
    int Tool(const std::string& options, const std::string& args)
    {
        return Run(options, "'" ISP_CLIENT_PATH "' " + args);
    }
    int Avrdude(const std::string& options, const std::string& args)
    {
        return Run(options, "'" AVRDUDE_PATH "' -C +'" PROGRAMMER_CONF "' -c talven-sim -p m32 -B 50 " + args);
    }

    sim::AvrMemories Memories() const
    {
        sim::AvrMemories m;
        std::string error;
        EXPECT_TRUE(sim::LoadBoardFile(Board().string(), &m, &error)) << error;
        return m;
    }
    // `talven-board ARGS` (shell text) in `dir`: its exit status, its
    // output in `output`.
    int Talven(const std::string& args)
    {
        const fs::path out = dir / "command.out";
        const int raw = std::system(("cd " + testsupport::ShellWord(dir.string()) + " && " +
                                     testsupport::ShellWord(TALVEN_BOARD_PATH) + " " + args + " > " +
                                     testsupport::ShellWord(out.string()) + " 2>&1")
                                        .c_str());
        output = ReadText(out);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
    bool Reported(const std::string& text) const { return report.find(text) != std::string::npos; }

    testsupport::ScratchDir scratch{"talven-runner"};
    const fs::path dir = scratch.Path();
    std::string output;
    std::string report;
};

// The runner's own errors, a malformed command line included, end 125;
// otherwise the run ends with COMMAND's status (127: it could not start).
TEST_F(Runner, AMalformedOptionStartsNothingAndTheExitStatusIsTheCommands)
{
    const std::string marker = (dir / "started").string();
    EXPECT_EQ(Run("--pin-rate 8", "touch '" + marker + "'"), 125);
    EXPECT_TRUE(Has("--pin-rate")) << output;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(Run("--speed 1/2", "touch '" + marker + "'"), 125);
    EXPECT_TRUE(Has("--speed")) << output;
    EXPECT_FALSE(fs::exists(marker));
    for (const char* args : {"", " run", " run b.bin true", " frobnicate b.bin", " show"}) {
        const int raw = std::system(("'" TALVEN_BOARD_PATH "'" + std::string(args) + " 2>/dev/null").c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 125) << args << ": " << raw;
    }

    EXPECT_EQ(Run("--pacing instant", "sh -c 'exit 7'"), 7);
    EXPECT_EQ(Run("--pacing instant", "sh -c 'kill -TERM $$'"), 128 + 15);
    EXPECT_EQ(Run("--pacing instant", "'" + (dir / "no-such-program").string() + "'"), 127);
    // The command sees the testbed, not the machine's devices.
    EXPECT_EQ(Run("--pacing instant", "sh -c 'ls /sys/bus/usb/devices; echo $LD_PRELOAD'"), 0);
    EXPECT_TRUE(Has("1-1")) << output;
    EXPECT_TRUE(Has("libumockdev-preload.so.0")) << output;
    // COMMAND reads the runner's standard input (here a pipe).
    EXPECT_EQ(RunOn(Board(), "--pacing instant", "sh -c 'read line; echo got $line'", "printf 'piped\\n' |"), 0);
    EXPECT_TRUE(Has("got piped")) << output;
}

// Programming is the runner's chip model: it works with the core paused
// from the start, and the report names the speed.
TEST_F(Runner, TheToolProgramsABoardWhoseCoreIsPaused)
{
    const fs::path image = fs::path(FIXTURE_DIR) / "full.bin";
    ASSERT_EQ(Tool("--pacing instant --speed pause", "flash '" + image.string() + "'"), 0) << output;
    EXPECT_TRUE(Has("[  ok  ]")) << output;
    const auto expected = ReadBytes(image);
    const auto flash = Memories().flash;
    ASSERT_EQ(expected.size(), flash.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    EXPECT_TRUE(Reported("\nspeed=pause\n")) << report;
    ASSERT_EQ(Run("--pacing instant --speed=1/1000", "true"), 0) << output;
    EXPECT_TRUE(Reported("\nspeed=1/1000\n")) << report;
    ASSERT_EQ(Run("--pacing instant", "true"), 0) << output;
    EXPECT_TRUE(Reported("\nspeed=run\n")) << report;
}

// The tool's own runs on Debian's libftdi1 and libusb-1.0: each fuse
// preset, then a full 32 KB flash, which the board file then holds; the
// chip got 9600 baud for the exchanges and 38400 for the page frames.
TEST_F(Runner, TheToolsRunsOnTheRealLibftdi1ProgramTheBoard)
{
    for (std::size_t preset = 0; preset < isp::kFusePresets.size(); ++preset) {
        ASSERT_EQ(Tool("--pacing instant", "fuses " + std::to_string(preset)), 0) << output;
        EXPECT_TRUE(Has("[ ok ]")) << output;
        EXPECT_FALSE(Has("dialog:")) << output;
        EXPECT_EQ(Memories().highFuse, isp::kFusePresets[preset].high) << preset;
        EXPECT_EQ(Memories().lowFuse, isp::kFusePresets[preset].low) << preset;
    }
    EXPECT_TRUE(Has("mapped: /usr/lib/x86_64-linux-gnu/libftdi1.so")) << output;
    EXPECT_TRUE(Has("mapped: /usr/lib/x86_64-linux-gnu/libusb-1.0.so")) << output;
    EXPECT_FALSE(Has("talven-ftdisim")) << output;

    const fs::path image = fs::path(FIXTURE_DIR) / "full.bin";
    ASSERT_EQ(Tool("--pacing instant", "flash '" + image.string() + "'"), 0) << output;
    EXPECT_TRUE(Has("[  ok  ]")) << output;
    const auto expected = ReadBytes(image);
    const auto flash = Memories().flash;
    ASSERT_EQ(expected.size(), flash.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    EXPECT_TRUE(Reported("baud_rate=9600 divisor=312.5 wValue=0x4138")) << report;
    EXPECT_TRUE(Reported("baud_rate=38400 divisor=78.125 wValue=0xC04E")) << report;
    EXPECT_TRUE(Reported("latency_timer=1 ")) << report;
    EXPECT_TRUE(Reported("violations=0")) << report;
}

// The tool itself starts under the runner with Debian's libftdi1 and
// libusb-1.0 and umockdev's preload library mapped, and nothing of ours in
// their place. (Its window is not driven from here: the runs above are its
// programming code on the same libraries.)
TEST_F(Runner, TheToolStartsOnTheRealLibraries)
{
    ASSERT_EQ(Run("", "sh -c 'QT_QPA_PLATFORM=offscreen \"" TALVEN_APP_PATH "\" & p=$!; sleep 3; "
                      "cat /proc/$p/maps; kill $p; wait $p; true'"),
              0)
        << output;
    EXPECT_TRUE(Has("/usr/lib/x86_64-linux-gnu/libftdi1.so")) << output;
    EXPECT_TRUE(Has("/usr/lib/x86_64-linux-gnu/libusb-1.0.so")) << output;
    EXPECT_TRUE(Has("libumockdev-preload.so")) << output;
    EXPECT_FALSE(Has("talven-ftdisim")) << output;
}

// Pulled out after N transfers of a fuse run: never ok; the next run (the
// adapter plugged in again) is.
TEST_F(Runner, ThePulledOutAdapterNeverEndsOk)
{
    for (const int n : {0, 1, 2, 20, 60, 110, 150}) {
        EXPECT_EQ(Tool("--pacing instant --pull-after " + std::to_string(n), "fuses 1"), 1) << n << output;
        EXPECT_TRUE(Has("[Fehler]")) << n << output;
        EXPECT_TRUE(Has("dialog:")) << n << output;
    }
    ASSERT_EQ(Tool("--pacing instant", "fuses 1"), 0) << output;
    EXPECT_EQ(Memories().lowFuse, kOscillator.low);

    EXPECT_EQ(Tool("--pacing instant --no-adapter", "fuses 0"), 1) << output;
    EXPECT_TRUE(Has("Device not found")) << output;
    EXPECT_EQ(Tool("--pacing instant --board-absent", "fuses 0"), 1) << output;
    EXPECT_FALSE(Has("dialog:")) << output;
    EXPECT_EQ(Memories().lowFuse, kOscillator.low);
}

// The board runs what was programmed; its UART is /dev/ttyUSB0 of the
// testbed (COM1 under the tool's usual mapping). With --serial-ftdi that
// tty belongs to an FT232R of its own, listed before the adapter.
TEST_F(Runner, TheBoardsSerialLineIsTtyUSB0)
{
    ASSERT_EQ(Run("--pacing instant", "sh -c \"'" ISP_CLIENT_PATH "' fuses 0 && '" ISP_CLIENT_PATH "' flash '" HELLO_BIN
                  "'\""),
              0)
        << output;
    const std::string talk = "sh -c 'stty raw -echo < /dev/ttyUSB0; readlink -f /sys/class/tty/ttyUSB0; "
                             "(sleep 1.3; printf x) > /dev/ttyUSB0 & timeout 2.5 cat /dev/ttyUSB0'";
    ASSERT_EQ(Run("", talk), 124) << output; // cat ended by its time-out
    EXPECT_TRUE(Has("/sys/devices/virtual/tty/ttyUSB0")) << output;
    EXPECT_TRUE(Has("Talven hello")) << output;
    EXPECT_TRUE(Has("count 1")) << output;
    EXPECT_TRUE(Reported("serial_bytes_to_board=1")) << report;

    ASSERT_EQ(Run("--serial-ftdi", talk), 124) << output;
    EXPECT_TRUE(Has("/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0")) << output;
    EXPECT_TRUE(Has("count 1")) << output;
    EXPECT_TRUE(Reported("serial_chip_transfers=0")) << report;
    ASSERT_EQ(Run("--pacing instant --serial-ftdi", "cat /sys/bus/usb/devices/1-2/serial /sys/bus/usb/devices/1-1/serial"),
              0);
    EXPECT_TRUE(Has("TLVSER01\nTLV8A3KQ")) << output;
}

// SIGUSR1 to the runner pulls the adapter out, SIGUSR2 plugs it in again:
// the tool finds no device, then a new one.
TEST_F(Runner, SignalsPullTheAdapterOutAndPlugItInAgain)
{
    // The shell that talven-board runs signals its parent; each wait is
    // bounded (10 s) so that a runner that misses a signal fails the test.
    const std::string tool = "'" ISP_CLIENT_PATH "' fuses 1";
    const std::string waitGone = "n=0; while [ -e /sys/bus/usb/devices/1-1 ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done";
    const std::string waitBack = "n=0; until [ -e /sys/bus/usb/devices/1-1 ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n+1)); done";
    const fs::path script = dir / "plug.sh";
    std::ofstream(script) << "kill -USR1 $PPID\n" << waitGone << "\n" << tool << "\nkill -USR2 $PPID\n" << waitBack
                          << "\n" << tool << "\n";
    ASSERT_EQ(Run("--pacing instant", "sh '" + script.string() + "'"), 0) << output;
    const auto notFound = output.find("Device not found");
    const auto ok = output.find("[ ok ]");
    ASSERT_NE(notFound, std::string::npos) << output;
    ASSERT_NE(ok, std::string::npos) << output;
    EXPECT_LT(notFound, ok) << output;
    EXPECT_TRUE(Reported("plugged=2")) << report;
    EXPECT_EQ(Memories().lowFuse, kOscillator.low);
}

TEST_F(Runner, AvrdudeReadsTheSignatureErasesWritesAndVerifies)
{
    ASSERT_EQ(Avrdude("--pacing instant", ""), 0) << output;
    EXPECT_TRUE(Has("device signature = 0x1e9502")) << output;
    EXPECT_TRUE(Reported("baud_rate=9600 divisor=312.5")) << report;
    EXPECT_TRUE(Reported("latency_timer=1 ")) << report;

    const fs::path blink = fs::path(FIXTURE_DIR) / "blink.hex";
    ASSERT_EQ(Avrdude("--pacing instant", "-e -U flash:w:'" + blink.string() + "':i"), 0) << output;
    EXPECT_TRUE(Has("bytes of flash verified")) << output;
    const auto expected = ReadBytes(fs::path(FIXTURE_DIR) / "blink.bin");
    const auto flash = Memories().flash;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    EXPECT_EQ(flash[expected.size()], 0xFF);

    ASSERT_EQ(Avrdude("--pacing instant", "-U lfuse:w:0xa4:m -U hfuse:w:0xdf:m"), 0) << output;
    ASSERT_EQ(Avrdude("--pacing instant", "-U lfuse:r:lfuse.hex:h -U hfuse:r:hfuse.hex:h"), 0) << output;
    EXPECT_EQ(ReadText(dir / "lfuse.hex"), "0xa4\n");
    EXPECT_EQ(ReadText(dir / "hfuse.hex"), "0xdf\n");
    EXPECT_TRUE(Reported("violations=0")) << report;
}

// avrdude's default 150,000 is a divisor of 5 (600,000 baud): SCK phases
// of 1 us, shorter than the factory-fresh 1 MHz part allows.
TEST_F(Runner, AvrdudesDefaultRateIsTooFastForTheFactoryClockAndIsRecorded)
{
    EXPECT_EQ(Run("--pacing instant", "'" AVRDUDE_PATH "' -C +'" PROGRAMMER_CONF "' -c talven-sim -p m32"), 0) << output;
    EXPECT_TRUE(Reported("baud_rate=600000 divisor=5 wValue=0x0005")) << report;
    EXPECT_TRUE(Reported("SCK phase too short")) << report;
    EXPECT_FALSE(Reported("violations=0")) << report;
}

TEST_F(Runner, AvrdudesVerifyCatchesEachFaultOption)
{
    const fs::path blink = fs::path(FIXTURE_DIR) / "blink.hex";
    const auto image = ReadBytes(fs::path(FIXTURE_DIR) / "blink.bin");
    ASSERT_NE(image.at(0x41), 0xFF);

    EXPECT_NE(Avrdude("--pacing instant --flash-stuck 0x41", "-e -U flash:w:'" + blink.string() + "':i"), 0);
    EXPECT_TRUE(Has("at addr 0x0041")) << output;
    EXPECT_EQ(Memories().flash[0x41], 0xFF);

    EXPECT_NE(Avrdude("--pacing instant --fuses-stuck", "-U lfuse:w:0xa4:m"), 0);
    EXPECT_TRUE(Has("verification mismatch")) << output;
    EXPECT_EQ(Memories().lowFuse, sim::kFactoryLowFuse);

    EXPECT_NE(Avrdude("--pacing instant --pull-after 30", "-e -U flash:w:'" + blink.string() + "':i"), 0);
    EXPECT_FALSE(Has("bytes of flash verified")) << output;

    EXPECT_NE(Avrdude("--pacing instant --sampling after", ""), 0);
    EXPECT_TRUE(Has("initialization failed")) << output;

    // No adapter: an empty bus, as on a machine without one.
    EXPECT_NE(Avrdude("--pacing instant --no-adapter", ""), 0);
    EXPECT_TRUE(Has("cannot open ftdi device: device not found")) << output;

    ASSERT_EQ(Avrdude("--pacing instant", "-e -U flash:w:'" + blink.string() + "':i"), 0) << output;
    EXPECT_EQ(Memories().flash[0x41], image[0x41]);
}

// --- the board file shared, refused and failing ---

// A shell loop that waits (at most 30 s) for a file to appear.
std::string WaitFor(const fs::path& marker)
{
    return "n=0; while [ ! -e '" + marker.string() + "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done";
}

// Two users of one board file at once, as programs take turns on one
// board: the first writes under one runner and marks it, the second (under
// a second runner, or talven-board itself) then writes or reads; whichever
// ends last, both writes survive.
TEST_F(Runner, TwoRunsOnOneBoardFileKeepEachOthersWrites)
{
    const std::string tool = "'" ISP_CLIENT_PATH "'";
    const std::string avrdude = "'" AVRDUDE_PATH "' -C +'" PROGRAMMER_CONF "' -c talven-sim -p m32 -B 50 ";
    const fs::path blink = fs::path(FIXTURE_DIR) / "blink.hex";
    const auto blinkImage = ReadBytes(fs::path(FIXTURE_DIR) / "blink.bin");
    const auto hello = ReadBytes(HELLO_BIN);
    const auto holds = [](const std::vector<std::uint8_t>& image, const std::array<std::uint8_t, sim::kFlashSize>& f) {
        return std::equal(image.begin(), image.end(), f.begin()) && f[image.size()] == 0xFF;
    };
    const struct {
        const char* name;
        std::string first;       // under the first runner
        std::string firstLater;  // under it after the second's mark ("": it ends before the second)
        bool secondUnderRunner;
        std::string second;
        std::function<void(const sim::AvrMemories&)> check;
    } rows[] = {
        {"tool's fuses, then avrdude's flash; the tool's run ends last", tool + " fuses 1", "true", true,
         avrdude + "-e -U flash:w:'" + blink.string() + "':i",
         [&](const sim::AvrMemories& m) {
             EXPECT_EQ(m.lowFuse, kOscillator.low);
             EXPECT_TRUE(holds(blinkImage, m.flash));
         }},
        {"tool's fuses, then avrdude's flash; avrdude's run ends last", tool + " fuses 1", "", true,
         avrdude + "-e -U flash:w:'" + blink.string() + "':i",
         [&](const sim::AvrMemories& m) {
             EXPECT_EQ(m.lowFuse, kOscillator.low);
             EXPECT_TRUE(holds(blinkImage, m.flash));
         }},
        {"avrdude verifies what the tool under the other runner just wrote", tool + " flash '" HELLO_BIN "'",
         tool + " fuses 0", true, avrdude + "-U flash:v:'" HELLO_BIN "':r",
         [&](const sim::AvrMemories& m) {
             EXPECT_EQ(m.lowFuse, kCrystal.low);
             EXPECT_TRUE(holds(hello, m.flash));
         }},
        {"talven-board reset while the tool's run is open", tool + " flash '" HELLO_BIN "'", tool + " fuses 1", false,
         "'" TALVEN_BOARD_PATH "' reset '" + Board().string() + "'",
         [&](const sim::AvrMemories& m) {
             EXPECT_EQ(m.lowFuse, kOscillator.low) << "written after the reset";
             EXPECT_EQ(m.highFuse, kOscillator.high);
             EXPECT_EQ(m.flash[0], 0xFF) << "the reset's erase kept";
         }},
        {"talven-board load-flash while the tool's run is open", tool + " flash '" HELLO_BIN "'", tool + " fuses 1",
         false, "'" TALVEN_BOARD_PATH "' load-flash '" + Board().string() + "' '" + blink.string() + "'",
         [&](const sim::AvrMemories& m) {
             EXPECT_EQ(m.lowFuse, kOscillator.low) << "written after the load";
             EXPECT_TRUE(holds(blinkImage, m.flash)) << "the loaded flash kept";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(std::system(("'" TALVEN_BOARD_PATH "' reset '" + Board().string() + "'").c_str()), 0);
        const fs::path firstMark = dir / "first-wrote", secondMark = dir / "second-done";
        fs::remove(firstMark);
        fs::remove(secondMark);
        std::ofstream(dir / "first.sh") << row.first << " || exit 1\ntouch '" << firstMark.string() << "'\n"
                                        << (row.firstLater.empty() ? "" : WaitFor(secondMark) + "\n" + row.firstLater + "\n");
        std::ofstream(dir / "second.sh") << WaitFor(firstMark) << "\n" << row.second << " || exit 1\ntouch '"
                                         << secondMark.string() << "'\n";
        const std::string runner =
            kChildEnv + std::string("timeout 300 ") + testsupport::BoardRunLine(Board(), "", "--pacing instant", "");
        const std::string script = "cd '" + dir.string() + "' && (" + runner + "sh first.sh > first.out 2>&1; echo first=$? >> status) & " +
                                   "cd '" + dir.string() + "' && (" + (row.secondUnderRunner ? runner : std::string("env ") + kChildEnv) +
                                   "sh second.sh > second.out 2>&1; echo second=$? >> status) & wait";
        fs::remove(dir / "status");
        ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0);
        const std::string status = ReadText(dir / "status");
        EXPECT_NE(status.find("first=0"), std::string::npos) << status << ReadText(dir / "first.out");
        EXPECT_NE(status.find("second=0"), std::string::npos) << status << ReadText(dir / "second.out");
        // Another run's saves are shared use, never a file replaced or deleted.
        for (const char* out : {"first.out", "second.out"}) {
            const std::string text = ReadText(dir / out);
            EXPECT_EQ(text.find("was replaced"), std::string::npos) << text;
            EXPECT_EQ(text.find("was deleted"), std::string::npos) << text;
        }
        row.check(Memories());
    }
}

// Before COMMAND starts: a board path that is no regular file is refused
// at once (never opened: a FIFO would hold the runner in open()), a cut or
// malformed board file is refused and left as it is, and so is a report
// or a serial log that cannot be written (a FIFO without a reader holds
// nothing up). COMMAND does not start.
TEST_F(Runner, AnUnusableBoardOrReportIsRefusedBeforeCommandStarts)
{
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    const std::string whole = ReadText(Board());
    std::ofstream(dir / "cut.bin", std::ios::binary) << whole.substr(0, 20000);
    std::ofstream(dir / "garbage.bin", std::ios::binary) << std::string(whole.size(), 'x');
    const struct {
        fs::path board;
        std::string report;
        const char* says;
        const char* option = "--report"; // what `report` is given to
    } rows[] = {
        {dir / "fifo", "", "is not a regular file (a FIFO)"},
        {"/dev/null", "", "is not a regular file (a device)"},
        {dir / "folder", "", "is not a regular file (a folder)"},
        {dir / "cut.bin", "", "is not a board file"},
        {dir / "garbage.bin", "", "is not a board file"},
        {Board(), (dir / "missing" / "report.txt").string(), "cannot write report"},
        {Board(), (dir / "folder").string(), "cannot write report"},
        {Board(), (dir / "missing" / "serial.log").string(), "cannot write serial log", "--serial-log"},
        {Board(), (dir / "folder").string(), "cannot write serial log", "--serial-log"},
        {Board(), (dir / "fifo").string(), "cannot write serial log", "--serial-log"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.board.string() + " " + row.option + " " + row.report);
        const std::string before = fs::is_regular_file(row.board) ? ReadText(row.board) : "";
        const std::string report = row.report.empty() ? "" : std::string(row.option) + " '" + row.report + "'";
        EXPECT_EQ(RunOn(row.board, "--pacing instant " + report, "echo STARTED", "", 20), 125) << output;
        EXPECT_NE(output.find(std::string("talven-board: ")), std::string::npos) << output;
        EXPECT_NE(output.find(row.says), std::string::npos) << output;
        EXPECT_EQ(output.find("STARTED"), std::string::npos) << output;
        if (fs::is_regular_file(row.board)) {
            EXPECT_EQ(ReadText(row.board), before) << "left as it was";
        }
    }
}

// An output of talven-board (the run's report or serial log, a flash or
// EEPROM dump) that is the board file or its lock file by any name is
// refused before anything is written: exit 125, COMMAND not started, the
// board file byte for byte as it was. Another path works.
TEST_F(Runner, AnOutputThatIsTheBoardFileByAnyNameIsRefused)
{
    fs::create_directories(dir / "real");
    const fs::path board = dir / "real" / "b.bin";
    ASSERT_EQ(testsupport::CreateBoardFile(board), 0);
    fs::create_symlink(board, dir / "link.bin");
    fs::create_hard_link(board, dir / "hard.bin");
    fs::create_directory_symlink(dir / "real", dir / "folder-link");
    const std::string before = ReadText(board);
    const std::string lockBefore = ReadText(dir / "real" / "b.bin.lock");
    const struct {
        std::string output; // relative to `dir`, where the runner runs
        const char* is;
    } rows[] = {
        {board.string(), "the board file"},
        {"./real/b.bin", "the board file"},
        {"real/../real/./b.bin", "the board file"},
        {"link.bin", "the board file"},
        {"hard.bin", "the board file"},
        {"folder-link/b.bin", "the board file"},
        {"real/b.bin.lock", "the board's lock file"},
        {"folder-link/b.bin.lock", "the board's lock file"},
    };
    // Each also with the board named through its link.
    for (const fs::path& named : {board, dir / "link.bin"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(named.string() + " -> " + row.output);
            EXPECT_EQ(RunOn(named, "--pacing instant --report " + testsupport::ShellWord(row.output), "echo STARTED", "", 20),
                      125)
                << output;
            EXPECT_NE(output.find("talven-board: refusing to write the report"), std::string::npos) << output;
            EXPECT_NE(output.find(row.is), std::string::npos) << output;
            EXPECT_EQ(output.find("STARTED"), std::string::npos) << output;
            EXPECT_EQ(RunOn(named, "--pacing instant --serial-log " + testsupport::ShellWord(row.output), "echo STARTED", "",
                            20),
                      125)
                << output;
            EXPECT_TRUE(Has("talven-board: refusing to write the serial log")) << output;
            EXPECT_TRUE(Has(row.is)) << output;
            EXPECT_FALSE(Has("STARTED")) << output;

            for (const std::string dump : {"dump-flash", "dump-eeprom"}) {
                for (const std::string form : {"", "--hex "}) {
                    SCOPED_TRACE(dump + " " + form);
                    EXPECT_EQ(Talven(dump + " " + testsupport::ShellWord(named.string()) + " " + form +
                                     testsupport::ShellWord(row.output)),
                              125)
                        << output;
                    EXPECT_TRUE(Has(std::string("talven-board: refusing to write the ") +
                                    (dump == "dump-flash" ? "flash dump" : "EEPROM dump")))
                        << output;
                    EXPECT_TRUE(Has(row.is)) << output;
                }
            }
            EXPECT_EQ(ReadText(board), before) << "the board file as it was";
            EXPECT_EQ(ReadText(dir / "real" / "b.bin.lock"), lockBefore) << "the lock file as it was";
        }
    }
    // A board not made yet: its path is known before the file is.
    EXPECT_EQ(RunOn(dir / "new.bin", "--pacing instant --report ./new.bin", "echo STARTED", "", 20),
              125)
        << output;
    EXPECT_FALSE(fs::exists(dir / "new.bin"));

    // Other paths work.
    EXPECT_EQ(RunOn(dir / "link.bin", "--pacing instant --report report.txt", "echo STARTED", "", 60),
              0)
        << output;
    EXPECT_TRUE(Has("STARTED")) << output;
    EXPECT_NE(ReadText(dir / "report.txt").find("opens="), std::string::npos);
    const std::string dump = testsupport::ShellWord(TALVEN_BOARD_PATH) + " dump-flash " +
                             testsupport::ShellWord((dir / "folder-link/b.bin").string()) + " " +
                             testsupport::ShellWord((dir / "flash.bin").string());
    ASSERT_EQ(std::system(dump.c_str()), 0);
    EXPECT_EQ(ReadBytes(dir / "flash.bin"), std::vector<std::uint8_t>(32768, 0xFF));
    EXPECT_EQ(ReadText(board), before);
}

// A board file or folder that this user cannot write is refused before
// COMMAND starts, not found out at the end. Tests run as root, who may
// write anything: the runs go as nobody then, on a copy of the runner (and
// its core) in a folder nobody can reach, wherever the build is (a clone
// in root's home is out of nobody's reach).
TEST_F(Runner, AnUnwritableBoardFileOrFolderIsRefusedBeforeCommandStarts)
{
    const bool root = ::geteuid() == 0;
    const std::string user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    const testsupport::ScratchDir binDir{"talven-runner-bin", {.openToOthers = true}};
    ASSERT_TRUE(binDir.Made());
    const fs::path runner = binDir.Path() / "talven-board";
    for (const fs::path& from : {fs::path(TALVEN_BOARD_PATH), fs::path(TALVEN_BOARD_PATH).parent_path() / "talven-core"})
        fs::copy_file(from, binDir.Path() / from.filename());
    const fs::path shut = dir / "shut", open = dir / "open";
    fs::create_directories(shut);
    fs::create_directories(open);
    fs::copy_file(Board(), shut / "board.bin");
    fs::copy_file(Board(), open / "board.bin");
    fs::permissions(shut / "board.bin", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(shut, root ? fs::perms(0755) : fs::perms(0555));
    fs::permissions(open, fs::perms::all);
    fs::permissions(open / "board.bin", root ? fs::perms(0644) : fs::perms(0444));
    fs::permissions(dir, fs::perms(0755));
    for (const fs::path& board : {shut / "board.bin", open / "board.bin"}) {
        SCOPED_TRACE(board);
        const std::string before = ReadText(board);
        const fs::path out = dir / "run.out";
        const std::string line = "cd " + testsupport::ShellWord(dir.string()) + " && " + user + " env " + kChildEnv
                                 + "timeout -k 5 20 " + testsupport::ShellWord(runner.string()) + " run "
                                 + testsupport::ShellWord(board.string()) + " --pacing instant -- echo STARTED > "
                                 + testsupport::ShellWord(out.string()) + " 2>&1";
        const int raw = std::system(line.c_str());
        output = ReadText(out);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 125) << raw << " " << output;
        EXPECT_NE(output.find("talven-board: cannot write board file " + board.string()), std::string::npos) << output;
        EXPECT_EQ(output.find("STARTED"), std::string::npos) << output;
        EXPECT_EQ(ReadText(board), before);
    }
    fs::permissions(shut, fs::perms::all);
}

// A save that fails while COMMAND runs (here the file size limit stands in
// for a full disk: a write past it fails as on a full disk) is told on
// stderr as it happens, leaves the board file as it was, and the runner does
// not end 0: it ends 125 when COMMAND ended 0, else with COMMAND's status.
TEST_F(Runner, ASaveThatFailsIsToldAtOnceAndTheRunDoesNotEndZero)
{
    const std::string before = ReadText(Board());
    // 40 blocks of 512 bytes: less than a board file.
    const std::string limit = "trap '' XFSZ; ulimit -f 40;";
    for (const int commandStatus : {0, 3}) {
        SCOPED_TRACE(commandStatus);
        const int status = RunOn(Board(), "--pacing instant",
                                 "sh -c \"'" ISP_CLIENT_PATH "' fuses 1; sleep 1; echo LATER; exit " +
                                     std::to_string(commandStatus) + "\"",
                                 limit, 120);
        EXPECT_EQ(status, commandStatus == 0 ? 125 : commandStatus) << output;
        EXPECT_TRUE(Has("[ ok ]")) << output;
        const auto told = output.find("talven-board: cannot write board file " + Board().string());
        ASSERT_NE(told, std::string::npos) << output;
        EXPECT_LT(told, output.find("LATER")) << "told while COMMAND still runs: " << output;
        EXPECT_EQ(ReadText(Board()), before);
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// A serial log whose writes fail (/dev/full: every write finds the disk
// full) is told once on stderr while COMMAND goes on, and in the report;
// the bytes still pass, and, as with a report that cannot be written, the
// run does not end 0 when COMMAND did.
TEST_F(Runner, ASerialLogThatCannotBeWrittenIsToldOnceAndTheRunGoesOn)
{
    const std::string command = "sh -c 'stty raw -echo < /dev/ttyUSB0; printf abc > /dev/ttyUSB0; sleep 0.5; "
                                "printf def > /dev/ttyUSB0; sleep 0.5; echo LATER'";
    EXPECT_EQ(Run("--serial-log /dev/full", command), 125) << output;
    const std::string told = "talven-board: cannot write serial log /dev/full: No space left on device";
    const auto at = output.find(told);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.find(told, at + 1), std::string::npos) << "told once: " << output;
    EXPECT_LT(at, output.find("LATER")) << "told while COMMAND runs: " << output;
    EXPECT_TRUE(Reported("serial_log_failed=1\n")) << report;
    EXPECT_TRUE(Reported("serial_log_error=cannot write serial log /dev/full: No space left on device\n")) << report;
    EXPECT_TRUE(Reported("serial_bytes_to_board=6\n")) << report;
    EXPECT_TRUE(Reported("serial_log_bytes=6\n")) << report;
}

// The board file deleted while the tool flashes (with the board window up,
// offscreen): the runner says so on stderr, keeps the board's memories and
// writes the file anew at the next save, so that the file holds the image
// in the end and the run ends with COMMAND's 0. Replaced by another board
// file meanwhile: this run's flash goes over it, the rest is the other
// file's, as with another run's save.
TEST_F(Runner, ABoardFileDeletedOrReplacedDuringTheRunEndsHoldingTheImage)
{
    const fs::path image = fs::path(FIXTURE_DIR) / "full.bin";
    // The flash run changes neither fuse: the low fuse tells whose it is.
    sim::AvrMemories other = sim::AvrMemories::Factory();
    other.lowFuse = 0xA4;
    std::string error;
    ASSERT_TRUE(sim::SaveBoardFile((dir / "other.bin").string(), other, &error)) << error;
    const struct {
        const char* change; // shell text, run while the flash goes on
        const char* told;
        std::uint8_t lowFuse;
    } rows[] = {
        {"rm board.bin", "was deleted", 0xE1},
        {"cp other.bin new.bin && mv new.bin board.bin", "was replaced by another file", 0xA4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        ASSERT_EQ(testsupport::CreateBoardFile(Board()), 0);
        const int status = RunOn(Board(), "--pacing instant --window",
                                 "sh -c \"'" ISP_CLIENT_PATH "' flash '" + image.string() + "' & sleep 0.3; " +
                                     row.change + "; wait $!\"",
                                 "QT_QPA_PLATFORM=offscreen", 300);
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(Has("[  ok  ]")) << output;
        EXPECT_TRUE(Has(std::string("talven-board: board file ") + fs::canonical(dir).string() + "/board.bin " +
                        row.told))
            << output;
        const auto expected = ReadBytes(image);
        const sim::AvrMemories m = Memories();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.flash.begin())) << "the image in the file";
        EXPECT_EQ(m.lowFuse, row.lowFuse);
        fs::remove(Board());
    }
}

// --- the board's memories as firmware people read them ---

// The record lines of an Intel HEX text (CR LF or LF), without line ends.
std::vector<std::string> HexLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    return lines;
}

// What the tool's HEX loader makes of `file` (the whole flash image); empty
// when it refuses it.
std::vector<std::uint8_t> LoadedByTheTool(const fs::path& file)
{
    common::VectorLineModel listing;
    const hex::LoadResult loaded = hex::LoadHexFile(file.string(), listing);
    EXPECT_EQ(loaded.outcome, hex::LoadOutcome::Loaded) << loaded.errorText;
    if (loaded.outcome != hex::LoadOutcome::Loaded)
        return {};
    return {hex::FlashImage.begin(), hex::FlashImage.end()};
}

// dump-flash and dump-eeprom, raw and --hex: the raw form is the memory
// byte for byte; the HEX form has a record for each 16-byte row that holds
// a used byte and no other, each within its row, then the end record; the
// tool's loader and avr-objcopy read it back as the memory (avr-objcopy's
// binary starts at the first used byte).
TEST_F(Runner, TheMemoriesDumpAsIntelHexThatTheToolAndAvrObjcopyReadBack)
{
    const auto full = ReadBytes(fs::path(FIXTURE_DIR) / "full.bin");
    ASSERT_EQ(full.size(), sim::kFlashSize);
    const struct {
        const char* name;
        const char* command;
        std::function<void(sim::AvrMemories&)> fill;
        std::vector<unsigned> records; // the data records' addresses; empty: not checked
    } rows[] = {
        {"flash at 0x0000 and 0x7FF0 only", "dump-flash",
         [](sim::AvrMemories& m) {
             std::fill_n(m.flash.begin(), 16, 0x11);
             std::fill_n(m.flash.begin() + 0x7FF0, 16, 0x22);
         },
         {0x0000, 0x7FF0}},
        {"a whole flash", "dump-flash", [&](sim::AvrMemories& m) { std::copy(full.begin(), full.end(), m.flash.begin()); },
         {}},
        {"an erased flash", "dump-flash", [](sim::AvrMemories&) {}, {}},
        {"the EEPROM's first row and last byte", "dump-eeprom",
         [](sim::AvrMemories& m) {
             std::fill_n(m.eeprom.begin(), 16, 0x00);
             m.eeprom[0x3FF] = 0x5A;
             m.flash[0] = 0x0C; // not in the EEPROM's dump
         },
         {0x0000, 0x03FF}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::AvrMemories m = sim::AvrMemories::Factory();
        row.fill(m);
        std::string error;
        ASSERT_TRUE(sim::SaveBoardFile(Board().string(), m, &error)) << error;
        const bool flash = std::string(row.command) == "dump-flash";
        const std::vector<std::uint8_t> memory =
            flash ? std::vector<std::uint8_t>(m.flash.begin(), m.flash.end())
                  : std::vector<std::uint8_t>(m.eeprom.begin(), m.eeprom.end());
        const std::string board = testsupport::ShellWord(Board().string());

        ASSERT_EQ(Talven(std::string(row.command) + " " + board + " raw.bin"), 0) << output;
        EXPECT_EQ(ReadBytes(dir / "raw.bin"), memory);
        // --hex before OUT or after it.
        ASSERT_EQ(Talven(std::string(row.command) + " " + board + " out.hex --hex"), 0) << output;
        const std::string afterOut = ReadText(dir / "out.hex");
        ASSERT_EQ(Talven(std::string(row.command) + " " + board + " --hex out.hex"), 0) << output;
        const std::string text = ReadText(dir / "out.hex");
        EXPECT_EQ(text, afterOut);

        const std::vector<std::string> lines = HexLines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), ":00000001FF");
        std::vector<unsigned> addresses;
        std::size_t usedRows = 0;
        for (std::size_t a = 0; a < memory.size(); a += 16)
            usedRows += std::any_of(memory.begin() + static_cast<long>(a), memory.begin() + static_cast<long>(a) + 16,
                                    [](std::uint8_t b) { return b != 0xFF; });
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string& line = lines[i];
            ASSERT_GE(line.size(), 11u) << line;
            const unsigned count = std::stoul(line.substr(1, 2), nullptr, 16);
            const unsigned address = std::stoul(line.substr(3, 4), nullptr, 16);
            EXPECT_EQ(line.substr(7, 2), "00") << "only data records below 64 KB: " << line;
            EXPECT_GE(count, 1u) << line;
            EXPECT_EQ(address / 16, (address + count - 1) / 16) << "within one row: " << line;
            addresses.push_back(address);
        }
        EXPECT_EQ(addresses.size(), usedRows);
        if (!row.records.empty()) {
            EXPECT_EQ(addresses, row.records);
        }

        std::vector<std::uint8_t> loaded = LoadedByTheTool(dir / "out.hex");
        ASSERT_EQ(loaded.size(), sim::kFlashSize);
        EXPECT_TRUE(std::equal(memory.begin(), memory.end(), loaded.begin()));
        EXPECT_TRUE(std::all_of(loaded.begin() + static_cast<long>(memory.size()), loaded.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));

        const auto first = std::find_if(memory.begin(), memory.end(), [](std::uint8_t b) { return b != 0xFF; });
        if (first == memory.end())
            continue; // avr-objcopy has nothing to read: it refuses a file without sections
        fs::remove(dir / "objcopy.bin");
        const std::string objcopy = testsupport::ShellWord(AVR_OBJCOPY_PATH) + " -I ihex -O binary --gap-fill 0xFF --pad-to " +
                                    std::to_string(memory.size()) + " " + testsupport::ShellWord((dir / "out.hex").string()) +
                                    " " + testsupport::ShellWord((dir / "objcopy.bin").string());
        ASSERT_EQ(std::system(objcopy.c_str()), 0) << objcopy;
        EXPECT_EQ(ReadBytes(dir / "objcopy.bin"), std::vector<std::uint8_t>(first, memory.end()));
    }
}

// load-flash as a programmer leaves the part: the example's HEX file on a
// board whose flash is full: every byte the file does not set reads 0xFF
// again, the EEPROM, fuses and lock bits are kept. Dumped as HEX, the tool's
// loader and avrdude read the same image; loaded onto a board not made
// yet, it makes a factory-fresh board holding it.
TEST_F(Runner, LoadFlashErasesAndProgramsTheHexFileAndKeepsTheRest)
{
    sim::AvrMemories before = sim::AvrMemories::Factory();
    const auto full = ReadBytes(fs::path(FIXTURE_DIR) / "full.bin");
    std::copy(full.begin(), full.end(), before.flash.begin());
    std::fill(before.eeprom.begin(), before.eeprom.end(), 0x42);
    before.lowFuse = 0xBF;
    before.highFuse = 0xDF;
    before.lock = 0xFC;
    std::string error;
    ASSERT_TRUE(sim::SaveBoardFile(Board().string(), before, &error)) << error;

    std::vector<std::uint8_t> hello = ReadBytes(HELLO_BIN);
    ASSERT_FALSE(hello.empty());
    hello.resize(sim::kFlashSize, 0xFF);
    ASSERT_EQ(Talven("load-flash " + testsupport::ShellWord(Board().string()) + " " +
                     testsupport::ShellWord(HELLO_HEX)),
              0)
        << output;
    sim::AvrMemories expected = before;
    std::copy(hello.begin(), hello.end(), expected.flash.begin());
    EXPECT_TRUE(Memories() == expected) << "the flash as the file says, the rest kept";

    ASSERT_EQ(Talven("dump-flash " + testsupport::ShellWord(Board().string()) + " --hex dump.hex"), 0) << output;
    EXPECT_EQ(LoadedByTheTool(dir / "dump.hex"), hello);
    // avrdude programs the dump onto an erased board as it would any HEX file.
    ASSERT_EQ(Talven("reset " + testsupport::ShellWord(Board().string())), 0) << output;
    ASSERT_EQ(Avrdude("--pacing instant", "-e -U flash:w:'" + (dir / "dump.hex").string() + "':i"), 0) << output;
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), Memories().flash.begin()));

    const fs::path fresh = dir / "fresh.bin";
    ASSERT_EQ(Talven("load-flash " + testsupport::ShellWord(fresh.string()) + " dump.hex"), 0) << output;
    sim::AvrMemories made;
    ASSERT_TRUE(sim::LoadBoardFile(fresh.string(), &made, &error)) << error;
    sim::AvrMemories factory = sim::AvrMemories::Factory();
    std::copy(hello.begin(), hello.end(), factory.flash.begin());
    EXPECT_TRUE(made == factory);
}

// A HEX file the tool's loader refuses is refused whole, with the loader's
// message naming the line (or the file): exit 125, the board file byte for
// byte as it was, a board not made yet still not there.
TEST_F(Runner, AHexFileTheLoaderRefusesLeavesTheBoardAsItWas)
{
    sim::AvrMemories m = sim::AvrMemories::Factory();
    const auto hello = ReadBytes(HELLO_BIN);
    std::copy(hello.begin(), hello.end(), m.flash.begin());
    std::string error;
    ASSERT_TRUE(sim::SaveBoardFile(Board().string(), m, &error)) << error;
    const std::string before = ReadText(Board());

    // Good data records and the end record, to be spoilt.
    ASSERT_TRUE(testsupport::WriteIntelHex(dir / "good.hex", testsupport::PatternImage(1, 7, 3, 200)));
    std::vector<std::string> good = HexLines(ReadText(dir / "good.hex"));
    ASSERT_GE(good.size(), 4u);
    const auto join = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    };
    const auto with = [&](std::size_t index, const std::string& line) {
        std::vector<std::string> lines = good;
        lines.at(index) = line;
        return join(lines);
    };
    std::string badChecksum = good[1];
    badChecksum.back() = badChecksum.back() == '0' ? '1' : '0';
    std::string notHex = good[2];
    notHex[9] = 'x';
    fs::create_directories(dir / "folder.hex");
    const struct {
        const char* name;
        std::optional<std::string> text; // none: the path as it is
        const char* says;
    } rows[] = {
        {"bad.hex", with(1, badChecksum), "Zeile 2 der HEX-Datei: falsche Prüfsumme"},
        {"bad.hex", with(2, notHex), "Zeile 3 der HEX-Datei: Zeichen 10 (\"x\") ist keine Hexadezimalziffer"},
        {"bad.hex", with(1, ":027FFF0001027D"), "Zeile 2 der HEX-Datei: Adresse 8000 liegt außerhalb des Flash-Speichers"},
        {"bad.hex", with(good.size() - 1, ""), "ohne Endedatensatz (Typ 01)"},
        {"bad.hex", std::string(), "Die HEX-Datei ist leer"},
        {"folder.hex", std::nullopt, "ist keine gewöhnliche Datei, sondern ein Ordner"},
        {"missing.hex", std::nullopt, "lässt sich nicht öffnen"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.says);
        if (row.text)
            std::ofstream(dir / row.name, std::ios::binary | std::ios::trunc) << *row.text;
        EXPECT_EQ(Talven("load-flash " + testsupport::ShellWord(Board().string()) + " " + row.name), 125) << output;
        EXPECT_TRUE(Has(std::string("talven-board: cannot load ") + row.name + ": ")) << output;
        EXPECT_TRUE(Has(row.says)) << output;
        EXPECT_EQ(ReadText(Board()), before);
        EXPECT_EQ(Talven("load-flash new.bin " + std::string(row.name)), 125) << output;
        EXPECT_FALSE(fs::exists(dir / "new.bin"));
    }
}

// --- what the runner leaves behind: nothing ---

// True once `pid` has ended: no such process, or one that ended and waits
// to be reaped (by an init that may never do it).
bool Ended(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Polls until `done` holds, for at most `seconds`.
bool Within(double seconds, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool AllEnded(const std::vector<pid_t>& pids)
{
    return std::all_of(pids.begin(), pids.end(), Ended);
}

// The processes of `program` (talven-core, talven-board-window) that the
// runner `runner` started: they take the runner's pid as their argument.
std::vector<pid_t> HelpersOf(pid_t runner, const std::string& program)
{
    std::vector<pid_t> helpers;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = ReadText(it->path() / "cmdline");
        const auto nul = cmdline.find('\0');
        if (nul == std::string::npos || !cmdline.substr(0, nul).ends_with("/" + program))
            continue;
        if (cmdline.substr(nul + 1, cmdline.find('\0', nul + 1) - nul - 1) == std::to_string(runner))
            helpers.push_back(std::stoi(name));
    }
    return helpers;
}

// The core processes the runner `runner` started and that still run.
std::vector<pid_t> CoresOf(pid_t runner)
{
    std::vector<pid_t> cores = HelpersOf(runner, "talven-core");
    std::erase_if(cores, Ended);
    return cores;
}

std::vector<pid_t> ReadPids(const fs::path& file)
{
    std::vector<pid_t> pids;
    std::istringstream in(ReadText(file));
    for (pid_t pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Shell text for a child of COMMAND that ends 0.3 s after a SIGTERM
// (writing "ended" to `ended`), its pid in `pids` once its trap is set.
std::string StubbornChild(const fs::path& pids, const fs::path& ended)
{
    const std::string p = testsupport::ShellWord(pids.string()), e = testsupport::ShellWord(ended.string());
    return "(trap 'sleep 0.3; echo ended >> " + e + "; exit 0' TERM; sh -c 'echo $PPID' >> " + p
           + "; while :; do sleep 0.05; done) &\n";
}

// Waits (at most 30 s) until `file` has `lines` lines.
std::string WaitForLines(const fs::path& file, int lines)
{
    return "n=0; until [ \"$(cat " + testsupport::ShellWord(file.string()) + " 2>/dev/null | wc -l)\" -ge "
           + std::to_string(lines) + " ] || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done\n";
}

// A script for COMMAND: two such children, then its own pid in `pids`, then
// it waits for them.
std::string TwoChildren(const fs::path& pids, const fs::path& ended)
{
    return StubbornChild(pids, ended) + StubbornChild(pids, ended) + WaitForLines(pids, 2) + "echo $$ >> "
           + testsupport::ShellWord(pids.string()) + "\nwait\n";
}

class RunnerProcesses : public Runner {
protected:
    // The runner in the background with its testbeds in `tmp`, COMMAND the
    // script `script`; its pid.
    // `options` for the runner, `env` (-u NAME words, then NAME=VALUE
    // words) for its environment.
    pid_t Start(const std::string& script, const std::string& options = "--kill-after 20",
                const std::string& env = "")
    {
        std::ofstream(dir / "command.sh") << script;
        const std::string line = "exec env " + env + " TMPDIR=" + testsupport::ShellWord(tmp.string()) + " "
                                 + kChildEnv
                                 + testsupport::BoardRunLine(Board(), "", options,
                                                             "sh " + testsupport::ShellWord((dir / "command.sh").string()))
                                 + " > " + testsupport::ShellWord((dir / "bg.out").string()) + " 2>&1";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    // The testbed folders in `tmp`.
    std::vector<std::string> Testbeds() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void SetUp() override
    {
        Runner::SetUp();
        fs::create_directories(tmp);
    }
    void TearDown() override
    {
        // Whatever a failed test left running.
        for (const pid_t pid : ReadPids(pids))
            ::kill(pid, SIGKILL);
    }

    const fs::path tmp = dir / "tmp";
    const fs::path pids = dir / "pids";
    const fs::path ended = dir / "ended";
};

// The runner killed with SIGKILL while COMMAND runs: COMMAND, the children
// it started and the core process end with it at once; its testbed folder
// stays, and the next run removes it, but not a folder without the runner's
// mark nor one whose runner lives (its mark still locked).
TEST_F(RunnerProcesses, ARunnerKilledTakesItsCommandAndCoreAlongAndTheNextRunRemovesItsTestbed)
{
    fs::create_directories(tmp / "umockdev.notours");
    fs::create_directories(tmp / "umockdev.alive");
    const common::UniqueFd aliveMark(
        ::open((tmp / "umockdev.alive" / ".talven-runner").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_TRUE(aliveMark.Ok());
    ASSERT_EQ(::flock(aliveMark.Get(), LOCK_EX), 0);

    const pid_t runner = Start(TwoChildren(pids, ended));
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(Within(30, [&] { return ReadPids(pids).size() == 3 && !CoresOf(runner).empty(); }))
        << ReadText(dir / "bg.out");
    const std::vector<pid_t> command = ReadPids(pids);
    const std::vector<pid_t> cores = CoresOf(runner);
    ASSERT_EQ(Testbeds().size(), 3u);

    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(runner, nullptr, 0), runner);
    EXPECT_TRUE(Within(1, [&] { return AllEnded(command); })) << "COMMAND and its children";
    EXPECT_TRUE(Within(1, [&] { return AllEnded(cores); })) << "the core";
    EXPECT_FALSE(fs::exists(ended)) << "killed, not stopped";
    const std::vector<std::string> left = Testbeds();
    ASSERT_EQ(left.size(), 3u) << "the dead runner's testbed is still there";

    EXPECT_EQ(RunOn(Board(), "--pacing instant", "true", "TMPDIR=" + testsupport::ShellWord(tmp.string()), 60), 0)
        << output;
    EXPECT_EQ(Testbeds(), (std::vector<std::string>{"umockdev.alive", "umockdev.notours"}));
}

// SIGTERM to the runner reaches COMMAND's children too; the runner waits
// until they have ended (here 0.3 s after the signal) and ends with
// COMMAND's status, its testbed gone.
TEST_F(RunnerProcesses, AStopSignalReachesCommandsChildrenAndTheRunnerWaitsForThem)
{
    const pid_t runner = Start(TwoChildren(pids, ended));
    ASSERT_GT(runner, 0);
    ASSERT_TRUE(Within(30, [&] { return ReadPids(pids).size() == 3; })) << ReadText(dir / "bg.out");
    ASSERT_EQ(::kill(runner, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << ReadText(dir / "bg.out");
    EXPECT_EQ(ReadText(ended), "ended\nended\n") << "both children ended before the runner";
    EXPECT_TRUE(AllEnded(ReadPids(pids)));
    EXPECT_TRUE(Testbeds().empty());
}

// COMMAND that ends leaving a child behind: the child gets SIGTERM, the
// run waits for it and ends with COMMAND's status.
TEST_F(RunnerProcesses, WhatCommandLeavesRunningEndsWithTheRun)
{
    const pid_t runner = Start(StubbornChild(pids, ended) + WaitForLines(pids, 1) + "exit 3\n");
    ASSERT_GT(runner, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << ReadText(dir / "bg.out");
    EXPECT_EQ(ReadText(ended), "ended\n");
    EXPECT_TRUE(AllEnded(ReadPids(pids)));
}

// The board window's process of `runner` (talven-board-window PID), or 0.
pid_t WindowOf(pid_t runner)
{
    const std::vector<pid_t> windows = HelpersOf(runner, "talven-board-window");
    return windows.empty() ? 0 : windows.front();
}

bool Maps(pid_t pid, const std::string& library)
{
    return ReadText("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

// An X server of the test's own (Xvfb on a display it picks), killed when
// dropped.
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const common::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(writeEnd.Get(), 9); // without O_CLOEXEC
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // It writes the display's number once it takes connections.
        std::string number;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos;) {
            pollfd p{readEnd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char c = 0;
            if (::read(readEnd.Get(), &c, 1) != 1)
                break;
            number += c;
        }
        if (number.find('\n') != std::string::npos)
            display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XServer() { Kill(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Display() const { return display_; } // "" when it did not start
    void Kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// How the board window goes away while COMMAND runs.
enum class WindowLoss { Killed, DisplayGone };
struct WindowLossCase {
    const char* name;
    WindowLoss loss;
};

class WindowEndsAlone : public RunnerProcesses, public ::testing::WithParamInterface<WindowLossCase> {};

// The board window's process killed (SIGKILL) or its X server gone while
// COMMAND programs the board: the window's process ends alone and is
// reaped; COMMAND goes on (it programs the flash afterwards) and the run
// ends with its status, the board file holding all it programmed and no
// testbed folder left.
TEST_P(WindowEndsAlone, CommandGoesOnAndTheRunEndsAsWithoutTheWindow)
{
    const WindowLoss loss = GetParam().loss;
    std::optional<XServer> x;
    std::string env = "XDG_RUNTIME_DIR=" + testsupport::ShellWord(dir.string());
    if (loss == WindowLoss::DisplayGone) {
        x.emplace();
        ASSERT_FALSE(x->Display().empty()) << "no Xvfb";
        env = "-u QT_QPA_PLATFORM -u WAYLAND_DISPLAY " + env + " DISPLAY=" + x->Display();
    } else {
        env += " QT_QPA_PLATFORM=offscreen";
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path go = dir / "go";
    const fs::path image = fs::path(FIXTURE_DIR) / "blink.bin";
    const std::string client = testsupport::ShellWord(ISP_CLIENT_PATH);
    const pid_t runner = Start(client + " fuses 1 || exit 90\necho $$ >> " + testsupport::ShellWord(pids.string())
                                   + "\nn=0; until [ -e " + testsupport::ShellWord(go.string())
                                   + " ] || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done\n" + client + " flash "
                                   + testsupport::ShellWord(image.string()) + " || exit 91\nexit 7\n",
                               "--window --pacing instant --kill-after 20", env);
    ASSERT_GT(runner, 0);

    pid_t window = 0;
    const char* platform = loss == WindowLoss::DisplayGone ? "libqxcb" : "libqoffscreen";
    EXPECT_TRUE(Within(60, [&] { return (window = WindowOf(runner)) != 0 && Maps(window, platform); }))
        << ReadText(dir / "bg.out");
    EXPECT_TRUE(Within(60, [&] { return !ReadPids(pids).empty(); })) << "the fuses were not written";
    if (window > 0) {
        if (loss == WindowLoss::Killed)
            ::kill(window, SIGKILL);
        else
            x->Kill();
        EXPECT_TRUE(Within(10, [&] { return !fs::exists("/proc/" + std::to_string(window)); }))
            << "the window's process is not gone (nor reaped)";
    }
    int status = 0;
    const bool endedWithWindow = ::waitpid(runner, &status, WNOHANG) == runner;
    EXPECT_FALSE(endedWithWindow) << "the runner ended with the window";
    std::ofstream(go.string()) << "go\n";

    EXPECT_TRUE(endedWithWindow || Within(120, [&] { return ::waitpid(runner, &status, WNOHANG) == runner; }));
    const std::string out = ReadText(dir / "bg.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << "\n" << out;
    EXPECT_NE(out.find("the board window ended; the run goes on without it"), std::string::npos) << out;
    const sim::AvrMemories m = Memories();
    EXPECT_EQ(m.lowFuse, kOscillator.low);
    EXPECT_EQ(m.highFuse, kOscillator.high);
    const auto expected = ReadBytes(image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.flash.begin())) << "the flash programmed after";
    EXPECT_TRUE(Testbeds().empty()) << Testbeds().front();
    EXPECT_EQ(WindowOf(runner), 0);
    if (::kill(runner, 0) == 0)
        ::kill(runner, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Losses, WindowEndsAlone,
                         ::testing::Values(WindowLossCase{"WindowKilled", WindowLoss::Killed},
                                           WindowLossCase{"DisplayGone", WindowLoss::DisplayGone}),
                         [](const ::testing::TestParamInfo<WindowLossCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
