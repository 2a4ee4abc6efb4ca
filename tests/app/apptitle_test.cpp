#include "app/apptitle.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(AppTitle, FromPath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/talven", "Talven"},
        {"talven", "Talven"},
        {"/opt/x/TALVEN.EXE", "Talven"},
        {"/home/a.b/talven.tar.gz", "Talven"},  // dots in folders do not count
        {"/x/myTool-V2", "Mytool-v2"},
        {"/x/.hidden", ""},
        {"/x/", ""},
        {"", ""},
    };
    for (const auto& [path, title] : cases)
        EXPECT_EQ(app::AppTitleFromPath(path), title) << path;
}

TEST(AppTitle, ComesFromTheRunningExecutable)
{
    // This test program is talven_app_logic_tests, whatever argv[0] says.
    EXPECT_EQ(app::AppTitle(), "Talven_app_logic_tests");
}

} // namespace
