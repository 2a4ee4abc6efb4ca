// The board's serial line as a USB serial cable has it, through pyserial on
// the runner's /dev/ttyUSB0 with an interrupt-driven echo firmware on the
// board: what the program writes goes out at its rate, the write waits for
// the line (blocking, in small writes, or with EAGAIN when non-blocking)
// and no byte is lost; the modem lines, breaks and frames are kept and
// reported.
#include "sim/board/board.h"
#include "tests/sim/run/python_serial.h"
#include "tests/support/board_run.h"
#include "tests/support/image_board_file.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using simrun::HavePyserial;
using simrun::kPython;
constexpr const char* kClient = TALVEN_PACING_CLIENT;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The client's lines that start with `first=`, each as its name=value fields.
std::vector<std::map<std::string, std::string>> Findings(const std::string& output, const std::string& first)
{
    std::vector<std::map<std::string, std::string>> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(first + "="))
            continue;
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (const auto eq = word.find('='); eq != std::string::npos)
                fields[word.substr(0, eq)] = word.substr(eq + 1);
        found.push_back(fields);
    }
    return found;
}

class SerialPacing : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }

    // A board with firmware/`name`.bin on the given fuses.
    void MakeBoard(const std::string& name, std::uint8_t lowFuse)
    {
        ASSERT_TRUE(scratch_.Made());
        ASSERT_NO_FATAL_FAILURE(testsupport::SaveImageBoardFile(
            dir_ / "board.bin", fs::path(TALVEN_FIRMWARE_DIR) / (name + ".bin"), lowFuse, 0xDF));
    }

    testsupport::BoardRun Under(const std::vector<std::string>& command, int seconds)
    {
        return testsupport::RunBoard(dir_, dir_ / "board.bin", dir_ / "report.txt", "",
                                     testsupport::ShellWords(command), "", seconds);
    }

    testsupport::ScratchDir scratch_{"talven-serial-pacing"};
    const fs::path dir_ = scratch_.Path();
};

struct Rate {
    int baud;
    const char* firmware;
    std::uint8_t lowFuse; // 0xBF: the 7.3728 MHz crystal; 0xA4: the 8 MHz internal oscillator
    int bytes;
};

// The three writes at one rate, each in one run of the client: every byte
// comes back from the firmware in order, and the write with tcdrain takes
// the line's time for the bytes (10 bits each): never less than 90 % of it
// (the line is never faster), and up to 9600 and 115200 baud at most 1.5
// times it. On a quiet machine those are within 1 %; on a loaded one the
// writer falls behind now and then and the line waits for it, as a cable
// would: 1.35 times was seen with two compilers running on the 2 cores. At
// 1 Mbaud the board takes 100 KB/s only while the simulated core and its
// side of the UART's pseudo-terminal keep up, which they do on average but
// not at every moment (1.15 to 2.9 times the line time was seen): the cable
// waits for the board, as it should, and only the lower bound is checked.
// At 300 baud a few hundred bytes (64 KB would take 36 minutes).
class SerialPacingRate : public SerialPacing, public ::testing::WithParamInterface<Rate> {};

TEST_P(SerialPacingRate, EveryByteArrivesInOrderAtTheLineRate)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    const Rate rate = GetParam();
    MakeBoard(rate.firmware, rate.lowFuse);
    const double lineSeconds = rate.bytes * 10.0 / rate.baud;
    const int bound = static_cast<int>(3 * (3 * lineSeconds + 20)) + 30;
    const testsupport::BoardRun run =
        Under({kPython, kClient, "flood", std::to_string(rate.baud), std::to_string(rate.bytes)}, bound);
    ASSERT_EQ(run.status, 0) << run.output;
    int modes = 0;
    for (auto& m : Findings(run.output, "mode")) {
        SCOPED_TRACE("mode " + m["mode"]);
        ++modes;
        EXPECT_EQ(m["received"], std::to_string(rate.bytes)) << "bytes echoed";
        EXPECT_EQ(m["same"], "1") << "first differing byte at " << m["first_bad"];
        const double seconds = std::stod(m["seconds"]);
        EXPECT_GE(seconds / lineSeconds, 0.90) << "write and tcdrain against the line time";
        if (rate.baud <= 115200) {
            EXPECT_LE(seconds / lineSeconds, 1.5) << "write and tcdrain against the line time";
        }
        if (m["mode"] == "nonblock" && rate.bytes > 20000) {
            EXPECT_GT(std::stoi(m["eagain"]), 0) << "a non-blocking write beyond the buffer gets EAGAIN";
        }
    }
    EXPECT_EQ(modes, 3) << run.output;
    EXPECT_TRUE(Has(run.report, "serial_baud=" + std::to_string(rate.baud) + "\n")) << run.report;
    EXPECT_TRUE(Has(run.report, "serial_dropped_to_host=0\n")) << run.report;
    EXPECT_TRUE(Has(run.report, "serial_framing_errors_board=0\n")) << run.report;
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialPacingRate,
                         ::testing::Values(Rate{300, "echo_300", 0xBF, 300}, Rate{9600, "echo_9600", 0xBF, 65536},
                                           Rate{115200, "echo_115200", 0xBF, 65536},
                                           Rate{1000000, "echo_1000000", 0xA4, 65536}),
                         [](const ::testing::TestParamInfo<Rate>& info) {
                             return "Baud" + std::to_string(info.param.baud);
                         });

// A program that reads nothing while 120 KB go out and come back (more
// than the pseudo-terminal holds): the cable holds the board's bytes until
// it reads, and it gets every one in order.
TEST_F(SerialPacing, WhatTheBoardSendsWaitsForAProgramThatDoesNotRead)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    MakeBoard("echo_115200", 0xBF);
    const testsupport::BoardRun run = Under({kPython, kClient, "unread", "115200", "120000"}, 120);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Has(run.output, "unread sent=120000 received=120000 same=1\n")) << run.output;
    EXPECT_TRUE(Has(run.report, "serial_dropped_to_host=0\n")) << run.report;
    EXPECT_TRUE(Has(run.report, "serial_bytes_from_board=120000\n")) << run.report;
}

// DTR and RTS read back as set, the inputs inactive (the board's connector
// wires no handshake line); three kinds of break each reach the firmware
// as a 0x00 (echoed) and are counted; frames set by pyserial and by stty
// stick and read back; each rate set comes in the report in order.
TEST_F(SerialPacing, ModemLinesBreaksAndFramesAsOnACable)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    MakeBoard("echo_9600", 0xBF);
    const testsupport::BoardRun run = Under({kPython, kClient, "lines"}, 120);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* pair : {"set_dtr=1 set_rts=0 read_dtr=1 read_rts=0", "set_dtr=0 set_rts=1 read_dtr=0 read_rts=1",
                             "set_dtr=1 set_rts=1 read_dtr=1 read_rts=1"})
        EXPECT_TRUE(Has(run.output, pair)) << run.output;
    EXPECT_TRUE(Has(run.output, "inputs_active=0 pyserial_inputs=0")) << run.output;

    for (auto& b : Findings(run.output, "break")) {
        SCOPED_TRACE("break " + b["break"]);
        EXPECT_EQ(b["echoed_zero"], "1");
        if (b.contains("seconds")) {
            const double least = b["break"] == "send_break" ? 0.1 : 0.25;
            EXPECT_GE(std::stod(b["seconds"]), least * 0.95);
        }
    }
    EXPECT_TRUE(Has(run.output, "break=condition echoed_zero=1")) << run.output;

    EXPECT_TRUE(Has(run.output, "frame_by=pyserial read=7E1 stty='parenb -parodd cs7 -cstopb'")) << run.output;
    EXPECT_TRUE(Has(run.output, "frame_by=stty status=0 read=6O2 stty='parenb parodd cs6 cstopb'")) << run.output;
    EXPECT_TRUE(Has(run.output, "frame_by=pyserial_back read=8N1")) << run.output;
    EXPECT_TRUE(Has(run.output, "stty_rate_status=0")) << run.output;

    for (const char* entry : {"serial_frame=8N1\n", "serial_frame=7E1\n", "serial_frame=6O2\n",
                              "serial_baud=9600\nserial_baud=115200\nserial_baud=1000000\nserial_baud=4000000\n"
                              "serial_baud=921600\nserial_baud_last=921600\n",
                              "serial_dtr=0\n", "serial_rts=1\n", "serial_breaks=3\n",
                              "serial_framing_errors_board=3\n", "serial_parity_errors_board=0\n"})
        EXPECT_TRUE(Has(run.report, entry)) << entry << run.report;
}

// One line of the serial log, read by its columns: the time in 13, a blank,
// the direction in 10, two blanks, then a mark in angle brackets, or 16
// three-column hex fields (blank where the line ends) and the bytes as
// text between bars.
struct LogLine {
    double seconds = 0;
    std::string direction;
    std::string mark;
    std::vector<std::uint8_t> bytes;
};

std::optional<LogLine> ParseLogLine(const std::string& line, std::string* fault)
{
    *fault = line;
    if (line.size() < 28 || line.substr(13, 1) != " " || line.substr(24, 2) != "  ")
        return std::nullopt;
    LogLine out;
    out.seconds = std::stod(line.substr(0, 13));
    out.direction = line.substr(14, 10);
    const std::string rest = line.substr(26);
    if (rest.front() == '<') {
        if (rest.back() != '>')
            return std::nullopt;
        out.mark = rest.substr(1, rest.size() - 2);
        return out;
    }
    if (rest.size() < 50)
        return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::string field = rest.substr(3 * i, 3);
        if (field == "   ")
            break;
        if (field[2] != ' ' || !std::isxdigit(static_cast<unsigned char>(field[0])) || std::isupper(field[0]) ||
            !std::isxdigit(static_cast<unsigned char>(field[1])) || std::isupper(field[1]))
            return std::nullopt;
        const auto b = static_cast<std::uint8_t>(std::stoul(field.substr(0, 2), nullptr, 16));
        out.bytes.push_back(b);
        text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    }
    if (out.bytes.empty() || rest.substr(3 * out.bytes.size(), 48 - 3 * out.bytes.size()) != std::string(48 - 3 * out.bytes.size(), ' ') ||
        rest.substr(48) != "|" + text + "|")
        return std::nullopt;
    fault->clear();
    return out;
}

// --serial-log with the echo firmware: every byte value and a greeting go
// out, come back, then a break. The log names both ways' bytes in the order
// the line carried them (no echo before its byte), each line at most 16
// bytes with its text, the times never going back, the break as a mark
// between the last byte out and its echoed 0x00; the client saw the whole
// echo in the file while the run went on.
TEST_F(SerialPacing, TheSerialLogHoldsEveryByteEachWayInOrder)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    MakeBoard("echo_9600", 0xBF);
    const fs::path log = dir_ / "serial.log";
    const testsupport::BoardRun run = testsupport::RunBoard(
        dir_, dir_ / "board.bin", dir_ / "report.txt", "--serial-log " + testsupport::ShellWord(log.string()),
        testsupport::ShellWords({kPython, kClient, "logged", log.string()}), "", 120);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Has(run.output, "logged sent=270 received=270 same=1 seen_while_running=1 echoed_zero=1"))
        << run.output;

    std::vector<std::uint8_t> sent(256);
    std::iota(sent.begin(), sent.end(), std::uint8_t{0});
    for (const char c : std::string("Hello, board\r\n"))
        sent.push_back(static_cast<std::uint8_t>(c));
    std::vector<std::uint8_t> toBoard, toHost;
    std::vector<std::string> marks;
    std::size_t hostBytesAtMark = 0, boardBytesAtMark = 0;
    double last = 0;
    std::istringstream lines(testsupport::ReadText(log));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with("# talven-board serial log")) << line;
    while (std::getline(lines, line)) {
        std::string fault;
        const std::optional<LogLine> l = ParseLogLine(line, &fault);
        ASSERT_TRUE(l) << fault;
        EXPECT_GE(l->seconds, last) << line;
        last = l->seconds;
        if (!l->mark.empty()) {
            EXPECT_EQ(l->direction, "host>board") << line;
            marks.push_back(l->mark);
            hostBytesAtMark = toBoard.size();
            boardBytesAtMark = toHost.size();
            continue;
        }
        ASSERT_TRUE(l->direction == "host>board" || l->direction == "board>host") << line;
        auto& into = l->direction == "host>board" ? toBoard : toHost;
        into.insert(into.end(), l->bytes.begin(), l->bytes.end());
        EXPECT_LE(toHost.size(), toBoard.size() + marks.size()) << "an echo before its byte: " << line;
    }
    EXPECT_EQ(toBoard, sent);
    std::vector<std::uint8_t> echoed = sent;
    echoed.push_back(0x00); // the break, as the UART reads it
    EXPECT_EQ(toHost, echoed);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks.front().starts_with("break ")) << marks.front();
    EXPECT_EQ(hostBytesAtMark, sent.size());
    EXPECT_EQ(boardBytesAtMark, sent.size()) << "the echoed 0x00 after the break";
    for (const char* entry : {"serial_log_bytes=541\n", "serial_log_dropped=0\n", "serial_log_failed=0\n"})
        EXPECT_TRUE(Has(run.report, entry)) << entry << run.report;
}

} // namespace

// Each end of the line keeps its own rate and frame, as on the desk: an
// echo firmware at 9600 baud (8N1 or 7E1; on the crystal, or on the 8 MHz
// oscillator, where it runs 8.5 % fast) against the program's settings.
// Within a UART's tolerance the bytes pass; beyond it, or with frames of
// another shape, they come back wrong and the end that received them counts
// framing or parity errors. (A program at 7E1 against firmware at 8N1 gets
// its own bytes back: the firmware returns the parity bit as its eighth data
// bit, so only firmware at 7E1 shows the shapes' mismatch.)
struct Ends {
    const char* name;
    int hostBaud;
    const char* hostFrame;
    const char* firmware;
    std::uint8_t lowFuse; // 0xBF: the crystal; 0xA4: the 8 MHz oscillator
    bool clean;
    const char* errorKey; // the report's count that must be above 0 when not clean
};

class SerialEnds : public SerialPacing, public ::testing::WithParamInterface<Ends> {};

TEST_P(SerialEnds, BytesPassOnlyWhereBothEndsAgree)
{
    if (!HavePyserial())
        GTEST_SKIP() << "needs python3-serial";
    const Ends ends = GetParam();
    MakeBoard(ends.firmware, ends.lowFuse);
    const testsupport::BoardRun run =
        Under({kPython, kClient, "ends", std::to_string(ends.hostBaud), ends.hostFrame}, 120);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto found = Findings(run.output, "ends");
    ASSERT_EQ(found.size(), 1u) << run.output;
    auto f = found.front();
    EXPECT_EQ(f["same"], ends.clean ? "1" : "0") << run.output;
    if (ends.clean) {
        for (const char* key : {"serial_framing_errors_board=0\n", "serial_parity_errors_board=0\n",
                                "serial_framing_errors_host=0\n", "serial_parity_errors_host=0\n"})
            EXPECT_TRUE(Has(run.report, key)) << run.report;
    } else {
        EXPECT_TRUE(Has(run.report, std::string(ends.errorKey) + "=")) << run.report;
        EXPECT_FALSE(Has(run.report, std::string(ends.errorKey) + "=0\n")) << run.report;
    }
    EXPECT_TRUE(Has(run.report, "serial_frame_last=" + std::string(ends.hostFrame) + "\n")) << run.report;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialEnds,
    ::testing::Values(
        Ends{"SameRateAndFrame", 9600, "8N1", "echo_9600", 0xBF, true, ""},
        Ends{"TwoPercentFast", 9792, "8N1", "echo_9600", 0xBF, true, ""},
        Ends{"TwoPercentSlow", 9408, "8N1", "echo_9600", 0xBF, true, ""},
        Ends{"SevenEvenBothEnds", 9600, "7E1", "echo_9600_7e1", 0xBF, true, ""},
        Ends{"BoardOnTheOscillator", 9600, "8N1", "echo_9600", 0xA4, false, "serial_framing_errors_board"},
        Ends{"TwiceTheRate", 19200, "8N1", "echo_9600", 0xBF, false, "serial_framing_errors_board"},
        Ends{"EightNoneAgainstSevenEven", 9600, "8N1", "echo_9600_7e1", 0xBF, false, "serial_parity_errors_board"}),
    [](const ::testing::TestParamInfo<Ends>& info) { return std::string(info.param.name); });
