// talven-board run's --flash-stuck list: the flash addresses it takes and
// the lists it refuses.
#include "sim/runner/run_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each text goes through the parser alone and then through the whole command line, so both paths
// must agree on which lists are taken.
TEST(FlashStuckOption, AddressLists)
{
    // 0x8000 and 32768 are the same first address past the end, once in each base; 0x7fff is the
    // highest one taken.
    const struct {
        const char* text;
        bool ok;
        std::vector<std::uint32_t> addresses;
    } cases[] = {
        {"0x1234", true, {0x1234}},
        {"4660", true, {4660}},
        {"0X7fff,0, 17 ,0x10", true, {0x7FFF, 0, 17, 0x10}},
        {"0x8000", false, {}}, // past the 32 KB flash
        {"32768", false, {}},
        {"", false, {}},
        {"0x", false, {}},
        {"12,", false, {}},
        {",12", false, {}},
        {"0x100;7", false, {}},
        {"0x12g", false, {}},
        {"-1", false, {}},
        {"1e3", false, {}},
        {"99999999999999999999", false, {}},
    };
    for (const auto& c : cases) {
        // The 42 is a marker: a refused list must leave it untouched, and an accepted one must
        // replace it, not append to it.
        std::vector<std::uint32_t> out = {42};
        EXPECT_EQ(sim::ParseFlashAddresses(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.addresses : std::vector<std::uint32_t>{42}) << c.text;

        sim::RunOptions options;
        std::string error;
        EXPECT_EQ(sim::ParseRunOptions({"b.bin", "--flash-stuck", c.text, "--", "true"}, &options, &error), c.ok)
            << c.text;
        // A refusal has to name the option in its message.
        if (c.ok)
            EXPECT_EQ(options.stuckFlash, c.addresses) << c.text;
        else
            EXPECT_NE(error.find("--flash-stuck"), std::string::npos) << error;
    }
}

} // namespace
