// A board memory as Intel HEX of its used bytes: which records come out
// (exact text for the shapes that matter), and that the tool's own HEX
// loader reads every dump back as the memory it came from.
#include "sim/runner/intel_hex_dump.h"

#include "common/linemodel.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Memory = std::vector<std::uint8_t>;

Memory Erased(std::size_t size) { return Memory(size, 0xFF); }

TEST(IntelHexDump, OnlyRowsThatHoldUsedBytesBecomeRecords)
{
    const struct {
        const char* name;
        std::size_t size;
        std::function<void(Memory&)> fill;
        std::string hex;
    } rows[] = {
        {"erased: the end record only", 32768, [](Memory&) {}, ":00000001FF\r\n"},
        {"erased bytes at both ends of a row left out", 32768,
         [](Memory& m) { std::copy_n("\xAA\xBB\xCC", 3, m.begin() + 3); }, ":03000300AABBCCC9\r\n:00000001FF\r\n"},
        {"erased bytes between used ones in a row kept", 32768,
         [](Memory& m) {
             m[0x10] = 0x12;
             m[0x13] = 0x34;
         },
         ":0400100012FFFF34A8\r\n:00000001FF\r\n"},
        {"neighbours in two rows: two records", 32768,
         [](Memory& m) {
             m[0x1F] = 0x56;
             m[0x20] = 0x78;
         },
         ":01001F00568A\r\n:010020007867\r\n:00000001FF\r\n"},
        {"the first and the last row of the flash, nothing between", 32768,
         [](Memory& m) {
             for (int i = 0; i < 16; ++i) {
                 m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
                 m[0x7FF0 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
             }
         },
         ":10000000000102030405060708090A0B0C0D0E0F78\r\n:107FF000000102030405060708090A0B0C0D0E0F09\r\n"
         ":00000001FF\r\n"},
        {"the EEPROM's last row", 1024, [](Memory& m) { std::fill(m.begin() + 0x3F0, m.end(), 0x01); },
         ":1003F00001010101010101010101010101010101ED\r\n:00000001FF\r\n"},
        {"beyond 64 KB an extended linear address first", 0x10010, [](Memory& m) { m[0x10005] = 0x9A; },
         ":020000040001F9\r\n:010005009A60\r\n:00000001FF\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Memory m = Erased(row.size);
        row.fill(m);
        EXPECT_EQ(sim::UsedBytesAsIntelHex(m), row.hex);
    }
}

// Images with used bytes scattered (xorshift32), runs of erased bytes of
// every length between them, and a full one: written out, loaded by the
// tool's loader, the same image.
TEST(IntelHexDump, TheToolsLoaderReadsEveryDumpBackAsTheImage)
{
    testsupport::ScratchDir scratch{"talven-hex-dump"};
    ASSERT_TRUE(scratch.Made());
    const auto file = scratch.Path() / "dump.hex";
    std::uint32_t x = 2463534242u;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (const unsigned usedPer256 : {0u, 1u, 16u, 128u, 250u, 256u}) {
        SCOPED_TRACE(usedPer256);
        Memory m = Erased(hex::kFlashImageSize);
        for (auto& b : m)
            if (next() % 256 < usedPer256)
                b = static_cast<std::uint8_t>(next() % 255); // anything but 0xFF
        std::ofstream(file, std::ios::binary | std::ios::trunc) << sim::UsedBytesAsIntelHex(m);
        common::VectorLineModel listing;
        const hex::LoadResult loaded = hex::LoadHexFile(file.string(), listing);
        ASSERT_EQ(loaded.outcome, hex::LoadOutcome::Loaded) << loaded.errorText;
        EXPECT_TRUE(std::equal(m.begin(), m.end(), hex::FlashImage.begin()));
    }
}

} // namespace
