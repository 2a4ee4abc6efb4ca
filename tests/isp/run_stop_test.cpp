// A fuse or flash run stops at its first failed adapter call: after it the
// run makes no call and no wait except one attempt at the release, which
// stops at its own first failed call. Each case makes one call of a clean
// run fail, found by what the run was doing (enable, erase, a page, the
// read-back, the release): either the adapter is pulled out there (every
// later call fails too) or only that call fails. Then the adapter is back
// and the next run ends ok.
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/runguard.h"

#include "isp_fixture.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace {

using testsupport::AdapterCall;

enum class RunKind { Fuses, Flash };
enum class Fault { PulledOut, OneCall };
// Where the failed call falls: before the enable test passed, after it,
// or in the release.
enum class Stage { Enable, Body, Release };

// Finds a call in the adapter calls of a clean run (marks left out) and
// gives its index there.
using Locator = std::function<std::size_t(const std::vector<AdapterCall>&)>;

std::uint8_t ExchangedByte(const AdapterCall& write)
{
    unsigned v = 0;
    for (int k = 0; k < 8; ++k)
        v = 2 * v + ((write.bytes[static_cast<std::size_t>(1 + 3 * k)] & 0x80) ? 1 : 0);
    return static_cast<std::uint8_t>(v);
}

bool IsDrive(const AdapterCall& w) { return w.bytes.size() == 1; }
bool IsPage(const AdapterCall& w) { return w.bytes.size() == 12384; }
bool IsReadFrame(const AdapterCall& w) { return w.bytes.size() > 25 && w.bytes.size() % 12288 == 0; }
std::function<bool(const AdapterCall&)> IsExchange(std::uint8_t value)
{
    return [value](const AdapterCall& w) { return w.bytes.size() == 25 && ExchangedByte(w) == value; };
}

// Call `op` of the transfer whose write is the n-th (from the end when
// negative) write that `which` accepts.
Locator Call(const char* op, std::function<bool(const AdapterCall&)> which, int n)
{
    return [=](const std::vector<AdapterCall>& calls) {
        std::vector<std::size_t> writes;
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].op == "write" && which(calls[i]))
                writes.push_back(i);
        EXPECT_FALSE(writes.empty());
        std::size_t at = n < 0 ? writes.at(writes.size() - static_cast<std::size_t>(-n))
                               : writes.at(static_cast<std::size_t>(n));
        const std::string wanted = op;
        if (wanted == "open" || wanted == "mode" || wanted == "rate")
            while (calls[at].op != wanted)
                --at;
        while (calls[at].op != wanted)
            ++at;
        return at;
    };
}

Locator LastCall(const char* op)
{
    return [=](const std::vector<AdapterCall>& calls) {
        std::size_t at = calls.size() - 1;
        while (calls[at].op != op)
            --at;
        return at;
    };
}

struct Point {
    const char* what;
    RunKind run;
    Stage stage;
    Locator locate;
    // What follows a failed call of the release (the release stops there).
    std::vector<std::string> afterReleaseFailure;
};

const std::vector<std::string> kDrive = {"open", "mode", "rate", "write", "close"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    return isptest::Concat(parts);
}

// What a run does after its first failed call (before the release): only
// the release attempt, after closing the device the failed transfer left
// open; when the adapter stays away, that attempt stops at its first call.
std::vector<std::string> AfterFailure(RunKind run, Stage stage, Fault fault, bool leftOpen)
{
    const std::vector<std::string> reopen = leftOpen ? std::vector<std::string>{"close"} : std::vector<std::string>{};
    // With the adapter gone, the release lets go of a device left open (a
    // close that fails without a dialog) and stops at its open.
    const std::vector<std::string> first =
        leftOpen ? std::vector<std::string>{"close!", "open!"} : std::vector<std::string>{"open!"};
    if (run == RunKind::Fuses) {
        if (fault == Fault::PulledOut)
            return Join({{"delay 50"}, first});
        return Join({{"delay 50"}, reopen, kDrive, kDrive, kDrive, {"open", "mode", "close"}});
    }
    const std::vector<std::string> before =
        stage == Stage::Enable ? std::vector<std::string>{"edit6 ' Fehler'"} : std::vector<std::string>{};
    const std::vector<std::string> after =
        stage == Stage::Enable ? std::vector<std::string>{} : std::vector<std::string>{"edit6 ' Fehler'"};
    if (fault == Fault::PulledOut)
        return Join({before, first, {"pos 0"}, after});
    return Join({before, reopen, kDrive, {"delay 50"}, kDrive, {"sleep 50", "pos 0", "delay 50"},
                 {"open", "mode", "close"}, after});
}

class RunStop : public isptest::RunFixture {
protected:
    std::vector<std::string> messages;
    std::set<std::size_t> failedAt;  // indices into adapter.calls
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(3 * 128);
    std::optional<testsupport::WithSeams> messageDialog;

    void TearDown() override
    {
        messageDialog.reset();
        RunFixture::TearDown();
    }

    void SetUp() override
    {
        RunFixture::SetUp();
        messageDialog.emplace([this](isp::Seams& s) {
            s.errorDialog = [this](const std::string& m) { messages.push_back(m); };
        });
        for (std::size_t a = 0; a < image.size(); ++a)
            image[a] = static_cast<std::uint8_t>(a * 13 + 5);
        isp::FuseHigh = isp::FuseLow = isp::IspFailed = 0;
    }

    // Runs once; returns the result text. For flash, also checks that the
    // bar is back at 0 and that no read-back box came.
    std::string Run(RunKind run)
    {
        if (run == RunKind::Fuses) {
            struct Boxes final : isp::FuseView {
                std::string edit4;
                void SetFuseResult(isp::FuseBox box, const std::string& text) override
                {
                    if (box == isp::FuseBox::Edit4)
                        edit4 = text;
                }
            } view;
            EXPECT_TRUE(isp::FuseButtonClick(isp::FuseButton::ProgramHex, view));
            return view.edit4;
        }
        isptest::ScriptFlashView view;
        view.mark = [this](const std::string& s) { Mark(s); };
        {
            const isp::RunGuard guard;
            EXPECT_TRUE(guard.Acquired());
            isp::ProgramFlash(view, image, static_cast<std::int32_t>(image.size()), 64);
        }
        EXPECT_EQ(view.position, 0);
        EXPECT_TRUE(view.boxes.empty());
        return view.edit6;
    }

    // Adapter calls by name (a failed one with "!") and the run's marks.
    std::vector<std::string> Tokens() const
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < adapter.calls.size(); ++i) {
            const std::string& op = adapter.calls[i].op;
            out.push_back(op.rfind("mark:", 0) == 0 ? op.substr(5) : op + (failedAt.count(i) ? "!" : ""));
        }
        return out;
    }

    std::vector<AdapterCall> AdapterCalls() const
    {
        std::vector<AdapterCall> out;
        for (const AdapterCall& c : adapter.calls)
            if (c.op.rfind("mark:", 0) != 0)
                out.push_back(c);
        return out;
    }

    // From now on the adapter call with index `from` (counting from 0, marks
    // left out) fails, and with `fault` PulledOut every call after it too.
    void FailFrom(std::size_t from, Fault fault)
    {
        adapter.status = [this, from, fault, n = std::size_t{0}](const std::string& op) mutable -> devices::FtStatus {
            const std::size_t i = n++;
            const bool fails = fault == Fault::PulledOut ? i >= from : i == from;
            if (!fails)
                return 0u;
            failedAt.insert(adapter.calls.size() - 1);
            return op == "open" ? devices::FT_DEVICE_NOT_FOUND : devices::FT_IO_ERROR;
        };
    }

    void Clear()
    {
        adapter.calls.clear();
        failedAt.clear();
        messages.clear();
        isp::IspFailed = 0;
    }
};

std::string Failed(RunKind run) { return run == RunKind::Fuses ? isp::kFuseFailed : isp::kFlashFailed; }
std::string Ok(RunKind run) { return run == RunKind::Fuses ? isp::kFuseOk : isp::kFlashOk; }

TEST_F(RunStop, AFailedCallStopsTheRunAndOnlyTheReleaseIsTried)
{
    const std::vector<std::string> releaseEnd = {"pos 0", "edit6 ' Fehler'"};
    const Point points[] = {
        {"fuses: enable, the RESET pulse's write", RunKind::Fuses, Stage::Enable, Call("write", IsDrive, 1), {}},
        {"fuses: enable, the read of 0x53", RunKind::Fuses, Stage::Enable, Call("read", IsExchange(0x53), 0), {}},
        {"fuses: high fuse write, its open", RunKind::Fuses, Stage::Body, Call("open", IsExchange(0xA8), 0), {}},
        {"fuses: high fuse write, the fuse byte's rate", RunKind::Fuses, Stage::Body, Call("rate", IsExchange(0xDF), 0), {}},
        {"fuses: low fuse write, the mode", RunKind::Fuses, Stage::Body, Call("mode", IsExchange(0xA0), 0), {}},
        {"fuses: read-back, the read of 0x58", RunKind::Fuses, Stage::Body, Call("read", IsExchange(0x58), 0), {}},
        {"fuses: read-back, the last close", RunKind::Fuses, Stage::Body, Call("close", IsExchange(0x00), -1), {}},
        {"fuses: release, RESET's write", RunKind::Fuses, Stage::Release, Call("write", IsDrive, -3), {}},
        {"fuses: release, ending bit-bang mode", RunKind::Fuses, Stage::Release, LastCall("mode"), {}},
        {"flash: enable, the first open", RunKind::Flash, Stage::Enable, [](const auto&) { return std::size_t{0}; }, {}},
        {"flash: enable, the third byte's write", RunKind::Flash, Stage::Enable, Call("write", IsExchange(0x00), 0), {}},
        {"flash: erase, the read of 0x80", RunKind::Flash, Stage::Body, Call("read", IsExchange(0x80), 0), {}},
        {"flash: erase, its last close", RunKind::Flash, Stage::Body, Call("close", IsExchange(0x00), 3), {}},
        {"flash: early page, page 0's rate", RunKind::Flash, Stage::Body, Call("rate", IsPage, 0), {}},
        {"flash: early page, page 1's write", RunKind::Flash, Stage::Body, Call("write", IsPage, 1), {}},
        {"flash: read-back, the frame's read", RunKind::Flash, Stage::Body, Call("read", IsReadFrame, 0), {}},
        {"flash: release, SCK's open", RunKind::Flash, Stage::Release, Call("open", IsDrive, -2), releaseEnd},
        {"flash: release, RESET's write", RunKind::Flash, Stage::Release, Call("write", IsDrive, -1), releaseEnd},
        {"flash: release, ending bit-bang mode", RunKind::Flash, Stage::Release, LastCall("close"), {"edit6 ' Fehler'"}},
    };
    std::map<RunKind, std::vector<std::string>> clean;
    for (const RunKind run : {RunKind::Fuses, RunKind::Flash}) {
        Clear();
        ASSERT_EQ(Run(run), Ok(run));
        clean[run] = Tokens();
    }

    for (const Point& p : points) {
        for (const Fault fault : {Fault::PulledOut, Fault::OneCall}) {
            SCOPED_TRACE(std::string(p.what) + (fault == Fault::PulledOut ? ", pulled out" : ", that call alone"));
            Clear();
            ASSERT_EQ(Run(p.run), Ok(p.run));
            const std::vector<AdapterCall> calls = AdapterCalls();
            const std::size_t at = p.locate(calls);
            const std::string op = calls.at(at).op;
            const bool leftOpen = op != "open" && op != "close";

            Clear();
            FailFrom(at, fault);
            EXPECT_EQ(Run(p.run), Failed(p.run));
            if (p.run == RunKind::Fuses) {
                EXPECT_EQ(isp::IspFailed, 1);
            }

            // Up to the failed call the run did what a clean run does.
            const std::vector<std::string> tokens = Tokens();
            ASSERT_FALSE(failedAt.empty());
            const std::size_t first = *failedAt.begin();
            std::vector<std::string> before(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first) + 1);
            EXPECT_EQ(before.back(), op + "!");
            before.back() = op;
            const auto& full = clean[p.run];
            ASSERT_GE(full.size(), before.size());
            EXPECT_EQ(before, std::vector<std::string>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(before.size())));
            // After it: the release attempt alone, or, from the release on,
            // nothing but the texts.
            const std::vector<std::string> after(tokens.begin() + static_cast<std::ptrdiff_t>(first) + 1, tokens.end());
            EXPECT_EQ(after, p.stage == Stage::Release ? p.afterReleaseFailure
                                                        : AfterFailure(p.run, p.stage, fault, leftOpen));
            // Every failed call shows its dialog but the quiet close of a
            // device left open.
            const bool quietClose = fault == Fault::PulledOut && leftOpen && p.stage != Stage::Release;
            EXPECT_EQ(messages.size(), failedAt.size() - (quietClose ? 1 : 0));
            EXPECT_LE(messages.size(), 2u);

            // The adapter is back: the next run ends ok. It first closes a
            // device that the failed release left open.
            const bool releaseLeftOpen = isp::IspDeviceLeftOpen;
            adapter.status = [](const std::string&) { return 0u; };
            Clear();
            EXPECT_EQ(Run(p.run), Ok(p.run));
            EXPECT_TRUE(messages.empty());
            std::vector<std::string> next = Tokens();
            if (releaseLeftOpen) {
                ASSERT_FALSE(next.empty());
                const auto close = std::find(next.begin(), next.end(), "close");
                ASSERT_NE(close, next.end());
                EXPECT_EQ(std::find(next.begin(), close, "open"), close) << "the close comes before the first open";
                next.erase(close);
            }
            EXPECT_EQ(next, full);
        }
    }
}

// No adapter at all: the first open fails, the release's open fails, and
// nothing else is tried: two dialogs.
TEST_F(RunStop, WithoutAdapterARunShowsTwoDialogsAndTheNextRunWorks)
{
    for (const RunKind run : {RunKind::Fuses, RunKind::Flash}) {
        SCOPED_TRACE(run == RunKind::Fuses ? "fuses" : "flash");
        Clear();
        std::optional<testsupport::WithSeams> noAdapter{std::in_place, [](isp::Seams& s) { s.adapter = nullptr; }};

        EXPECT_EQ(Run(run), Failed(run));

        EXPECT_EQ(messages, (std::vector<std::string>{"FT_Open - Device not found...", "FT_Open - Device not found..."}));
        // Only the run's first pump and the texts; no wait but the fuse
        // release's own, which comes before its first call.
        const std::vector<std::string> marks =
            run == RunKind::Fuses ? std::vector<std::string>{"pump", "delay 50"}
                                  : std::vector<std::string>{"pump", "edit6 ' Fehler'", "pos 0"};
        EXPECT_EQ(Tokens(), marks);

        noAdapter.reset();
        Clear();
        EXPECT_EQ(Run(run), Ok(run));
        EXPECT_TRUE(messages.empty());
    }
}

} // namespace
