// What a test of the tool's own window under `talven-board run` starts
// from: the X server, a scratch folder and a factory-fresh board file in
// it, written by the simulated board itself. Skipped without an X server.
#pragma once

#include "sim/board/board.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines None, a name GoogleTest uses.
#include "tests/support/x_driver.h"

#include <filesystem>
#include <string>

namespace testsupport {

template <typename Base = ::testing::Test>
class ToolWindowTest : public Base {
protected:
    explicit ToolWindowTest(const std::string& scratchName) : scratch_(scratchName) {}

    void SetUp() override
    {
        if (!screen_.Open())
            GTEST_SKIP() << "no X server (run under xvfb-run)";
        ASSERT_TRUE(scratch_.Made());
        sim::Board board;
        std::string error;
        ASSERT_TRUE(board.AttachFile(board_.string(), &error)) << error;
    }

    xdriver::Screen screen_;
    ScratchDir scratch_;
    const std::filesystem::path dir_ = scratch_.Path();
    const std::filesystem::path board_ = dir_ / "board.bin";
};

} // namespace testsupport
