// The preload library's fault switches as its environment gives them.
#include "sim/ftdi_chip/ftdisim_switches.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so each case sets just the variables it names. The
// pointers handed out lead into env's own strings and hold only while env lives; a map written in
// the call lasts until the full expression ends.
sim::FaultSwitches Read(const Env& env, std::string* problems)
{
    return sim::ReadFaultSwitches(
        [&](const char* name) -> const char* {
            const auto it = env.find(name);
            // Null means the variable is unset, which differs from one set to an empty string.
            return it == env.end() ? nullptr : it->second.c_str();
        },
        problems);
}

TEST(FaultSwitches, FlashAddressLists)
{
    const struct {
        const char* text;
        bool ok;
        // In the order written, not sorted: "0X7fff,0, 17 ,0x10" gives 0x7FFF, 0, 17, 16. Read
        // only where ok is true.
        std::vector<std::uint32_t> addresses;
    } cases[] = {
        {"0x1234", true, {0x1234}},
        {"4660", true, {4660}},
        {"0X7fff,0, 17 ,0x10", true, {0x7FFF, 0, 17, 0x10}},
        {"0x8000", false, {}},         // past the 32 KB flash
        {"32768", false, {}},
        {"", false, {}},
        {"0x", false, {}},
        {"12,", false, {}},
        {",12", false, {}},
        {"0x12g", false, {}},
        {"-1", false, {}},
        {"1e3", false, {}},
        {"99999999999999999999", false, {}},
    };
    for (const auto& c : cases) {
        // The 42 shows what happens to old contents: "4660" must replace it, giving {4660} and not
        // {42, 4660}, while a refused text such as "12," must leave it in place.
        std::vector<std::uint32_t> out = {42};
        EXPECT_EQ(sim::ParseFlashAddresses(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.addresses : std::vector<std::uint32_t>{42}) << c.text;
    }
}

TEST(FaultSwitches, EnvironmentSwitchesAndMalformedValues)
{
    std::string problems;
    sim::FaultSwitches none = Read({}, &problems);
    EXPECT_TRUE(none.stuckFlash.empty());
    EXPECT_FALSE(none.fusesStuck);
    // Off is a negative count, because 0 is a valid setting.
    EXPECT_LT(none.pullAfter, 0);
    EXPECT_EQ(problems, "");

    const sim::FaultSwitches all = Read({{"TALVEN_SIM_FLASH_STUCK", "0x100,7"},
                                         {"TALVEN_SIM_FUSES_STUCK", "1"},
                                         {"TALVEN_SIM_PULL_AFTER", "25"}},
                                        &problems);
    EXPECT_EQ(all.stuckFlash, (std::vector<std::uint32_t>{0x100, 7}));
    EXPECT_TRUE(all.fusesStuck);
    EXPECT_EQ(all.pullAfter, 25);
    EXPECT_EQ(problems, "");

    EXPECT_EQ(Read({{"TALVEN_SIM_PULL_AFTER", "0"}}, &problems).pullAfter, 0) << "pulled at the first call";
    // "0" is an accepted way to say off, so it reports no problem, unlike "yes" below.
    EXPECT_FALSE(Read({{"TALVEN_SIM_FUSES_STUCK", "0"}}, &problems).fusesStuck);
    EXPECT_EQ(problems, "");

    // A typing error switches nothing, and says so.
    const sim::FaultSwitches bad = Read({{"TALVEN_SIM_FLASH_STUCK", "0x100;7"},
                                         {"TALVEN_SIM_FUSES_STUCK", "yes"},
                                         {"TALVEN_SIM_PULL_AFTER", "-3"}},
                                        &problems);
    // One bad separator drops the whole list, including the readable 0x100 before it.
    EXPECT_TRUE(bad.stuckFlash.empty());
    EXPECT_FALSE(bad.fusesStuck);
    EXPECT_LT(bad.pullAfter, 0);
    // All three come from a single read, so one malformed value must not stop the others from
    // being checked and reported.
    for (const char* name : {"TALVEN_SIM_FLASH_STUCK=0x100;7", "TALVEN_SIM_FUSES_STUCK=yes", "TALVEN_SIM_PULL_AFTER=-3"})
        EXPECT_NE(problems.find(name), std::string::npos) << problems;
}

TEST(FaultSwitches, AppliedToTheBoard)
{
    sim::Board board;
    std::string problems;
    sim::ApplyFaultSwitches(Read({{"TALVEN_SIM_PULL_AFTER", "2"}}, &problems), board);
    // Opening counts too: Open and SetBitMode use up the two calls, and the third finds the
    // adapter gone.
    EXPECT_EQ(board.Open(0, 1), sim::ChipStatus::Ok);
    EXPECT_EQ(board.SetBitMode(0xC8, 4), sim::ChipStatus::Ok);
    EXPECT_EQ(board.SetDividerBaud(9600), sim::ChipStatus::Gone);
    EXPECT_FALSE(board.AdapterPresent());
}

} // namespace
