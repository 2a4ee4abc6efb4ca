// The driver's entry point: the tool under test comes first on the command line.
#include "tests/e2e/tool_on_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TALVEN_BINARY [gtest options]\n", argv[0]);
        return 2;
    }
    toolrun::g_talven = std::filesystem::absolute(argv[1]).string(); // the tool starts in a folder of its own
    return RUN_ALL_TESTS();
}
