// A board file holding a program image the build made (a .bin), for the
// tests that put firmware on the board before `talven-board run`.
#pragma once

#include "sim/board/board_file.h"
#include "tests/support/read_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// Writes `board` in its factory state with `image` at the start of the
// flash and the given fuses; a missing or oversized image fails the test.
// Call it under ASSERT_NO_FATAL_FAILURE.
inline void SaveImageBoardFile(const std::filesystem::path& board, const std::filesystem::path& image,
                               std::uint8_t lowFuse, std::uint8_t highFuse)
{
    const std::string bytes = ReadText(image);
    ASSERT_FALSE(bytes.empty()) << image;
    sim::AvrMemories m = sim::AvrMemories::Factory();
    ASSERT_LE(bytes.size(), m.flash.size()) << image;
    std::copy(bytes.begin(), bytes.end(), m.flash.begin());
    m.lowFuse = lowFuse;
    m.highFuse = highFuse;
    std::string error;
    ASSERT_TRUE(sim::SaveBoardFile(board.string(), m, &error)) << error;
}

} // namespace testsupport
