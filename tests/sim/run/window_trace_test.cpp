// The board's trace started and stopped from the board window while the
// core runs: with the button (the file dialog replaced), a dump that
// sigrok-cli reads as the count lines the board sent meanwhile, a second
// one across a core restart with the greeting again; refused paths (the
// board file, a link to it, a folder that is not there) and the size limit
// show in the window's facts, red.
#include "sim/board/board.h"
#include "sim/runner/board_trace.h"
#include "sim/runner/running_board.h"
#include "sim/runner/trace_control.h"
#include "sim/window/board_facts.h"
#include "tests/sim/run/fixtures.h"
#include "tests/sim/run/trace_tools.h"
#include "tests/support/board_window_on_board.h"
#include "tests/support/counter_lines.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_word.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::window::WindowAction;
using simrun::Firmware;
using simrun::SerialEnd;
using simrun::WaitFor;

QApplication& App()
{
    static int argc = 1;
    static char name[] = "talven_window_trace_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// What sigrok's UART decoder reads on PD1 at 9600 baud, as text.
std::string DecodeTxd(const fs::path& dump, int* status)
{
    const fs::path out = dump.string() + ".decoded";
    const int raw = std::system(("sigrok-cli -I vcd -i " + testsupport::ShellWord(dump.string()) +
                                 " -P uart:rx=PD1:baudrate=9600 -A uart=rx-data > " + testsupport::ShellWord(out.string()) + " 2>&1")
                                    .c_str());
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return simrun::AsText(simrun::DecodedBytes(testsupport::ReadText(out)));
}

// Whole count lines ("count 12\r\n"), at least `least` of them, nothing else.
bool CountLines(const std::string& text, int least)
{
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    return testsupport::WithoutCounterLines(text, "\r\n").empty() && lines >= static_cast<std::size_t>(least);
}

// `n` more whole lines on the serial line than now (the board's count
// comes once a second); what came meanwhile in `got`.
bool WaitForLines(SerialEnd& line, int n, std::string* got)
{
    line.Forget();
    const bool came = WaitFor(
        [&] {
            const std::string& text = line.Received();
            int ends = 0;
            for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
                ++ends;
            return ends >= n && text.ends_with("\r\n");
        },
        std::chrono::seconds(20));
    *got = line.Received();
    return came;
}

// The hello example running, its trace's ring given to the core from the
// start and the window's trace hooks as the runner sets them.
class WindowTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.Made());
        {
            std::ofstream(boardFile_) << "board";
        }
        std::string error;
        trace_ = sim::BoardTrace::Make(&error);
        ASSERT_NE(trace_, nullptr) << error;
        board_.SetLineTap([t = trace_.get()](bool reset, bool sck, bool mosi, bool miso, double seconds) {
            t->Lines(reset, sck, mosi, miso, seconds);
        });
        board_.SetFlash(Firmware("hello"));
        board_.SetFuses(0xBF, 0xDF);
        running_ = std::make_unique<sim::RunningBoard>(board_, true, sim::Speed::Run, sim::DebugPort{}, &trace_->Shared());
        links_.traceStatus = [this] { return control_->Status(); };
        links_.startTrace = [this](const std::string& path) { control_->Start(path); };
        links_.stopTrace = [this] { control_->Stop(); };
    }
    void TearDown() override
    {
        running_.reset();
        board_.SetLineTap({});
        if (trace_)
            trace_->Finish();
        if (HasFailure()) {
            std::cout << "kept for inspection: " << dir_ << "\n";
            scratch_.Keep();
        }
    }
    void Use(std::uint64_t limitBytes)
    {
        control_ = std::make_unique<sim::TraceControl>(*trace_, boardFile_.string(), limitBytes);
    }
    // Waits until the board's time, as the trace sees it, is `quiet` past
    // where it stands now: the host can read a byte before the board's time
    // has passed the end of its frame (a loaded machine lets the core fall
    // behind), and a trace started then would begin within that frame.
    bool WaitForBoardTime(std::chrono::milliseconds quiet)
    {
        auto& shared = trace_->Shared().Get();
        const std::uint64_t until = shared.boardNs.load() +
                                    static_cast<std::uint64_t>(std::chrono::nanoseconds(quiet).count());
        return WaitFor([&] { return shared.boardNs.load() >= until; });
    }
    sim::window::BoardFacts Facts() { return sim::window::ReadFacts(board_, *running_, links_); }
    void Act(const WindowAction& action) { sim::window::ApplyAction(action, board_, *running_, links_); }

    testsupport::ScratchDir scratch_{"talven-window-trace"};
    const fs::path dir_ = scratch_.Path();
    const fs::path boardFile_ = dir_ / "b.bin";
    std::unique_ptr<sim::BoardTrace> trace_;
    sim::Board board_;
    std::unique_ptr<sim::RunningBoard> running_;
    std::unique_ptr<sim::TraceControl> control_;
    sim::window::BoardLinks links_;
};

// Started from the button at a quiet moment of the line and stopped after
// two count lines: the dump holds exactly what the board sent meanwhile.
// Started again to another file, across the reset button (a new core
// process): the greeting and a count line; the first file stays as it was.
TEST_F(WindowTrace, TheButtonStartsAndStopsDumpsThatSigrokReads)
{
    if (!simrun::Have("sigrok-cli"))
        GTEST_SKIP() << "needs sigrok-cli";
    App();
    Use(1'000'000'000);
    testsupport::BoardWindowOnBoard window(board_, *running_, links_);
    std::string asked;
    window.SetAskPath([&asked] { return asked; });
    EXPECT_EQ(window.traceButton.text().toStdString(), "Aufzeichnung starten …");
    EXPECT_TRUE(window.traceState.isHidden());

    SerialEnd line(running_->Pty().SlavePath());
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    std::string got;
    ASSERT_TRUE(WaitForLines(line, 1, &got)) << got;
    ASSERT_TRUE(WaitForBoardTime(std::chrono::milliseconds(20))); // the lines are a second apart

    const fs::path first = dir_ / "first.vcd", second = dir_ / "second.vcd";
    window.traceButton.click(); // the dialog cancelled: nothing starts
    EXPECT_EQ(control_->Status().state, sim::TraceStatus::State::None);
    asked = first.string();
    window.traceButton.click();
    ASSERT_EQ(control_->Status().state, sim::TraceStatus::State::Running);
    EXPECT_EQ(window.traceButton.text().toStdString(), "Aufzeichnung beenden");
    EXPECT_TRUE(window.traceState.text().toStdString().starts_with("Aufzeichnung: " + first.string() + ", "))
        << window.traceState.text().toStdString();
    EXPECT_FALSE(window.traceState.isHidden());

    ASSERT_TRUE(WaitForLines(line, 2, &got)) << got;
    const std::string sent = got;
    ASSERT_TRUE(WaitForBoardTime(std::chrono::milliseconds(20))); // the last frame's end in the dump
    window.traceButton.click();
    const sim::TraceStatus stopped = control_->Status();
    EXPECT_EQ(stopped.state, sim::TraceStatus::State::Stopped);
    EXPECT_EQ(window.traceButton.text().toStdString(), "Aufzeichnung starten …");
    EXPECT_EQ(window.traceState.text().toStdString(),
              "Aufzeichnung beendet: " + first.string() + ", " + sim::window::SizeText(fs::file_size(first)));
    EXPECT_EQ(stopped.bytes, fs::file_size(first));
    const std::string firstDump = testsupport::ReadText(first);
    EXPECT_FALSE(firstDump.starts_with("#0\n")) << "a dump started late begins at the board's time";

    int status = 0;
    const std::string decoded = DecodeTxd(first, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(CountLines(decoded, 2)) << decoded;
    EXPECT_EQ(decoded, sent);

    asked = second.string();
    window.traceButton.click();
    ASSERT_EQ(control_->Status().state, sim::TraceStatus::State::Running);
    line.Forget();
    window.resetButton.click();
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting, std::chrono::seconds(20))) << line.Received();
    ASSERT_TRUE(WaitForLines(line, 1, &got)) << got;
    ASSERT_TRUE(WaitForBoardTime(std::chrono::milliseconds(20)));
    window.traceButton.click();
    EXPECT_EQ(control_->Status().state, sim::TraceStatus::State::Stopped);

    const std::string again = DecodeTxd(second, &status);
    EXPECT_EQ(status, 0);
    const std::size_t greeting = again.find(simrun::kGreeting);
    ASSERT_NE(greeting, std::string::npos) << again;
    EXPECT_TRUE(CountLines(again.substr(greeting + simrun::kGreeting.size()), 1)) << again;
    EXPECT_EQ(testsupport::ReadText(first), firstDump);
}

// A refused path leaves the board file alone and says why, red, until a
// start that works; a dump that reaches its limit ends there and says so.
TEST_F(WindowTrace, RefusedPathsAndTheLimitShowInTheFacts)
{
    Use(3000);
    fs::create_symlink(boardFile_, dir_ / "link.vcd");
    // A start while a dump runs ends that one first, refused or not.
    const fs::path running = dir_ / "running.vcd";
    Act(WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run, running.string()});
    ASSERT_TRUE(Facts().traceRunning) << Facts().traceText;
    const struct {
        fs::path path;
        const char* reason;
    } refused[] = {
        {boardFile_, "it is the board file"},
        {dir_ / "link.vcd", "it is the board file"},
        {dir_ / "missing" / "t.vcd", "No such file"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path.string());
        Act(WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run, r.path.string()});
        const sim::window::BoardFacts facts = Facts();
        EXPECT_FALSE(facts.traceRunning);
        EXPECT_TRUE(facts.traceProblem);
        EXPECT_TRUE(facts.traceText.starts_with("Aufzeichnung nicht möglich: ")) << facts.traceText;
        EXPECT_NE(facts.traceText.find(r.reason), std::string::npos) << facts.traceText;
    }
    EXPECT_EQ(testsupport::ReadText(boardFile_), "board");
    const std::string ended = testsupport::ReadText(running);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended[ended.rfind('\n', ended.size() - 2) + 1], '#') << "ended on a timestamp";

    const fs::path small = dir_ / "small.vcd";
    Act(WindowAction{WindowAction::Kind::StartTrace, false, sim::Speed::Run, small.string()});
    sim::window::BoardFacts facts = Facts();
    EXPECT_TRUE(facts.traceRunning);
    EXPECT_FALSE(facts.traceProblem) << facts.traceText;
    EXPECT_EQ(facts.tracePath, small.string());
    // The greeting (or a few count lines) passes 3000 bytes.
    ASSERT_TRUE(WaitFor([&] { return !Facts().traceRunning; }, std::chrono::seconds(20)));
    facts = Facts();
    EXPECT_TRUE(facts.traceProblem);
    EXPECT_EQ(facts.traceText, "Aufzeichnung an ihrer Grenze von 3,0 kB beendet: " + small.string() + ", " +
                                   sim::window::SizeText(fs::file_size(small)));
    EXPECT_LE(fs::file_size(small), 3000u);
    Act(WindowAction{WindowAction::Kind::StopTrace, false, sim::Speed::Run, {}});
    EXPECT_EQ(Facts().traceText, facts.traceText) << "how the last trace ended stays told";
}

} // namespace
