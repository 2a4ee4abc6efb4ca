// The adapter chip model, the board file, and the tool's own link and runs
// through the in-process backend.
#include "sim/board/board.h"
#include "sim/faces/sim_adapter.h"

#include "devices/d2xxunit.h"
#include "isp/enable.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/isplink.h"
#include "isp/pacing.h"
#include "isp/runguard.h"
#include "tests/support/isp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace devices;

// A peer whose inputs are all high, for the chip alone.
struct PullUps final : sim::PinPeer {
    void Drive(std::uint8_t, std::uint8_t, double) override {}
    std::uint8_t Inputs() const override { return 0xFF; }
};

sim::ChipSettings RealPacing()
{
    sim::ChipSettings settings;
    settings.pacing = sim::Pacing::Real;
    return settings;
}

// A chip under real pacing on a wall clock that the test moves.
struct PacedChip {
    std::chrono::steady_clock::time_point wall{};
    sim::FtdiChip chip{RealPacing()};
    PullUps peer;
    PacedChip()
    {
        chip.SetWallClock([this] { return wall; });
    }
};

TEST(FtdiChip, SynchronousModeReadsOneByteBehindAndTheFlippedModelDoesNot)
{
    // FTDI's example: pins at 0xFF, write 0x55 0xAA, read 0xFF 0x55.
    const struct {
        sim::Sampling sampling;
        std::vector<std::uint8_t> expected;
    } rows[] = {
        {sim::Sampling::BeforeApply, {0xFF, 0x55}},
        {sim::Sampling::AfterApply, {0x55, 0xAA}},
    };
    for (const auto& row : rows) {
        sim::ChipSettings settings;
        settings.sampling = row.sampling;
        sim::FtdiChip chip(settings);
        PullUps peer;
        ASSERT_EQ(chip.Open(0, 1, peer), sim::ChipStatus::Ok);
        ASSERT_EQ(chip.SetBitMode(0xFF, 4, peer), sim::ChipStatus::Ok);
        const std::uint8_t first = 0xFF, burst[] = {0x55, 0xAA};
        std::size_t n = 0;
        std::uint8_t in[8] = {};
        chip.Write(&first, 1, &n, peer);
        chip.Read(in, 1, &n, peer);
        chip.Write(burst, 2, &n, peer);
        ASSERT_EQ(chip.Read(in, 8, &n, peer), sim::ChipStatus::Ok);
        EXPECT_EQ(std::vector<std::uint8_t>(in, in + n), row.expected);
    }
}

TEST(FtdiChip, InputBitsReadTheBoardAndReadsMayComeShort)
{
    sim::ChipSettings settings;
    settings.readLimit = 2;
    sim::FtdiChip chip(settings);
    PullUps peer;
    chip.Open(0, 1, peer);
    chip.SetBitMode(0xC8, 4, peer);
    const std::uint8_t out[] = {0x00, 0x00, 0x00};
    std::size_t n = 0;
    chip.Write(out, 3, &n, peer);
    std::uint8_t in[3] = {};
    chip.Read(in, 3, &n, peer);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(in[1], 0x37) << "outputs low, inputs pulled up";
    chip.Read(in, 3, &n, peer);
    EXPECT_EQ(n, 1u);
    chip.Read(in, 3, &n, peer);
    EXPECT_EQ(n, 0u);
}

TEST(FtdiChip, ChargesRoundTripsAndPinTime)
{
    sim::FtdiChip chip;
    PullUps peer;
    chip.Open(0, 3, peer);                      // 3 ms
    chip.SetBitMode(0xC8, 1, peer);             // 1 ms
    chip.SetDividerBaud(38400);                 // 1 ms
    std::vector<std::uint8_t> frame(12384, 0);
    std::size_t n = 0;
    chip.Write(frame.data(), frame.size(), &n, peer); // 1 ms + 12384 / (4 x 38400) s
    chip.Close();                               // host side only
    EXPECT_NEAR(chip.Info().chargedSeconds, 0.006 + 12384.0 / 153600.0, 1e-9);
    EXPECT_EQ(chip.Info().deviceCalls, 4u);
}

TEST(FtdiChip, RealPacingAbsorbsOversleepButNotTheCallersIdleTime)
{
    // A paced caller on a fake wall clock: each call sleeps until the chip's
    // deadline, waking `oversleep` late, then the caller takes `idle` before
    // its next call. The device must be done no earlier than its charged
    // time plus the caller's idle time (the floor), and no later: oversleep
    // must not add up. The caller's clock stays within one oversleep of it.
    using namespace std::chrono;
    using Tp = steady_clock::time_point;
    const struct {
        const char* name;
        microseconds oversleep, idle;
    } rows[] = {
        {"small oversleep, back to back", 400us, 0us},
        {"small oversleep, caller idles between calls", 400us, 10ms},
        {"oversleep longer than a call", 3ms, 0us},
        {"oversleep longer than a call, caller idles", 3ms, 2ms},
        {"exact sleeps", 0us, 500us},
    };
    constexpr int kCalls = 200; // SetDividerBaud: one 1 ms round trip each
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacedChip paced;
        auto& [wall, chip, peer] = paced;
        ASSERT_EQ(chip.Open(0, 0, peer), sim::ChipStatus::Ok); // no round trip: nothing charged
        const Tp start = wall;
        for (int k = 0; k < kCalls; ++k) {
            if (k > 0)
                wall += row.idle;
            ASSERT_EQ(chip.SetDividerBaud(38400), sim::ChipStatus::Ok);
            if (chip.Deadline() > wall) // sleep_until a past deadline returns at once
                wall = chip.Deadline() + row.oversleep;
            chip.Woke();
        }
        const duration<double> done = chip.Deadline() - start, ended = wall - start;
        const double floor = kCalls * 1e-3 + (kCalls - 1) * duration<double>(row.idle).count();
        constexpr double kTicks = 1e-6; // deadlines round to the clock's nanoseconds on each call
        EXPECT_NEAR(done.count(), floor, kTicks);
        EXPECT_GE(ended.count(), floor - kTicks);
        EXPECT_LE(ended.count(), floor + duration<double>(row.oversleep).count() + kTicks);
        EXPECT_NEAR(chip.Info().chargedSeconds, kCalls * 1e-3, 1e-9) << "charged time is what was spent";
    }
}

TEST(FtdiChip, RealPacingCountsIdleTimeAfterARefusedCall)
{
    // A call that reaches no device sets no deadline; the caller's time
    // around it must not be mistaken for oversleep and made up.
    using namespace std::chrono;
    PacedChip paced;
    auto& [wall, chip, peer] = paced;
    chip.Open(0, 1, peer);
    wall = chip.Deadline(); // an exact sleep
    chip.Woke();
    wall += 50ms;
    EXPECT_EQ(chip.SetBitMode(0xFF, 7, peer), sim::ChipStatus::InvalidParameter);
    chip.Woke();
    const auto before = wall;
    chip.SetDividerBaud(38400);
    EXPECT_EQ(chip.Deadline(), before + 1ms);
}

TEST(FtdiDivider, RatesTheChipCanAndCannotMake)
{
    EXPECT_EQ(sim::FtdiDivider(9600).encoded, 0x4138u);
    EXPECT_DOUBLE_EQ(sim::FtdiDivider(9600).baud, 9600);
    EXPECT_EQ(sim::FtdiDivider(38400).encoded, 0xC04Eu);
    EXPECT_DOUBLE_EQ(sim::FtdiDivider(600000).baud, 600000);
    EXPECT_DOUBLE_EQ(sim::FtdiDivider(2'500'000).baud, 2'000'000);
    EXPECT_GT(sim::FtdiDivider(10).baud, 180) << "the slowest divider";
}

class SimAdapterTest : public ::testing::Test {
protected:
    // The enable sequence's first three bytes, with the waits elapsed.
    int Enable()
    {
        isp::IspDriveSck(false);
        board.Elapse(0.05);
        isp::IspDriveReset(false);
        board.Elapse(0.05);
        isp::IspDriveReset(true);
        board.Elapse(0.05);
        isp::IspDriveReset(false);
        board.Elapse(0.05);
        for (std::uint8_t b : {0xAC, 0x53, 0x00})
            isp::IspExchangeByte(b);
        return isp::IspReadByte;
    }

    sim::Board board;
    sim::SimAdapter adapter{board};
    // The waits pass on the board's clock.
    testsupport::IspClient client{isp::Seams{
        .adapter = &adapter,
        .delay = [this](double ms) { board.Elapse(ms / 1000); },
        .sleep = [this](int ms) { board.Elapse(ms / 1000.0); },
    }};
    std::vector<std::string>& dialogs = client.dialogs;
};

TEST_F(SimAdapterTest, TheLinkGetsTheEnableEcho)
{
    EXPECT_EQ(Enable(), 0x53);
    EXPECT_TRUE(board.InProgrammingMode());
    EXPECT_TRUE(dialogs.empty());
    EXPECT_FALSE(board.Chip().open) << "closed after every transfer";
    EXPECT_DOUBLE_EQ(board.Chip().dividerBaud, 9600) << "the vendor's rate, unscaled";
    EXPECT_TRUE(board.Violations().empty());
}

TEST_F(SimAdapterTest, FlippedSamplingShiftsTheEcho)
{
    sim::ChipSettings settings = board.Settings();
    settings.sampling = sim::Sampling::AfterApply;
    board.SetSettings(settings);
    EXPECT_EQ(Enable(), 0xA6);
}

TEST_F(SimAdapterTest, FaultsGiveTheVendorStatuses)
{
    FtHandle h = 0;
    board.SetAdapterAbsent(true);
    EXPECT_EQ(adapter.Open(0, &h), FT_DEVICE_NOT_FOUND);
    board.SetAdapterAbsent(false);
    EXPECT_EQ(adapter.Open(1, &h), FT_DEVICE_NOT_FOUND);

    ASSERT_EQ(adapter.Open(0, &h), FT_OK);
    FtHandle second = 0;
    EXPECT_EQ(adapter.Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(adapter.SetBaudRate(h, 0), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(adapter.SetBitMode(h, 0xC8, 2), FT_INVALID_PARAMETER);
    board.PullOutAfter(1);
    EXPECT_EQ(adapter.SetBitMode(h, 0xC8, 4), FT_OK);
    const std::uint8_t byte = 0;
    std::uint32_t n = 7;
    EXPECT_EQ(adapter.Write(h, &byte, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(adapter.Close(h), FT_OK);
    EXPECT_EQ(adapter.Close(h), FT_INVALID_HANDLE) << "a closed handle is stale";
    EXPECT_EQ(adapter.Open(0, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_FALSE(board.AdapterPresent());
}

TEST_F(SimAdapterTest, BoardAbsentNeverAnswers)
{
    board.SetBoardAbsent(true);
    EXPECT_EQ(Enable(), 0xFF);
    EXPECT_TRUE(dialogs.empty());
}

// "Fuses: Interner Oszillator 8 MHz", result in Edit5.
const isp::FusePreset& kKal = isp::kFusePresets[1];

TEST_F(SimAdapterTest, ToolFuseAndFlashRunsProgramTheBoardWithoutViolations)
{
    std::vector<bool> resetLevels;
    board.SetResetListener([&](bool high) { resetLevels.push_back(high); });

    ASSERT_TRUE(client.Fuses(kKal));
    EXPECT_EQ(client.Result(kKal), " ok ");
    EXPECT_EQ(board.LowFuse(), 0xA4);
    EXPECT_EQ(board.HighFuse(), 0xDF);
    EXPECT_DOUBLE_EQ(board.ClockHz(), 8e6);

    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_TRUE(client.Flash(image, static_cast<std::int32_t>(image.size()), 64));
    EXPECT_EQ(client.views.edit6, "  ok  ");
    const auto written = board.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
    EXPECT_EQ(written[300], 0xFF);
    EXPECT_TRUE(board.ResetHigh());
    EXPECT_FALSE(resetLevels.empty());
    EXPECT_TRUE(resetLevels.back());
    for (const auto& v : board.Violations())
        ADD_FAILURE() << sim::ViolationName(v.kind) << ": " << v.detail;
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(SimAdapterTest, WornFlashCellsAndStuckFusesKeepTheirValues)
{
    // Cells at both ends of a page and one in a later page; one past the
    // flash is ignored.
    board.SetStuckFlashBytes({0x00, 0x7F, 0xC5, 0x8000});
    board.SetFusesStuck(true);
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3) & 0x7F; // never 0xFF
    const auto program = [&] { ASSERT_TRUE(client.Flash(image, static_cast<std::int32_t>(image.size()), 64)); };
    program();
    client.Fuses(kKal);

    auto written = board.Flash();
    for (std::size_t i = 0; i < image.size(); ++i)
        EXPECT_EQ(written[i], (i == 0x00 || i == 0x7F || i == 0xC5) ? 0xFF : image[i]) << i;
    EXPECT_EQ(board.LowFuse(), sim::kFactoryLowFuse);
    EXPECT_EQ(board.HighFuse(), sim::kFactoryHighFuse);
    EXPECT_TRUE(board.Violations().empty());

    // Mended, the next runs take.
    board.SetStuckFlashBytes({});
    board.SetFusesStuck(false);
    program();
    client.Fuses(kKal);
    written = board.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
    EXPECT_EQ(board.LowFuse(), 0xA4);
    EXPECT_EQ(board.HighFuse(), 0xDF);
}

TEST(BoardPutBack, ThePartSeesTheLinesAsTheAdapterDrivesThemOnReturn)
{
    // The adapter (RESET bit 3, SCK bit 6, MOSI bit 7 as outputs) moves the
    // lines while the board is away; on return the part takes the present
    // levels, and records a RESET change under SCK only where SCK was high
    // throughout.
    constexpr std::uint8_t kReset = sim::kPinReset, kSck = sim::kPinSck, kMosi = sim::kPinMosi;
    const struct {
        const char* name;
        std::uint8_t atRemoval;
        int whileAway; // a pin byte, or -1: the adapter releases the lines (reset mode)
        bool resetHigh;
        std::size_t violations;
        std::vector<bool> events;
    } rows[] = {
        {"SCK fell and RESET rose (the end of a run)", kSck, kReset, true, 0, {true}},
        {"RESET fell, SCK low", kReset, 0x00, false, 0, {false}},
        {"RESET rose and SCK rose", kMosi, kReset | kSck, true, 0, {true}},
        {"lines released", kSck | kMosi, -1, true, 0, {true}},
        {"nothing moved", kSck, kSck, false, 0, {}},
        {"RESET rose with SCK high throughout", kSck, kReset | kSck, true, 1, {true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Board board;
        std::size_t n = 0;
        ASSERT_EQ(board.Open(0, 1), sim::ChipStatus::Ok);
        ASSERT_EQ(board.Drive([](sim::FtdiChip& c, sim::PinPeer& p) { return c.SetBitMode(kReset | kSck | kMosi, 1, p); }), sim::ChipStatus::Ok);
        const std::uint8_t hold[] = {kSck, row.atRemoval}; // into reset with SCK low first
        ASSERT_EQ(board.Drive([&](sim::FtdiChip& c, sim::PinPeer& p) { return c.Write(hold, 2, &n, p); }), sim::ChipStatus::Ok);
        board.ClearViolations();
        std::vector<bool> events;
        board.SetResetListener([&](bool high) { events.push_back(high); });

        board.SetBoardAbsent(true);
        if (row.whileAway < 0) {
            board.Drive([](sim::FtdiChip& c, sim::PinPeer& p) { return c.SetBitMode(0, 0, p); });
        } else {
            const auto b = static_cast<std::uint8_t>(row.whileAway);
            board.Drive([&](sim::FtdiChip& c, sim::PinPeer& p) { return c.Write(&b, 1, &n, p); });
        }
        EXPECT_TRUE(events.empty()) << "the part is away";
        board.SetBoardAbsent(false);

        EXPECT_EQ(board.ResetHigh(), row.resetHigh);
        EXPECT_EQ(board.ViolationCount(), row.violations);
        EXPECT_EQ(events, row.events);
        board.SetResetListener({});
    }
}

TEST_F(SimAdapterTest, ARunAfterTheBoardIsPutBackIsClean)
{
    // Removed mid-instruction (RESET low, SCK high); the failed run then
    // releases the lines while the board is away.
    isp::IspDriveSck(false);
    isp::IspDriveReset(false);
    isp::IspDriveSck(true);
    board.SetBoardAbsent(true);
    client.Flash(std::vector<std::uint8_t>(128, 0), 128, 64);
    ASSERT_EQ(client.views.edit6, " Fehler");
    board.SetBoardAbsent(false);
    EXPECT_TRUE(board.ResetHigh()) << "the released RESET reaches the part";

    ASSERT_TRUE(client.Fuses(kKal));
    EXPECT_EQ(client.Result(kKal), " ok ");
    for (const auto& v : board.Violations())
        ADD_FAILURE() << sim::ViolationName(v.kind) << ": " << v.detail;
}

TEST_F(SimAdapterTest, ToolFlashRunWithoutBoardFails)
{
    board.SetBoardAbsent(true);
    const std::vector<std::uint8_t> image(128, 0x00);
    client.Flash(image, 128, 64);
    EXPECT_EQ(client.views.edit6, " Fehler");
    EXPECT_EQ(board.Flash()[0], 0xFF);
}

class BoardFileTest : public ::testing::Test {
protected:
    std::string path = (std::filesystem::temp_directory_path() /
                        ("talven-board-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                           .string();
    void TearDown() override
    {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".lock");
    }
};

TEST_F(BoardFileTest, KeepsWhatWasProgrammedAcrossBoards)
{
    {
        sim::Board board;
        std::string error;
        ASSERT_TRUE(board.AttachFile(path, &error)) << error;
        EXPECT_EQ(std::filesystem::file_size(path), 16u + 32768u + 1024u);
        board.SetFuses(0xBF, 0xDF);
        board.SetFlash({1, 2, 3});
    }
    sim::Board again;
    std::string error;
    ASSERT_TRUE(again.AttachFile(path, &error)) << error;
    EXPECT_EQ(again.LowFuse(), 0xBF);
    EXPECT_EQ(again.Flash()[2], 3);
    EXPECT_EQ(again.Flash()[3], 0xFF);

    // Another process changes the file: the next open of the adapter sees it.
    sim::Board other;
    ASSERT_TRUE(other.AttachFile(path, &error));
    other.ResetToFactory();
    EXPECT_EQ(again.Open(0, 1), sim::ChipStatus::Ok);
    EXPECT_EQ(again.LowFuse(), sim::kFactoryLowFuse);
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BoardFileTest, RejectsWhatIsNotABoardFile)
{
    const std::vector<std::string> contents = {"", "TALVBRD1", std::string(33808, 'x'),
                                               "TALVBRD1" + std::string(40000, '\0')};
    for (const auto& content : contents) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        sim::Board board;
        std::string error;
        EXPECT_FALSE(board.AttachFile(path, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(board.FilePath(), "");
        EXPECT_EQ(board.Flash()[0], 0xFF) << "factory-fresh";
        board.SetFuses(0xBF, 0xDF);
        EXPECT_EQ(FileText(path), content) << "nothing overwritten";
    }
}

// Two boards on one file, each loaded before the other wrote: each writes
// back only the memories it changed, so both writes survive.
TEST_F(BoardFileTest, TwoBoardsOnOneFileKeepEachOthersWrites)
{
    std::string error;
    {
        sim::Board first, second;
        ASSERT_TRUE(first.AttachFile(path, &error)) << error;
        ASSERT_TRUE(second.AttachFile(path, &error)) << error;
        first.SetFuses(0xBF, 0xDF);
        second.SetFlash({1, 2, 3});
        second.SetEeprom({9});
        first.SetLockBits(0xFC);
        EXPECT_EQ(second.LowFuse(), 0xBF) << "saw the first board's save";
    }
    sim::AvrMemories m;
    ASSERT_TRUE(sim::LoadBoardFile(path, &m, &error)) << error;
    EXPECT_EQ(m.lowFuse, 0xBF);
    EXPECT_EQ(m.highFuse, 0xDF);
    EXPECT_EQ(m.lock, 0xFC);
    EXPECT_EQ(m.flash[2], 3);
    EXPECT_EQ(m.eeprom[0], 9);
}

// What changed while the adapter was open is in the file for whoever
// looks right after the close: a reader, or another board's open.
TEST_F(BoardFileTest, WhatChangedUnderTheAdapterIsThereRightAfterItsClose)
{
    std::string error;
    sim::Board board, other;
    ASSERT_TRUE(board.AttachFile(path, &error)) << error;
    ASSERT_TRUE(other.AttachFile(path, &error)) << error;
    for (const std::uint8_t low : {0xBF, 0xA4}) {
        ASSERT_EQ(board.Open(0, 1), sim::ChipStatus::Ok);
        board.SetFuses(low, 0xDF);
        ASSERT_EQ(board.Close(), sim::ChipStatus::Ok);
        sim::AvrMemories m;
        ASSERT_TRUE(sim::LoadBoardFile(path, &m, &error)) << error;
        EXPECT_EQ(m.lowFuse, low);
    }
    ASSERT_EQ(board.Open(0, 1), sim::ChipStatus::Ok);
    board.SetFlash({7});
    ASSERT_EQ(board.Close(), sim::ChipStatus::Ok);
    ASSERT_EQ(other.Open(0, 1), sim::ChipStatus::Ok);
    EXPECT_EQ(other.Flash()[0], 7);
    EXPECT_EQ(other.LowFuse(), 0xA4);
    EXPECT_EQ(other.Close(), sim::ChipStatus::Ok);
}

// A board that another holder keeps open is waited for only so long: the
// open then fails as for a device held by someone else, and works once the
// holder closes. (This waits out BoardFile::kLockWait once.)
TEST_F(BoardFileTest, AnOpenWaitsForABoardHeldElsewhereOnlySoLong)
{
    std::string error;
    sim::Board holder, other;
    ASSERT_TRUE(holder.AttachFile(path, &error)) << error;
    ASSERT_TRUE(other.AttachFile(path, &error)) << error;
    std::vector<std::string> told;
    other.SetFileErrorListener([&](const std::string& message) { told.push_back(message); });
    ASSERT_EQ(holder.Open(0, 1), sim::ChipStatus::Ok);
    holder.SetFuses(0xBF, 0xDF);
    EXPECT_EQ(other.Open(0, 1), sim::ChipStatus::Busy);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("in use by another run"), std::string::npos) << told[0];
    EXPECT_EQ(other.FailedSaves(), 0u) << "nothing was lost";
    ASSERT_EQ(holder.Close(), sim::ChipStatus::Ok);
    ASSERT_EQ(other.Open(0, 1), sim::ChipStatus::Ok);
    EXPECT_EQ(other.LowFuse(), 0xBF);
    EXPECT_EQ(other.Close(), sim::ChipStatus::Ok);
}

// A link is followed: its target holds the board and stays its target.
TEST_F(BoardFileTest, ALinkIsFollowedAndKept)
{
    const std::string target = path + "-target";
    for (const bool targetExists : {false, true}) {
        std::filesystem::create_symlink(std::filesystem::path(target).filename(), path);
        {
            sim::Board board;
            std::string error;
            ASSERT_TRUE(board.AttachFile(path, &error)) << error;
            board.SetFuses(targetExists ? 0xA4 : 0xBF, 0xDF);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        sim::AvrMemories m;
        std::string error;
        ASSERT_TRUE(sim::LoadBoardFile(target, &m, &error)) << error;
        EXPECT_EQ(m.lowFuse, targetExists ? 0xA4 : 0xBF);
        EXPECT_TRUE(std::filesystem::exists(target + ".lock")) << "the lock lives beside the target";
        std::filesystem::remove(path);
    }
    std::filesystem::remove(target);
    std::filesystem::remove(target + ".lock");
}

// A FIFO, a device or a folder is refused without being opened: an open
// of a FIFO would wait for a writer for ever.
TEST_F(BoardFileTest, WhatIsNoRegularFileIsRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {{path, "a FIFO"}, {"/dev/null", "a device"}, {std::filesystem::temp_directory_path(), "a folder"}};
    for (const auto& c : cases) {
        sim::Board board;
        std::string error;
        EXPECT_FALSE(board.AttachFile(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.kind), std::string::npos) << error;
        sim::AvrMemories m;
        EXPECT_FALSE(sim::LoadBoardFile(c.path, &m, &error)) << c.path;
        EXPECT_NE(error.find(c.kind), std::string::npos) << error;
    }
}

// A save that fails (here the file size limit, as a full disk would) is
// told once while it repeats, leaves the file as it was and no stray file,
// and what was not saved is saved by the next save that works.
TEST_F(BoardFileTest, AFailedSaveIsToldOnceAndKeptForTheNextSave)
{
    std::string error;
    sim::Board board;
    ASSERT_TRUE(board.AttachFile(path, &error)) << error;
    const std::string before = FileText(path);
    std::vector<std::string> told;
    board.SetFileErrorListener([&](const std::string& message) { told.push_back(message); });

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    board.SetFuses(0xBF, 0xDF);
    board.SetFlash({1, 2, 3});
    const bool saved = board.Save(&error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    EXPECT_FALSE(saved);
    EXPECT_NE(error.find("cannot write board file"), std::string::npos) << error;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], error);
    EXPECT_EQ(board.FailedSaves(), 3u);
    EXPECT_EQ(FileText(path), before);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(entry.path().string().find(path + ".tmp"), std::string::npos) << entry.path();

    ASSERT_TRUE(board.Save(&error)) << error;
    sim::AvrMemories m;
    ASSERT_TRUE(sim::LoadBoardFile(path, &m, &error)) << error;
    EXPECT_EQ(m.lowFuse, 0xBF);
    EXPECT_EQ(m.flash[2], 3);
}

} // namespace
