// `talven-board run BOARD --trace FILE.vcd`: the dump read by sigrok-cli
// (its UART decoder on PD1 gives the example's greeting, its SPI decoder on
// the programming wires gives avrdude's instructions) and by GTKWave's
// vcd2fst; a dump cut by its size limit and one of a run ended by SIGTERM
// are still read; a path that cannot be written, or that is the board
// file, is refused before COMMAND runs.
#include "sim/board/board_file.h"
#include "tests/sim/run/trace_tools.h"
#include "tests/support/board_run.h"
#include "tests/support/counter_lines.h"
#include "tests/support/image_board_file.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using simrun::AsText;
using simrun::DecodedBytes;
using simrun::Have;
using testsupport::ShellWord;

const std::string kGreeting = "\r\nTalven hello: 9600 baud, every byte comes back, a count every second\r\n";

// The dump's last line is a timestamp.
bool EndsOnTimestamp(const std::string& dump)
{
    if (dump.size() < 3 || dump.back() != '\n')
        return false;
    const std::size_t start = dump.rfind('\n', dump.size() - 2) + 1;
    const std::string last = dump.substr(start, dump.size() - 1 - start);
    return last.size() > 1 && last[0] == '#' &&
        std::all_of(last.begin() + 1, last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

class TraceRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Made());
        if (!Have("sigrok-cli") || !Have("vcd2fst"))
            GTEST_SKIP() << "needs sigrok-cli and vcd2fst (gtkwave)";
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }

    // The example on the board, on the crystal its 9600 baud needs.
    void HelloBoard()
    {
        ASSERT_NO_FATAL_FAILURE(testsupport::SaveImageBoardFile(board_, TALVEN_EXAMPLE_BIN, 0xBF, 0xDF));
    }

    // A program's exit status and both its streams.
    std::pair<int, std::string> Shell(const std::string& line)
    {
        return testsupport::RunShell(line, dir_ / "shell.out");
    }

    std::pair<int, std::string> Decode(const std::string& decoder, const std::string& annotation)
    {
        return Shell("sigrok-cli -I vcd -i " + ShellWord(trace_.string()) + " -P " + decoder + " -A " + annotation);
    }

    std::pair<int, std::string> DecodeUart() { return Decode("uart:rx=PD1:baudrate=9600", "uart=rx-data"); }

    testsupport::ScratchDir scratch_{"talven-trace"};
    const fs::path dir_ = scratch_.Path();
    const fs::path board_ = dir_ / "b.bin";
    const fs::path trace_ = dir_ / "trace.vcd";
    const fs::path report_ = dir_ / "report.txt";
};

// The greeting as the UART sent it, bit by bit on PD1, back from the dump;
// the rest is the example's count lines. GTKWave takes the dump without a
// word.
TEST_F(TraceRun, UartFramesOnTxdDecodeToTheGreeting)
{
    HelloBoard();
    const auto run = testsupport::RunBoard(dir_, board_, report_, "--trace " + ShellWord(trace_.string()),
                                           "sleep 1.5", "", 120);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(testsupport::ReportEntry(run.report, "trace_limit_reached"), "0");
    EXPECT_EQ(testsupport::ReportEntry(run.report, "trace_bytes"), std::to_string(fs::file_size(trace_)));

    const auto [status, output] = DecodeUart();
    ASSERT_EQ(status, 0) << output;
    const std::string text = AsText(DecodedBytes(output));
    ASSERT_TRUE(text.starts_with(kGreeting)) << output;
    EXPECT_TRUE(testsupport::WithoutCounterLines(text.substr(kGreeting.size()), "\r\n").empty()) << output;

    const auto [fstStatus, fstOutput] = Shell("vcd2fst " + ShellWord(trace_.string()) + " " +
                                              ShellWord((dir_ / "trace.fst").string()));
    EXPECT_EQ(fstStatus, 0);
    EXPECT_EQ(fstOutput, "");
    EXPECT_GT(fs::file_size(dir_ / "trace.fst"), 0u);
}

// A dump cut by its limit ends on a timestamp within the limit, is told
// once, and still decodes (a first part of the greeting); one whose run was
// ended by SIGTERM (passed on to COMMAND) decodes in full, and cut within a
// line it still decodes up to there.
TEST_F(TraceRun, CutAndStoppedTracesStayReadable)
{
    HelloBoard();
    {
        const auto run = testsupport::RunBoard(dir_, board_, report_,
                                               "--trace " + ShellWord(trace_.string()) + " --trace-limit 0.004",
                                               "sleep 1.5", "", 120);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(testsupport::ReportEntry(run.report, "trace_limit_reached"), "1");
        const std::uintmax_t size = fs::file_size(trace_);
        EXPECT_LE(size, 4000u);
        EXPECT_EQ(testsupport::ReportEntry(run.report, "trace_bytes"), std::to_string(size));
        const std::string told = "reached its limit";
        const std::size_t at = run.output.find(told);
        EXPECT_NE(at, std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(told, at + 1), std::string::npos) << run.output;
        const std::string dump = testsupport::ReadText(trace_);
        EXPECT_TRUE(EndsOnTimestamp(dump)) << dump.substr(dump.size() - 40);

        const auto [status, output] = DecodeUart();
        ASSERT_EQ(status, 0) << output;
        const std::string text = AsText(DecodedBytes(output));
        EXPECT_FALSE(text.empty()) << output;
        EXPECT_TRUE(kGreeting.starts_with(text)) << output;
    }
    {
        const std::string runLine = testsupport::BoardRunLine(board_, "", "--trace " + ShellWord(trace_.string()),
                                                              "sleep 60");
        const auto [status, output] =
            Shell("cd " + ShellWord(dir_.string()) + " && (" + runLine + " & pid=$!; sleep 2; kill -TERM $pid; wait $pid)");
        EXPECT_EQ(status, 128 + SIGTERM) << output;
        const auto [decoded, text] = DecodeUart();
        ASSERT_EQ(decoded, 0) << text;
        EXPECT_TRUE(AsText(DecodedBytes(text)).starts_with(kGreeting)) << text;
    }
    {
        // A runner killed within a write leaves a line cut short: still read.
        const std::string dump = testsupport::ReadText(trace_);
        const std::size_t cut = dump.find('\n', dump.size() / 3) + 3;
        ASSERT_LT(cut, dump.size());
        fs::resize_file(trace_, cut);
        const auto [decoded, text] = DecodeUart();
        ASSERT_EQ(decoded, 0) << text;
        const std::string prefix = AsText(DecodedBytes(text));
        EXPECT_FALSE(prefix.empty()) << text;
        EXPECT_TRUE(kGreeting.starts_with(prefix)) << text;
    }
}

// avrdude writes the low fuse through the adapter: on SCK, MOSI and MISO,
// with RESET as the chip select, the programming-enable instruction and the
// part's echo of its second byte, then the fuse write.
TEST_F(TraceRun, ProgrammingWiresDecodeAsSpi)
{
    if (!Have("avrdude"))
        GTEST_SKIP() << "needs avrdude";
    ASSERT_EQ(testsupport::CreateBoardFile(board_), 0);
    // avrdude's own leaks are not ours (a sanitized runner hands COMMAND its runtime).
    const std::string avrdude = "env ASAN_OPTIONS=detect_leaks=0 avrdude -C +" + ShellWord(TALVEN_PROGRAMMER_CONF) +
        " -c talven-sim -p m32 -B 50 -U lfuse:w:0xBF:m";
    const auto run = testsupport::RunBoard(dir_, board_, report_, "--trace " + ShellWord(trace_.string()), avrdude,
                                           "", 300);
    ASSERT_EQ(run.status, 0) << run.output;

    const std::string spi = "spi:clk=SCK:mosi=MOSI:miso=MISO:cs=RESET:cs_polarity=active-low";
    const auto [mosiStatus, mosiText] = Decode(spi, "spi=mosi-data");
    const auto [misoStatus, misoText] = Decode(spi, "spi=miso-data");
    ASSERT_EQ(mosiStatus, 0) << mosiText;
    ASSERT_EQ(misoStatus, 0) << misoText;
    const std::vector<int> mosi = DecodedBytes(mosiText), miso = DecodedBytes(misoText);
    ASSERT_EQ(mosi.size(), miso.size());
    auto find = [&](const std::vector<int>& seq, std::size_t from) {
        for (std::size_t i = from; i + seq.size() <= mosi.size(); ++i)
            if (std::equal(seq.begin(), seq.end(), mosi.begin() + static_cast<std::ptrdiff_t>(i)))
                return i;
        return mosi.size();
    };
    const std::size_t enable = find({0xAC, 0x53, 0x00, 0x00}, 0);
    ASSERT_LT(enable, mosi.size()) << mosiText;
    EXPECT_EQ(miso[enable + 2], 0x53);
    EXPECT_LT(find({0xAC, 0xA0, 0x00, 0xBF}, enable + 4), mosi.size()) << mosiText;
}

// Refused before COMMAND runs: a folder that is not there, the board file
// by its own name and through a link.
TEST_F(TraceRun, UnwritableOrBoardPathsAreRefused)
{
    ASSERT_EQ(testsupport::CreateBoardFile(board_), 0);
    fs::create_symlink(board_, dir_ / "link.vcd");
    const fs::path marker = dir_ / "ran";
    for (const fs::path& path : {dir_ / "missing" / "t.vcd", board_, dir_ / "link.vcd"}) {
        SCOPED_TRACE(path.string());
        const auto run = testsupport::RunBoard(dir_, board_, "", "--trace " + ShellWord(path.string()),
                                               "touch " + ShellWord(marker.string()), "", 60);
        EXPECT_EQ(run.status, 125) << run.output;
        EXPECT_NE(run.output.find("trace"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(marker));
    }
    std::string error;
    sim::AvrMemories memories;
    EXPECT_TRUE(sim::LoadBoardFile(board_.string(), &memories, &error)) << error;
}

} // namespace
