#include "hex/flashimage.h"
#include "hex/hexconv.h"
#include "hex/hexload.h"

#include "common/linemodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// One Intel HEX record with a correct checksum (the loader ignores it).
std::string Record(unsigned address, const Bytes& data, unsigned type = 0)
{
    std::string line = ":" + hex::ByteToHex(static_cast<int>(data.size())) + hex::ByteToHex(address >> 8)
                       + hex::ByteToHex(address & 0xFF) + hex::ByteToHex(static_cast<int>(type));
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (const auto b : data) {
        line += hex::ByteToHex(b);
        sum += b;
    }
    return line + hex::ByteToHex(static_cast<int>((0x100 - (sum & 0xFF)) & 0xFF));
}

const std::string kEnd = ":00000001FF";

Bytes Counting(int n, int first = 0)
{
    Bytes data;
    for (int i = 0; i < n; ++i)
        data.push_back(static_cast<std::uint8_t>(first + i));
    return data;
}

// The listing columns, written out independently of the loader.
std::string ExpectedRecordLine(unsigned address, const Bytes& data)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X ", address);
    std::string line = buf;
    for (std::size_t k = 0; k < data.size() && k < 16; ++k) {
        std::snprintf(buf, sizeof buf, " %02X", data[k]);
        line += buf;
    }
    return line;
}

std::string ExpectedContinuation(const Bytes& data)
{
    std::string line = "     ";
    char buf[8];
    for (std::size_t k = 16; k < data.size(); ++k) {
        std::snprintf(buf, sizeof buf, " %02X", data[k]);
        line += buf;
    }
    return line;
}

// A listing that also counts how often it was emptied and how full it got.
class CountingLines final : public common::LineModel {
public:
    int LineCount() const override { return lines.LineCount(); }
    std::string Line(int index) const override { return lines.Line(index); }
    void ReplaceLine(int index, std::string_view text) override { lines.ReplaceLine(index, text); Track(); }
    void AppendLine(std::string_view text) override { lines.AppendLine(text); Track(); }
    void RemoveFirstLines(int count) override { lines.RemoveFirstLines(count); }
    void Clear() override { lines.Clear(); ++clears; }
    void Track() { most = std::max(most, lines.LineCount()); }

    common::VectorLineModel lines;
    int clears = 0;
    int most = 0;
};

class HexLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir())
               / ("talven_hex_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Leftovers that a load must replace.
        hex::FlashImage.fill(0x00);
        hex::FlashImageTop = 777;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string WriteFile(const std::vector<std::string>& lines, const std::string& eol = "\r\n",
                          const std::string& name = "t.hex")
    {
        const auto path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (const auto& l : lines)
            out << l << eol;
        return path.string();
    }

    hex::LoadResult Load(const std::vector<std::string>& lines)
    {
        return hex::LoadHexFile(WriteFile(lines), listing_);
    }

    const std::vector<std::string>& Listing() const { return listing_.lines.lines(); }

    static bool ImageIs(std::uint8_t value, std::size_t from = 0, std::size_t to = hex::kFlashImageSize)
    {
        return std::all_of(hex::FlashImage.begin() + static_cast<long>(from),
                           hex::FlashImage.begin() + static_cast<long>(to),
                           [value](std::uint8_t b) { return b == value; });
    }

    fs::path dir_;
    CountingLines listing_;
};

TEST_F(HexLoad, OnlyAnEndRecordListsItsAddressAndLeavesAnErasedImage)
{
    const auto result = Load({kEnd});
    EXPECT_EQ(result.outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing(), std::vector<std::string>{"0000 "});
    EXPECT_EQ(hex::FlashImageTop, 0);
    EXPECT_TRUE(ImageIs(0xFF));
}

TEST_F(HexLoad, SixteenBytesAt0100GiveOne53CharacterLine)
{
    const Bytes data = Counting(16, 0xE0);
    ASSERT_EQ(Load({Record(0x0100, data), kEnd}).outcome, hex::LoadOutcome::Loaded);
    ASSERT_EQ(Listing().size(), 2u);
    EXPECT_EQ(Listing()[0].size(), 53u);
    EXPECT_EQ(Listing()[0].substr(0, 6), "0100  ");
    EXPECT_EQ(Listing()[0], ExpectedRecordLine(0x0100, data));
    EXPECT_EQ(Listing()[1], "0000 ");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), hex::FlashImage.begin() + 0x100));
    EXPECT_TRUE(ImageIs(0xFF, 0, 0x100));
    EXPECT_TRUE(ImageIs(0xFF, 0x110));
    EXPECT_EQ(hex::FlashImageTop, 0x110);
}

TEST_F(HexLoad, LongRecordsPutBytesFrom17OnOneContinuationLineInTheSameColumns)
{
    for (const int n : {17, 32, 40, 255}) {
        SCOPED_TRACE(n);
        const Bytes data = Counting(n, 1);
        ASSERT_EQ(Load({Record(0x0200, data), kEnd}).outcome, hex::LoadOutcome::Loaded);
        ASSERT_EQ(Listing().size(), 3u);
        EXPECT_EQ(Listing()[0], ExpectedRecordLine(0x0200, data));
        EXPECT_EQ(Listing()[1], ExpectedContinuation(data));
        // Byte 17 stands under byte 1, byte 18 under byte 2.
        EXPECT_EQ(Listing()[1].substr(6, 2), "11");
        EXPECT_EQ(Listing()[0].substr(6, 2), "01");
        if (n >= 18) {
            EXPECT_EQ(Listing()[1].substr(9, 2), "12");
        }
        EXPECT_EQ(hex::FlashImageTop, 0x200 + n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), hex::FlashImage.begin() + 0x200));
    }
}

TEST_F(HexLoad, LinesAfterTheEndRecordAreNeitherReadNorListed)
{
    // The end is any record of count 0, whatever its type; a count above 0 is
    // data whatever its type.
    const auto result = Load({Record(0x0000, {0x11, 0x22}, 0x01), Record(0x0010, {}, 0x00),
                              Record(0x0020, {0x33}), "", ":zz"});
    EXPECT_EQ(result.outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"0000  11 22", "0010 "}));
    EXPECT_EQ(hex::FlashImage[0], 0x11);
    EXPECT_EQ(hex::FlashImage[1], 0x22);
    EXPECT_EQ(hex::FlashImage[0x20], 0xFF);
    EXPECT_EQ(hex::FlashImageTop, 2);
}

TEST_F(HexLoad, FallingAddressesAndRewritesKeepTheHighestTopAndTheLaterValue)
{
    const auto result = Load({Record(0x0300, Counting(16)), Record(0x0100, Counting(16)),
                              Record(0x0104, {0xAA, 0xBB}), Record(0x0000, {0x01}), kEnd});
    EXPECT_EQ(result.outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(hex::FlashImageTop, 0x310);
    EXPECT_EQ(hex::FlashImage[0x103], 3);
    EXPECT_EQ(hex::FlashImage[0x104], 0xAA);
    EXPECT_EQ(hex::FlashImage[0x105], 0xBB);
    EXPECT_EQ(hex::FlashImage[0x106], 6);
}

TEST_F(HexLoad, TheListingIsEmptiedWhenItHoldsMoreThan260LinesAsARecordBegins)
{
    struct Case {
        int bytesPerRecord;
        int clears;        // with the load's own at its start
        int most;          // the largest the listing got
        int firstShown;    // the record the final listing starts with
    };
    // 16-byte records: one line each, emptied once, as record 261 (from 0)
    // begins. 32-byte records: two lines each, so it reaches 262 lines
    // before it is emptied, at records 131 and 262.
    for (const Case c : {Case{16, 2, 261, 261}, Case{32, 3, 262, 262}}) {
        SCOPED_TRACE(c.bytesPerRecord);
        listing_ = CountingLines{};
        std::vector<std::string> lines;
        for (int r = 0; r < 300; ++r)
            lines.push_back(Record(static_cast<unsigned>(r * c.bytesPerRecord), Counting(c.bytesPerRecord, r)));
        lines.push_back(kEnd);
        ASSERT_EQ(Load(lines).outcome, hex::LoadOutcome::Loaded);
        EXPECT_EQ(listing_.clears, c.clears);
        EXPECT_EQ(listing_.most, c.most);
        EXPECT_EQ(Listing().front(), ExpectedRecordLine(static_cast<unsigned>(c.firstShown * c.bytesPerRecord),
                                                        Counting(c.bytesPerRecord, c.firstShown)));
        EXPECT_EQ(Listing().back(), "0000 ");
        EXPECT_EQ(hex::FlashImageTop, 300 * c.bytesPerRecord);
    }
}

TEST_F(HexLoad, CancelEmptyNameOrUnopenableFileKeepsTheEarlierLoad)
{
    ASSERT_EQ(Load({Record(0x0040, {0x5A, 0xA5}), kEnd}).outcome, hex::LoadOutcome::Loaded);
    const auto listing = Listing();
    const auto image = hex::FlashImage;
    for (const std::string& path : {std::string{}, (dir_ / "missing.hex").string()}) {
        EXPECT_EQ(hex::LoadHexFile(path, listing_).outcome, hex::LoadOutcome::NothingLoaded) << path;
        EXPECT_EQ(Listing(), listing);
        EXPECT_EQ(hex::FlashImage, image);
        EXPECT_EQ(hex::FlashImageTop, 0x42);
    }
}

TEST_F(HexLoad, TheEndOfTheFileEndsTheLoadLikeAnEndRecord)
{
    // Without an end record; also a Ctrl-Z in the middle ends the file there.
    EXPECT_EQ(Load({Record(0x0010, {1, 2, 3})}).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing(), std::vector<std::string>{"0010  01 02 03"});
    EXPECT_EQ(hex::FlashImageTop, 0x13);

    const auto path = WriteFile({Record(0x0000, {9}), "\x1A" + Record(0x0001, {8}), kEnd});
    EXPECT_EQ(hex::LoadHexFile(path, listing_).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(hex::FlashImageTop, 1);
    EXPECT_EQ(hex::FlashImage[1], 0xFF);
}

TEST_F(HexLoad, LowerCaseDigitsAndChecksumsGoThroughTheArithmeticUnchecked)
{
    // "ab" is worth 0xCB, "ff" 0x1F; the checksum "00" is wrong and ignored.
    ASSERT_EQ(Load({":02001000abff00", kEnd}).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing()[0], "0010  CB 1F");
    EXPECT_EQ(hex::FlashImage[0x10], 0xCB);
    EXPECT_EQ(hex::FlashImage[0x11], 0x1F);
}

TEST_F(HexLoad, ABytePastTheImageIsNeverStoredAndEndsTheLoadWithItsAddress)
{
    struct Case {
        unsigned address;
        Bytes data;
        const char* named;
        int top;      // FlashImageTop afterwards
        Lines listed; // the record's lines as far as it got
        int last;     // the image's last byte
    };
    const Case cases[] = {
        {0x7D00, {0x12, 0x34}, "7D01", 32001, {"7D00  12"}, 0x12},
        {0x7CF0, Counting(20), "7D01", 32001,
         {"7CF0  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "      10"}, 0x10},
        {0xFFF0, {0x01}, "FFF0", 0x11, {"FFF0 "}, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        listing_ = CountingLines{};
        const auto result = Load({Record(0x0000, Counting(17)), Record(c.address, c.data), kEnd});
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        EXPECT_NE(result.errorText.find(std::string("Adresse ") + c.named), std::string::npos) << result.errorText;
        EXPECT_NE(result.errorText.find("Zeile 2"), std::string::npos) << result.errorText;
        EXPECT_EQ(result.errorText.back(), '.');
        EXPECT_EQ(hex::FlashImageTop, c.top);
        // The first record's two lines, then this one's; the end record was
        // not reached.
        EXPECT_EQ(Lines(Listing().begin() + 2, Listing().end()), c.listed);
        EXPECT_EQ(hex::FlashImage[32000], c.last);
    }
}

TEST_F(HexLoad, ALineTooShortForItsFieldsEndsTheLoadNamingTheLine)
{
    const char* shortLines[] = {
        "",              // blank
        ":10",           // no address
        ":02000",        // address cut off
        ":020000",       // no type, no data
        ":0200000012",   // one data byte of two
        ":02000000123",  // the last digit of the second byte missing
        "\n:00000001FF", // a lone LF stays in the line: count ":0" is 48 bytes
    };
    for (const std::string bad : shortLines) {
        SCOPED_TRACE(bad);
        listing_ = CountingLines{};
        const auto result = Load({Record(0x0000, {0x42}), bad, Record(0x0004, {0x43}), kEnd});
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        EXPECT_NE(result.errorText.find("Zeile 2 "), std::string::npos) << result.errorText;
        EXPECT_EQ(result.errorText.back(), '.');
        EXPECT_EQ(Listing(), std::vector<std::string>{"0000  42"});
        EXPECT_EQ(hex::FlashImage[0], 0x42);
        EXPECT_EQ(hex::FlashImage[4], 0xFF);
        EXPECT_EQ(hex::FlashImageTop, 1);
    }
}

TEST_F(HexLoad, AFileWithLfOnlyLineEndsIsRefusedRatherThanCutAfterItsFirstRecord)
{
    const auto path = WriteFile({Record(0x0000, Counting(16)), Record(0x0010, Counting(16, 16)), kEnd}, "\n");
    const auto result = hex::LoadHexFile(path, listing_);
    ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
    EXPECT_NE(result.errorText.find("Zeile 1 "), std::string::npos) << result.errorText;
    EXPECT_NE(result.errorText.find("CR LF"), std::string::npos) << result.errorText;
    EXPECT_EQ(hex::FlashImageTop, 0);
    EXPECT_TRUE(Listing().empty());

    // A lone LF trailing the end record hides no record: the load stands.
    const auto trailing = WriteFile({Record(0x0000, {0x42}), kEnd + "\n"});
    EXPECT_EQ(hex::LoadHexFile(trailing, listing_).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(hex::FlashImageTop, 1);
}

TEST_F(HexLoad, AnEndRecordNeedsOnlyItsCountAndAddress)
{
    EXPECT_EQ(Load({Record(0x0000, {0x42}), ":000020"}).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"0000  42", "0020 "}));
}

TEST_F(HexLoad, AReadErrorEndsTheLoadWithTheInputOutputText)
{
    // A folder opens for reading but fails on the first read.
    const auto result = hex::LoadHexFile(dir_.string(), listing_);
    ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
    EXPECT_EQ(result.errorText, "Ungültiger Dateiname.");
    EXPECT_EQ(hex::FlashImageTop, 0);
}

} // namespace
