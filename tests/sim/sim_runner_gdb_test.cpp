// talven-board run --gdb: avr-gdb against the board's firmware as it runs
// under the runner, a debugger that stays attached while the board is
// programmed, a firmware that waits for the debugger, and a port in use.
#include "sim/atmega32/gdb_listener.h"
#include "tests/support/board_run.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::ShellWord;

// The shell's and the programs' allocations are not ours to check when the
// sanitized runner hands its preload list on.
constexpr const char* kChildEnv = "env ASAN_OPTIONS=detect_leaks=0 ";

// A port nobody listens on just now.
std::uint16_t FreePort()
{
    std::string error;
    const sim::gdb::Listener probe = sim::gdb::Listener::Open(0, &error);
    EXPECT_TRUE(probe.Ok()) << error;
    return probe.Port();
}

class GdbRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        ASSERT_EQ(testsupport::CreateBoardFile(Board()), 0);
        ASSERT_EQ(Run("--pacing instant", ProgramProbe()), 0) << output;
    }

    fs::path Board() const { return dir / "board.bin"; }

    int Run(const std::string& options, const std::string& command)
    {
        const testsupport::BoardRun run = testsupport::RunBoard(dir, Board(), ReportPath(), options, command, kChildEnv, 300);
        output = run.output;
        report = run.report;
        return run.status;
    }

    fs::path ReportPath() const { return dir / "report.txt"; }

    // The report's `name=` as a number (-1: missing).
    double Figure(const std::string& name) const
    {
        const std::optional<std::string> value = testsupport::ReportEntry(report, name);
        return value ? std::stod(*value) : -1.0;
    }

    // The probe programmed with the tool's own programming run.
    static std::string ProgramProbe() { return ShellWord(ISP_CLIENT_PATH) + " flash " + ShellWord(GDB_PROBE_BIN); }

    // avr-gdb in batch mode on the probe, attached to `port`, then `lines`.
    std::string Gdb(std::uint16_t port, const std::vector<std::string>& lines)
    {
        const fs::path script = dir / "commands.gdb";
        std::ofstream out(script);
        out << "set confirm off\nset pagination off\ntarget remote 127.0.0.1:" << port << "\n";
        for (const std::string& line : lines)
            out << line << "\n";
        return ShellWord(AVR_GDB_PATH) + " -nx -batch -x " + ShellWord(script.string()) + " " +
            ShellWord(GDB_PROBE_ELF);
    }

    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }

    testsupport::ScratchDir scratch{"talven-gdb"};
    const fs::path dir = scratch.Path();
    std::string output;
    std::string report;
};

// Ends with a continue that the user interrupts (Ctrl+C: SIGINT to gdb,
// which sends the interrupt byte), once gdb has got there.
TEST_F(GdbRun, AvrGdbStopsStepsAndReadsTheRunningFirmware)
{
    const std::uint16_t port = FreePort();
    const std::string ready = ShellWord((dir / "ready").string());
    const std::string gdb =
        Gdb(port, {"break tick", "continue", "print counter", "set var counter = 41", "continue", "print counter",
                   "stepi", "info registers pc", "x/2xb 0x810010", "delete", "shell touch " + ready, "continue",
                   "print counter != 41", "detach"});
    const std::string line = gdb + " & gdb=$!; for i in $(seq 600); do [ -e " + ready +
        " ] && break; sleep 0.1; done; sleep 0.5; kill -INT $gdb; wait $gdb";
    ASSERT_EQ(Run("--gdb " + std::to_string(port) + " --gdb-wait=off", "sh -c " + ShellWord(line)), 0) << output;
    EXPECT_TRUE(Has("Breakpoint 1, tick ()")) << output;
    EXPECT_TRUE(Has("$2 = 42")) << output;
    EXPECT_TRUE(Has("<tick+")) << output;                    // stepped on inside tick
    EXPECT_TRUE(Has("0x810010:\t0xff\t0xff")) << output;     // the erased EEPROM
    EXPECT_TRUE(Has("Program received signal SIGINT, Interrupt.")) << output;
    EXPECT_TRUE(Has("$3 = 1")) << output;                    // it ran on until then
    EXPECT_TRUE(Has("[Inferior 1 (Remote target) detached]")) << output;
    // One session; it took hold on attaching, at both breakpoints and on the
    // interrupt, and had let go at the end.
    EXPECT_EQ(Figure("gdb_sessions"), 1) << report;
    EXPECT_GE(Figure("gdb_stops"), 4) << report;
    EXPECT_EQ(Figure("gdb_held"), 0) << report;
}

// The run ends while avr-gdb holds the firmware at a breakpoint: the runner
// knows (its report says so), and the seconds it held the part are no run
// time in the core's figures. (gdb runs in a session of its own, so that
// the run's end, which ends COMMAND's group, leaves it holding.)
TEST_F(GdbRun, TheRunnerKnowsWhileTheDebuggerHoldsThePart)
{
    const std::uint16_t port = FreePort();
    const fs::path release = dir / "release";
    const std::string ready = ShellWord((dir / "ready").string());
    // gdb stays in its shell command, the part held, until the test lets it go.
    const std::string hold = "shell for i in $(seq 600); do [ -e " + ShellWord(release.string()) +
        " ] && break; sleep 0.1; done";
    const std::string gdb = Gdb(port, {"break tick", "continue", "shell sleep 2", "continue", "shell touch " + ready, hold});
    const std::string pidFile = ShellWord((dir / "gdb.pid").string());
    const std::string line = "setsid " + gdb + " & echo $! > " + pidFile + "; for i in $(seq 600); do [ -e " + ready +
        " ] && break; sleep 0.1; done";
    const int status = Run("--gdb " + std::to_string(port) + " --gdb-wait=off", "sh -c " + ShellWord(line));
    // Let gdb go, and wait for it to end.
    std::ofstream(release.string()).put('\n');
    const std::string pid = testsupport::ReadText(dir / "gdb.pid");
    for (int i = 0; i < 100 && !pid.empty() && fs::exists("/proc/" + pid.substr(0, pid.find('\n'))); ++i)
        std::system("sleep 0.1");
    ASSERT_EQ(status, 0) << output;
    EXPECT_TRUE(Has("Breakpoint 1, tick ()")) << output;
    EXPECT_EQ(Figure("gdb_held"), 1) << report;
    EXPECT_EQ(Figure("gdb_sessions"), 1) << report;
    EXPECT_GE(Figure("gdb_stops"), 3) << report; // on attaching and twice at the breakpoint
    // Held for over two seconds between the breakpoints: without them, the
    // run's wall time is about its board time (real-time pacing).
    const double sim = Figure("core_sim_seconds");
    const double wall = Figure("core_wall_seconds");
    ASSERT_GE(sim, 0.0) << report;
    EXPECT_LT(wall - sim, 1.0) << report;
}

// A write from the debugger is the firmware's own: the program that prints
// its counter on the serial line goes on from the value gdb set. Read on
// the runner's /dev/ttyUSB0 from before gdb attaches until after it left.
TEST_F(GdbRun, AWriteFromTheDebuggerShowsInTheFirmwaresSerialOutput)
{
    ASSERT_EQ(Run("--pacing instant", ShellWord(ISP_CLIENT_PATH) + " flash " + ShellWord(GDB_COUNT_BIN)), 0) << output;
    const std::uint16_t port = FreePort();
    const fs::path script = dir / "count.gdb";
    std::ofstream(script.string()) << "set confirm off\nset pagination off\ntarget remote 127.0.0.1:" << port
                                   << "\nbreak tick\ncontinue\nprint counter\nset var counter = 41\ndelete\ndetach\n";
    const std::string gdb =
        ShellWord(AVR_GDB_PATH) + " -nx -batch -x " + ShellWord(script.string()) + " " + ShellWord(GDB_COUNT_ELF);
    const std::string serial = ShellWord((dir / "serial.out").string());
    const std::string line = "stty -F /dev/ttyUSB0 9600 raw && { cat /dev/ttyUSB0 > " + serial +
        " & reader=$!; sleep 1; " + gdb + "; status=$?; sleep 1; kill $reader; exit $status; }";
    ASSERT_EQ(Run("--gdb " + std::to_string(port) + " --gdb-wait=off", "sh -c " + ShellWord(line)), 0) << output;
    // The count it had printed last when gdb stopped it.
    unsigned before = 0;
    const auto at = output.find("$1 = ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "$1 = %u", &before), 1) << output;
    ASSERT_GT(before, 0u) << output;
    ASSERT_LT(before, 41u) << output;
    std::vector<std::string> lines;
    {
        std::istringstream text(testsupport::ReadText(dir / "serial.out"));
        for (std::string l; std::getline(text, l);)
            lines.push_back(l.substr(0, l.find('\r')));
    }
    const std::string last = "count " + std::to_string(before);
    const auto stopped = std::find(lines.begin(), lines.end(), last);
    ASSERT_NE(stopped, lines.end()) << testsupport::ReadText(dir / "serial.out");
    ASSERT_GE(lines.end() - stopped, 3) << testsupport::ReadText(dir / "serial.out");
    EXPECT_EQ(stopped[1], "count 42") << testsupport::ReadText(dir / "serial.out");
    EXPECT_EQ(stopped[2], "count 43") << testsupport::ReadText(dir / "serial.out");
}

// The board is programmed while the debugger waits on a continue: the new
// core process goes on with the session, and its breakpoint on main (which
// only a start from reset reaches) stops the new run.
TEST_F(GdbRun, TheDebuggerStaysAttachedWhileTheBoardIsProgrammed)
{
    const std::uint16_t port = FreePort();
    const std::string ispOut = ShellWord((dir / "isp.out").string());
    const std::string program = "(sleep 1; " + ProgramProbe() + "; echo programmed-$?) > " + ispOut + " 2>&1 &";
    const std::string waitForIt =
        "for i in $(seq 600); do grep -q programmed " + ispOut + " && break; sleep 0.1; done";
    ASSERT_EQ(Run("--gdb " + std::to_string(port) + " --gdb-wait=off",
                  Gdb(port, {"break main", "shell " + program, "continue", "print counter", "shell " + waitForIt,
                             "detach"})),
              0)
        << output;
    EXPECT_NE(testsupport::ReadText(dir / "isp.out").find("programmed-0"), std::string::npos)
        << testsupport::ReadText(dir / "isp.out");
    EXPECT_TRUE(Has("Breakpoint 1, main ()")) << output;
    EXPECT_TRUE(Has("$1 = 0")) << output; // a fresh run's counter
    EXPECT_TRUE(Has("[Inferior 1 (Remote target) detached]")) << output;
    EXPECT_FALSE(Has("Remote connection closed")) << output;
}

// A second debugger while one is attached finds the connection closed at
// once; the first goes on, and once it has detached the port takes the next.
TEST_F(GdbRun, OneDebuggerAtATime)
{
    const std::uint16_t port = FreePort();
    const std::string second = ShellWord(AVR_GDB_PATH) + " -nx -batch -ex " +
        ShellWord("target remote 127.0.0.1:" + std::to_string(port)) + " -ex " + ShellWord("info registers pc") +
        " > " + ShellWord((dir / "second.out").string()) + " 2>&1";
    const std::string first =
        Gdb(port, {"break tick", "continue", "shell " + second, "print counter", "continue", "print counter",
                   "detach"});
    const std::string third = ShellWord(AVR_GDB_PATH) + " -nx -batch -ex " +
        ShellWord("target remote 127.0.0.1:" + std::to_string(port)) + " -ex " + ShellWord("print $sp != 0") +
        " -ex detach " + ShellWord(GDB_PROBE_ELF);
    ASSERT_EQ(Run("--gdb " + std::to_string(port) + " --gdb-wait=off", "sh -c " + ShellWord(first + " && sleep 0.5 && " + third)), 0)
        << output;
    // (Closed or reset, as the bytes it had sent were read or not.)
    EXPECT_NE(testsupport::ReadText(dir / "second.out").find("The program has no registers now."), std::string::npos)
        << testsupport::ReadText(dir / "second.out");
    // The first one's counter went on by one between its two stops.
    unsigned one = 0;
    unsigned two = 0;
    const auto at1 = output.find("$1 = ");
    const auto at2 = output.find("$2 = ");
    ASSERT_NE(at1, std::string::npos) << output;
    ASSERT_NE(at2, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at1, "$1 = %u", &one), 1);
    ASSERT_EQ(std::sscanf(output.c_str() + at2, "$2 = %u", &two), 1);
    EXPECT_EQ(two, (one + 1) % 256) << output;
    // The third one, after the first: attached (read SP) and detached.
    const std::string detached = "[Inferior 1 (Remote target) detached]";
    const auto firstDetach = output.find(detached);
    ASSERT_NE(firstDetach, std::string::npos) << output;
    EXPECT_NE(output.find("$1 = 1", firstDetach), std::string::npos) << output;
    EXPECT_NE(output.find(detached, firstDetach + detached.size()), std::string::npos) << output;
}

TEST_F(GdbRun, GdbWaitHoldsTheFirmwareAtItsFirstInstruction)
{
    const std::uint16_t port = FreePort();
    ASSERT_EQ(Run("--gdb " + std::to_string(port) + " --gdb-wait",
                  Gdb(port, {"info registers pc", "print counter", "break tick", "continue", "print counter",
                             "detach"})),
              0)
        << output;
    EXPECT_TRUE(Has("0x00000000 in __vectors ()")) << output;
    EXPECT_TRUE(Has("$1 = 0")) << output;
    EXPECT_TRUE(Has("Breakpoint 1, tick ()")) << output;
    EXPECT_TRUE(Has("$2 = 0")) << output;
}

TEST_F(GdbRun, APortInUseEndsTheRunBeforeCommand)
{
    std::string error;
    const sim::gdb::Listener taken = sim::gdb::Listener::Open(0, &error);
    ASSERT_TRUE(taken.Ok()) << error;
    const fs::path marker = dir / "started";
    EXPECT_EQ(Run("--gdb " + std::to_string(taken.Port()), "touch " + ShellWord(marker.string())), 125);
    EXPECT_TRUE(Has("127.0.0.1:" + std::to_string(taken.Port()) + " is in use")) << output;
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
