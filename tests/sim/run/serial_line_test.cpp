// The board's serial line as serial programs see it under `talven-board run`:
// /dev/ttyUSB0 answers termios calls and ioctls as a pseudo-terminal does,
// so pyserial, stty and a terminal program (picocom) open it, set their
// rate and exchange bytes with the example firmware; the runner's report
// names each rate set. The board holds the example (9600 baud, echoes every
// byte) on the crystal preset's fuses.
#include "sim/board/board.h"
#include "tests/sim/run/python_serial.h"
#include "tests/support/board_run.h"
#include "tests/support/counter_lines.h"
#include "tests/support/image_board_file.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using simrun::HavePyserial;
using simrun::kPython;

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Made());
        // "Fuses: Externer Quarz": the 7.3728 MHz crystal.
        ASSERT_NO_FATAL_FAILURE(testsupport::SaveImageBoardFile(dir_ / "board.bin", kExampleBin, 0xBF, 0xDF));
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }

    // `talven-board run BOARD --report R -- command...`, bounded by a safety
    // limit only: a hung program must not hang the suite.
    testsupport::BoardRun Under(const std::vector<std::string>& command)
    {
        return testsupport::RunBoard(dir_, dir_ / "board.bin", dir_ / "report.txt", "", testsupport::ShellWords(command),
                                     "", 120);
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    static bool Succeeded(const testsupport::BoardRun& run) { return run.status == 0; }

    static constexpr const char* kExampleBin = TALVEN_EXAMPLE_BIN;
    static constexpr const char* kClient = TALVEN_SERIAL_CLIENT;
    testsupport::ScratchDir scratch_{"talven-serial-line"};
    const fs::path dir_ = scratch_.Path();
};

// pyserial opens the line at each rate: the line holds it (read back by
// TCGETS2 and, for the rates termios names, by `stty -F`), bytes pass, and
// the report lists every rate in order with the last one. The firmware runs
// at 9600, so only there do the two ends agree and its echo come back
// whole.
TEST_F(SerialLine, PyserialSetsEachRateAndItIsReadBackAndReported)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    struct Case {
        const char* rate;
        const char* stty; // what stty shows; glibc's termios has no code for 250000
        bool checkEcho;
    };
    const Case cases[] = {
        {"9600", "speed 9600 baud;", true},
        {"19200", "speed 19200 baud;", false},
        {"250000", nullptr, false},
    };
    const testsupport::BoardRun run = Under({kPython, kClient, "rates", "9600", "19200", "250000"});
    ASSERT_TRUE(Succeeded(run)) << run.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string at = std::string("rate=") + c.rate + " ";
        EXPECT_TRUE(Has(run.output, at + "ioctl_readback=" + c.rate + "\n")) << run.output;
        EXPECT_TRUE(Has(run.output, at + "stty_status=0 ")) << run.output;
        if (c.stty != nullptr) {
            EXPECT_TRUE(Has(run.output, at + "stty_status=0 stty='" + c.stty)) << run.output;
        }
        if (c.checkEcho) {
            EXPECT_TRUE(Has(run.output, at + "echoed=1\n")) << run.output;
        }
        EXPECT_TRUE(Has(run.output, at + "in_waiting_ok=1\n")) << run.output;
    }
    EXPECT_TRUE(Has(run.report, "serial_baud=9600\nserial_baud=19200\nserial_baud=250000\nserial_baud_last=250000\n"))
        << run.report;
}

// Every ioctl of a table gives on /dev/ttyUSB0 what it gives on a
// pseudo-terminal of the program's own: result, errno, and for those that
// fill the program's memory (TIOCGEXCL, TIOCGWINSZ) the same contents;
// the modem lines and breaks, which a pseudo-terminal refuses, answer as a
// cable's do (serial_pacing_test.cpp checks what they do). TCSETS2 with an
// arbitrary rate takes, and TIOCINQ counts what the board sent back.
TEST_F(SerialLine, IoctlsAnswerAsOnAPseudoTerminal)
{
    const testsupport::BoardRun run = Under({kPython, kClient, "ioctls"});
    ASSERT_TRUE(Succeeded(run)) << run.output;
    const auto lineOf = [&](const char* name) {
        const std::string at = std::string("ioctl=") + name + " ";
        const auto line = run.output.find(at);
        return line == std::string::npos ? std::string() : run.output.substr(line, run.output.find('\n', line) - line);
    };
    for (const char* name : {"TCGETS", "TCGETS2", "TIOCINQ", "TIOCOUTQ", "TIOCEXCL", "TIOCGEXCL", "TIOCNXCL",
                             "TIOCGEXCL_after_NXCL", "TIOCSWINSZ", "TIOCGWINSZ", "TCFLSH", "TCXONC", "TIOCGSERIAL",
                             "unknown"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Has(lineOf(name), " same=1")) << run.output;
    }
    for (const char* name : {"TIOCMGET", "TIOCMBIS", "TIOCMBIC", "TCSBRK", "TIOCSBRK", "TIOCCBRK"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Has(lineOf(name), " line=0,0 ")) << run.output;
    }
    EXPECT_TRUE(Has(run.output, "set_250000_readback=250000\n")) << run.output;
    EXPECT_TRUE(Has(run.output, "inq_after_echo_at_least_10=1\n")) << run.output;
    EXPECT_TRUE(Has(run.report, "serial_baud_last=250000\n")) << run.report;
}

// stty sets the rate through tcsetattr alone, on a copy of its descriptor
// that umockdev does not know: the report still names it, though stty ends
// at once.
TEST_F(SerialLine, ASttyRateSetJustBeforeTheEndIsReported)
{
    const testsupport::BoardRun run = Under({"stty", "-F", "/dev/ttyUSB0", "57600"});
    ASSERT_TRUE(Succeeded(run)) << run.output;
    EXPECT_TRUE(Has(run.report, "serial_baud=57600\nserial_baud_last=57600\n")) << run.report;
}

// A terminal program: picocom at 9600 sends what is typed and shows the
// board's echo; Ctrl-A Ctrl-X ends it. It checks isatty() before anything
// else, so this also shows the line is a terminal to the program.
TEST_F(SerialLine, PicocomExchangesBytesWithTheBoard)
{
    if (std::system("command -v picocom >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs picocom";
    const std::string script =
        "(sleep 1; printf 'Talven?'; sleep 2; printf '\\001\\030') | picocom -q -b 9600 /dev/ttyUSB0";
    const testsupport::BoardRun run = Under({"/bin/sh", "-c", script});
    ASSERT_TRUE(Succeeded(run)) << run.output;
    EXPECT_TRUE(Has(testsupport::WithoutCounterLines(run.output, "\r\n"), "Talven?")) << run.output;
    EXPECT_TRUE(Has(run.report, "serial_baud=9600\n")) << run.report;
    EXPECT_FALSE(Has(run.output, "not a tty")) << run.output;
}

} // namespace
