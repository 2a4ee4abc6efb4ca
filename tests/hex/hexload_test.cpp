/*
 * Checks the HEX loader from outside: records are built as text, written to a file in a scratch
 * folder, loaded, and the results compared with values worked out here independently. A load has
 * two kinds of output, the global flash image with its top and loaded flag, and the listing handed
 * in, so the fixture puts the globals into a known dirty state before a test and holds a listing
 * that counts its own use. Refusal tests mostly load a good file first, take a snapshot with Now,
 * load the bad file and compare again, which shows that a load is all or nothing. The helpers for
 * the expected listing repeat the column layout on purpose instead of calling the loader.
 */
#include "hex/flashimage.h"
#include "hex/hexconv.h"
#include "hex/hexload.h"

#include "common/linemodel.h"

#include "tests/hex/fifo_rescue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// One Intel HEX record with a correct checksum.
std::string Record(unsigned address, const Bytes& data, unsigned type = 0)
{
    // The fields go out in the order count, address high byte, address low byte, type. The address
    // must fit 16 bits, as a record has room for four digits; higher addresses need a base record
    // (type 02 or 04) before it.
    std::string line = ":" + hex::ByteToHex(static_cast<int>(data.size())) + hex::ByteToHex(address >> 8)
                       + hex::ByteToHex(address & 0xFF) + hex::ByteToHex(static_cast<int>(type));
    // The checksum covers the count, both address halves, the type and the data. Record(0x0010,
    // {1, 2, 3}) sums to 03 + 10 + 01 + 02 + 03 = 19 hex, and 100 - 19 gives E7, so the line is
    // ":03001000010203E7".
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (const auto b : data) {
        line += hex::ByteToHex(b);
        sum += b;
    }
    // The inner mask keeps the low byte of the sum. The outer one matters when that byte is 0:
    // 0x100 - 0 would be 0x100, which does not fit two digits, and becomes 00.
    return line + hex::ByteToHex(static_cast<int>((0x100 - (sum & 0xFF)) & 0xFF));
}

// The same text as Record(0, {}, 1): the sum is 1, so the checksum is FF.
const std::string kEnd = ":00000001FF";

// Gives n bytes that count up from first and wrap after FF, since the cast keeps the low eight
// bits: Counting(3, 0xFF) is FF 00 01. Callers may therefore pass a first above 255, as the
// 300-record test does.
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
    // Four digits and a blank take five characters and the closing zero, which fits the buffer of
    // 8; the byte columns below need four.
    std::snprintf(buf, sizeof buf, "%04X ", address);
    std::string line = buf;
    // Each byte brings its own leading blank, so two blanks part the address from the first byte,
    // and a record without data leaves just "0000 " with one blank at its end. Bytes from the 17th
    // on belong to ExpectedContinuation.
    for (std::size_t k = 0; k < data.size() && k < 16; ++k) {
        std::snprintf(buf, sizeof buf, " %02X", data[k]);
        line += buf;
    }
    return line;
}

std::string ExpectedContinuation(const Bytes& data)
{
    // Five blanks, as wide as the address and its blank in ExpectedRecordLine, so that the byte
    // columns of both lines agree.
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
    // Calls that write text are followed by Track, so a peak is noted even if a later Clear
    // removes the lines again.
    void ReplaceLine(int index, std::string_view text) override { lines.ReplaceLine(index, text); Track(); }
    void AppendLine(std::string_view text) override { lines.AppendLine(text); Track(); }
    // Needs no Track, as removing lines cannot raise the peak.
    void RemoveFirstLines(int count) override { lines.RemoveFirstLines(count); }
    void Clear() override { lines.Clear(); ++clears; }
    // Keeps the highest line count seen. Clear does not reset it, nor the count of clears; a test
    // that wants fresh figures assigns a new CountingLines.
    void Track() { most = std::max(most, lines.LineCount()); }

    common::VectorLineModel lines;
    int clears = 0;
    int most = 0;
};

// The image, its top and the loaded flag are globals that outlive a test, so SetUp resets them.
// The folder and the listing belong to the single test.
class HexLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name is part of the folder, so that tests running at the same time in
        // separate processes do not overwrite each other's files.
        dir_ = fs::path(::testing::TempDir())
               / ("talven_hex_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what a run that broke off before TearDown may have left; create_directories alone
        // would keep the old files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Leftovers that a load must replace (and a refused one keep).
        hex::FlashImage.fill(0x00);
        // A top that no file in these tests produces, and above it an image of 00 instead of the
        // erased FF: a load that forgets to set either one is noticed, and so is a refused load
        // that touches them.
        hex::FlashImageTop = 777;
        hex::FlashImageLoaded = false;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Puts the line end after each line, the last one included. Tests that need a file without a
    // final line end, or with mixed ones, use WriteBytes.
    std::string WriteFile(const std::vector<std::string>& lines, const std::string& eol = "\r\n",
                          const std::string& name = "t.hex")
    {
        std::string bytes;
        for (const auto& l : lines)
            bytes += l + eol;
        return WriteBytes(bytes, name);
    }
    std::string WriteBytes(const std::string& bytes, const std::string& name = "t.hex")
    {
        const auto path = dir_ / name;
        // Binary mode keeps CR, LF and Ctrl-Z as given. The stream is a temporary, so the file is
        // flushed and closed at the end of this statement, before a loader opens it. An existing
        // file of that name is replaced.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    hex::LoadResult Load(const std::vector<std::string>& lines)
    {
        return hex::LoadHexFile(WriteFile(lines), listing_);
    }

    const std::vector<std::string>& Listing() const { return listing_.lines.lines(); }

    // Looks at the half-open range from `from` up to but not including `to`; without them, at the
    // whole image.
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
    // SetUp filled the image with 00 and set the top to 777, so FF throughout and a top of 0 show
    // that even a file without data replaces the earlier state.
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
    // 5 characters for the address and its blank, plus 16 bytes of 3 characters, make 53.
    EXPECT_EQ(Listing()[0].size(), 53u);
    EXPECT_EQ(Listing()[0].substr(0, 6), "0100  ");
    EXPECT_EQ(Listing()[0], ExpectedRecordLine(0x0100, data));
    EXPECT_EQ(Listing()[1], "0000 ");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), hex::FlashImage.begin() + 0x100));
    // The bytes on both sides of the record must be erased ones. The top is the address after the
    // last byte stored: 0x100 + 16 = 0x110.
    EXPECT_TRUE(ImageIs(0xFF, 0, 0x100));
    EXPECT_TRUE(ImageIs(0xFF, 0x110));
    EXPECT_EQ(hex::FlashImageTop, 0x110);
}

TEST_F(HexLoad, LongRecordsPutBytesFrom17OnOneContinuationLineInTheSameColumns)
{
    // 17 puts one byte on the second line and 32 fills it; 40 and 255, the most a two-digit count
    // can state, show that a longer rest stays on that one line. The listing is not renewed
    // between rounds, so the size of 3 also shows that a load empties it first.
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
        // With 17 bytes the second line is 5 + 3 = 8 characters long, and substr from 9 would
        // throw.
        if (n >= 18) {
            EXPECT_EQ(Listing()[1].substr(9, 2), "12");
        }
        EXPECT_EQ(hex::FlashImageTop, 0x200 + n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), hex::FlashImage.begin() + 0x200));
    }
}

TEST_F(HexLoad, FallingAddressesAndRewritesKeepTheHighestTopAndTheLaterValue)
{
    // The first record reaches highest, to 0x30F, so the top must stay 0x310 although later
    // records end lower. The third overwrites two bytes inside the second: 0x104 and 0x105 change,
    // while their neighbours 0x103 and 0x106 keep 3 and 6.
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
        int lines;      // what the listing holds at the end
        int firstShown; // the record the final listing starts with
    };
    // 16-byte records: one line each, emptied once, as record 261 (from 0)
    // begins; records 261 to 299 and the end record remain. 32-byte records:
    // two lines each, so it reaches 262 lines before it is emptied, at
    // records 131 and 262; records 262 to 299 and the end record remain.
    for (const Case c : {Case{16, 39 + 1, 261}, Case{32, 2 * 38 + 1, 262}}) {
        SCOPED_TRACE(c.bytesPerRecord);
        // The counts of clears and the peak add up over loads, so each round needs a new listing.
        listing_ = CountingLines{};
        std::vector<std::string> lines;
        // The record number is also the first data byte, wrapped at 256, so that neighbouring
        // records differ in address and data. The last record of the 32-byte round ends at 300 x
        // 32 = 9600, well inside the flash.
        for (int r = 0; r < 300; ++r)
            lines.push_back(Record(static_cast<unsigned>(r * c.bytesPerRecord), Counting(c.bytesPerRecord, r)));
        lines.push_back(kEnd);
        ASSERT_EQ(Load(lines).outcome, hex::LoadOutcome::Loaded);
        // The window's listing is emptied once and then gets the final
        // lines: it never holds more.
        EXPECT_EQ(listing_.clears, 1);
        // The peak equals the final length, so the stages in between, with more than 260 lines,
        // were not shown to this listing.
        EXPECT_EQ(listing_.most, c.lines);
        ASSERT_EQ(Listing().size(), static_cast<std::size_t>(c.lines));
        EXPECT_EQ(Listing().front(), ExpectedRecordLine(static_cast<unsigned>(c.firstShown * c.bytesPerRecord),
                                                        Counting(c.bytesPerRecord, c.firstShown)));
        EXPECT_EQ(Listing().back(), "0000 ");
        // The top counts all 300 records, those no longer listed included.
        EXPECT_EQ(hex::FlashImageTop, 300 * c.bytesPerRecord);
    }
}

// Everything a load can change, to show that a refused load changed none of it.
struct Loaded {
    // Copies, not references: a later load changes the globals and the listing but not a snapshot
    // already taken. The defaulted comparison covers all four members, so a member added here is
    // compared too.
    std::array<std::uint8_t, hex::kFlashImageSize> image;
    std::uint16_t top;
    bool loaded;
    Lines listing;
    bool operator==(const Loaded&) const = default;
};

Loaded Now(const CountingLines& listing)
{
    // Filled by position, so the order must follow the members of Loaded.
    return {hex::FlashImage, hex::FlashImageTop, hex::FlashImageLoaded, listing.lines.lines()};
}

// Files the loader takes: each line-end style, lower case, each record type.
TEST_F(HexLoad, SoundFilesAreLoadedWithEveryRecordListedLikeADataRecord)
{
    struct Stored {
        // The address in the image, with any base already added, unlike the address in the
        // listing, which is the record's own.
        unsigned address;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::string file;
        std::vector<Stored> stored; // 0xFF everywhere else
        int top;
        Lines listing;
    };
    const std::string data = Record(0x0010, {1, 2, 3});
    const Lines dataListed = {"0010  01 02 03", "0000 "};
    const Bytes sixteen = Counting(16, 0xA0);
    // For the bases: type 02 with 0x0700 gives 0x7000, and 0x7000 + 0x0FF0 = 0x7FF0, so sixteen
    // bytes just fill the flash and the top is 0x8000, while the listing still says 0FF0. A later
    // base replaces the earlier one instead of adding to it: the second record at 0100 lands at
    // 0x100, and the top stays 0x7101 from the first. The end record with a data byte is listed,
    // but its 22 is not stored.
    const Case cases[] = {
        {"CR LF", data + "\r\n" + kEnd + "\r\n", {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"CR", data + "\r" + kEnd + "\r", {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"LF", data + "\n" + kEnd + "\n", {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"LF, no line end at the end", data + "\n" + kEnd, {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"CR LF, LF and CR in one file",
         Record(0, {9}) + "\r\n" + Record(1, {8}) + "\n" + Record(2, {7}) + "\r" + kEnd + "\r\n",
         {{0, {9, 8, 7}}}, 3, {"0000  09", "0001  08", "0002  07", "0000 "}},
        {"lower case", ":03001000abcdef86\n:00000001ff\n", {{0x10, {0xAB, 0xCD, 0xEF}}}, 0x13,
         {"0010  AB CD EF", "0000 "}},
        {"blanks and a tab after the checksum", data + "  \t\r\n" + kEnd + " \r\n", {{0x10, {1, 2, 3}}}, 0x13,
         dataListed},
        {"00 with no bytes does not end the load",
         Record(0x0020, {}) + "\n" + Record(0x0030, {7}) + "\n" + kEnd + "\n", {{0x30, {7}}}, 0x31,
         {"0020 ", "0030  07", "0000 "}},
        {"01 ends the load; what follows is not read",
         Record(0, {0x11}) + "\n" + Record(0x0040, {0x22}, 1) + "\nno record\n" + Record(0x50, {1}) + "\n",
         {{0, {0x11}}}, 1, {"0000  11", "0040  22"}},
        {"02 sets the base to value x 16",
         Record(0, {0x07, 0x00}, 2) + "\n" + Record(0x0FF0, sixteen) + "\n" + kEnd + "\n",
         {{0x7FF0, sixteen}}, 0x8000,
         {"0000  07 00", ExpectedRecordLine(0x0FF0, sixteen), "0000 "}},
        {"03 is skipped: nothing stored at 0",
         Record(0x7800, {0x0C, 0x94}) + "\n" + Record(0, {0x00, 0x00, 0x78, 0x00}, 3) + "\n" + kEnd + "\n",
         {{0x7800, {0x0C, 0x94}}}, 0x7802, {"7800  0C 94", "0000  00 00 78 00", "0000 "}},
        {"04 sets the base to value x 65,536; 0x7FFF is stored",
         Record(0, {0x00, 0x00}, 4) + "\n" + Record(0x7FF0, sixteen) + "\n" + kEnd + "\n",
         {{0x7FF0, sixteen}}, 0x8000,
         {"0000  00 00", ExpectedRecordLine(0x7FF0, sixteen), "0000 "}},
        {"05 is skipped",
         Record(0x0004, {0x5A}) + "\n" + Record(0, {0x00, 0x00, 0x12, 0x34}, 5) + "\n" + kEnd + "\n",
         {{4, {0x5A}}}, 5, {"0004  5A", "0000  00 00 12 34", "0000 "}},
        {"a base holds for the records after it, until the next",
         Record(0, {0x07, 0x00}, 2) + "\n" + Record(0x0100, {1}) + "\n" + Record(0, {0, 0}, 4) + "\n"
             + Record(0x0100, {2}) + "\n" + kEnd + "\n",
         {{0x100, {2}}, {0x7100, {1}}}, 0x7101, {"0000  07 00", "0100  01", "0000  00 00", "0100  02", "0000 "}},
        // Lines of blanks and tabs only, empty ones included, are skipped
        // wherever they stand.
        {"blanks-only line between records", data + "\r\n   \r\n" + kEnd + "\r\n", {{0x10, {1, 2, 3}}}, 0x13,
         dataListed},
        {"tabs-only line between records", data + "\n\t\t\n" + kEnd + "\n", {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"mixed blanks and tabs", data + "\r \t \t\r" + kEnd + "\r", {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"empty lines (CR LF CR LF) between records", data + "\r\n\r\n\r\n" + kEnd + "\r\n",
         {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"empty lines (LF LF) between records", data + "\n\n\n" + kEnd + "\n", {{0x10, {1, 2, 3}}}, 0x13,
         dataListed},
        {"blank lines before the first record", "\r\n \t\r\n\r\n" + data + "\r\n" + kEnd + "\r\n",
         {{0x10, {1, 2, 3}}}, 0x13, dataListed},
        {"blank lines after the end record", data + "\n" + kEnd + "\n\n  \n\t\n", {{0x10, {1, 2, 3}}}, 0x13,
         dataListed},
        {"a Ctrl-Z right after the end record", data + "\r\n" + kEnd + "\x1A", {{0x10, {1, 2, 3}}}, 0x13,
         dataListed},
        {"a Ctrl-Z on the line after the end record", data + "\r\n" + kEnd + "\r\n\x1A" + data + "\r\n",
         {{0x10, {1, 2, 3}}}, 0x13, dataListed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listing_ = CountingLines{};
        // This line must be gone after the load, and the 00 bytes below must have turned to FF
        // wherever the file stores nothing.
        listing_.AppendLine("from an earlier load");
        hex::FlashImage.fill(0x00);
        const auto result = hex::LoadHexFile(WriteBytes(c.file), listing_);
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Loaded) << result.errorText;
        EXPECT_TRUE(result.errorText.empty());
        std::array<std::uint8_t, hex::kFlashImageSize> expected;
        expected.fill(0xFF);
        // Later entries would overwrite earlier ones, as records do; bytes not named here stay FF.
        for (const auto& s : c.stored)
            std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + s.address);
        EXPECT_TRUE(hex::FlashImage == expected);
        EXPECT_EQ(hex::FlashImageTop, c.top);
        EXPECT_TRUE(hex::FlashImageLoaded);
        EXPECT_EQ(Listing(), c.listing);
    }
}

// Files the loader refuses, each after a good load: one message naming the
// line and the fault, and the good load's image, top and listing stay.
TEST_F(HexLoad, ARefusedFileNamesLineAndFaultAndKeepsTheLastGoodLoad)
{
    struct Case {
        // Passed to WriteFile as a whole line, so it gets its line end there.
        std::string line; // the refused file's second line (its first is sound)
        // What follows "Zeile 2 der HEX-Datei" directly, hence the leading colon or blank. It may
        // stop early, as the test compares just the beginning.
        const char* fault;
    };
    // Characters are counted from 1 with the colon as the first, so in ":03001000010G03E7" the G
    // is number 13. Printable characters are quoted, blanks and control characters given as a
    // code. In the second case 03 + 10 + 01 + 04 + 03 = 1B, so E5 would be right. Nine bytes from
    // 7FF8 end at 8000, and the message names that first address outside, not the record's own. A
    // blank before the colon is a fault, although a line of nothing but blanks is skipped.
    const Case cases[] = {
        {":0300100001020301", ": falsche Prüfsumme 01, richtig wäre E7"},
        {":03001000010403E7", ": falsche Prüfsumme E7, richtig wäre E5"}, // a data byte damaged
        {":03001000010G03E7", ": Zeichen 13 (\"G\") ist keine Hexadezimalziffer"},
        {":0x00000001FF", ": Zeichen 3 (\"x\") ist keine Hexadezimalziffer"},
        {":00000001F\x01", ": Zeichen 11 (Code 01) ist keine Hexadezimalziffer"},
        {":00 000001FF", ": Zeichen 4 (Code 20) ist keine Hexadezimalziffer"},
        {"00000001FF", " beginnt nicht mit einem Doppelpunkt, sondern mit \"0\""},
        {" :00000001FF", " beginnt nicht mit einem Doppelpunkt, sondern mit Code 20"},
        {":", " ist zu kurz für ihre Felder"},
        {":1", " ist zu kurz für ihre Felder"},
        {":000020", " ist zu kurz für ihre Felder"},
        {":00000001", " ist zu kurz für ihre Felder"},
        {":0200000012", " ist zu kurz für ihre 2 Datenbytes"},
        {":02000000123", " ist zu kurz für ihre 2 Datenbytes"},
        {Record(0, {}, 0x06), ": unbekannter Datensatztyp 06"},
        {Record(0, {1, 2}, 0xFF), ": unbekannter Datensatztyp FF"},
        {Record(0, {1}, 0x04), ": ein Datensatz vom Typ 04 muss 2 Datenbytes haben, nicht 1"},
        {Record(0, {1, 2, 3}, 0x02), ": ein Datensatz vom Typ 02 muss 2 Datenbytes haben, nicht 3"},
        {Record(0x0010, {1}) + "x", ": hinter der Prüfsumme stehen weitere Zeichen"},
        {Record(0x0010, {1}) + Record(0x0011, {2}), ": hinter der Prüfsumme stehen weitere Zeichen"},
        {Record(0x8000, {1}), ": Adresse 8000 liegt außerhalb des Flash-Speichers (0000 bis 7FFF)"},
        {Record(0x7FF8, Counting(9)), ": Adresse 8000 liegt außerhalb"},
        {Record(0xFFF0, {1}), ": Adresse FFF0 liegt außerhalb"},
    };
    // Twenty bytes give the listing a continuation line, and the byte at 7FFF, the last in the
    // flash, puts the top at its highest value, 0x8000.
    const Lines goodFile = {Record(0x0100, Counting(20, 0x30)), Record(0x7FFF, {0x77}), kEnd};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        listing_ = CountingLines{};
        ASSERT_EQ(Load(goodFile).outcome, hex::LoadOutcome::Loaded);
        const Loaded good = Now(listing_);
        ASSERT_EQ(good.top, 0x8000);

        // The first record is sound and would store at 0, where the good file left FF. A loader
        // that wrote to the image while still reading would be caught by the comparison below.
        const auto result = Load({Record(0x0000, Counting(16)), c.line, kEnd});
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        // rfind with position 0 finds the text just at the very start, so this tests the beginning
        // of the message. The ending is looked for separately, because some faults in the table
        // are cut short.
        EXPECT_EQ(result.errorText.rfind("Zeile 2 der HEX-Datei" + std::string(c.fault), 0), 0u) << result.errorText;
        EXPECT_NE(result.errorText.find(". Die Datei wurde nicht geladen, es wurde nichts gelöscht oder programmiert."),
                  std::string::npos)
            << result.errorText;
        EXPECT_TRUE(Now(listing_) == good);
    }
}

// 0x8000 and above, reached through a base: refused on the record's line,
// after the base's own line was taken.
TEST_F(HexLoad, AnAddressPastTheFlashIsRefusedAlsoThroughABase)
{
    struct Case {
        Lines file;
        const char* fault;
    };
    // Type 04 multiplies by 0x10000, so 0001 gives 10000 and FFFF with offset FFFF gives FFFFFFFF.
    // Type 02 multiplies by 16: 07FF gives 7FF0, plus 000F is 7FFF, so the first byte still fits
    // and the second is refused at 8000. None of these files has an end record, and the address
    // fault is still the one reported.
    const Case cases[] = {
        {{Record(0, {0x00, 0x01}, 4), Record(0x0000, {1})}, "Zeile 2 der HEX-Datei: Adresse 10000 liegt"},
        {{Record(0, {0x00, 0x00}, 4), Record(0x8000, {1})}, "Zeile 2 der HEX-Datei: Adresse 8000 liegt"},
        {{Record(0, {0x80, 0x00}, 4), Record(0x0000, {1})}, "Zeile 2 der HEX-Datei: Adresse 80000000 liegt"},
        {{Record(0, {0x08, 0x00}, 2), Record(0x0000, {1})}, "Zeile 2 der HEX-Datei: Adresse 8000 liegt"},
        {{Record(0, {0x07, 0xFF}, 2), Record(0x000F, {1, 2})}, "Zeile 2 der HEX-Datei: Adresse 8000 liegt"},
        {{Record(0, {0xFF, 0xFF}, 4), Record(0xFFFF, {1})}, "Zeile 2 der HEX-Datei: Adresse FFFFFFFF liegt"},
        {{Record(0x7FFF, {1}), Record(0, {0x00, 0x01}, 4), Record(0x0000, {1})},
         "Zeile 3 der HEX-Datei: Adresse 10000 liegt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // No good load comes first here, so the state to be kept is the one from SetUp. It needs
        // no renewal between rounds, because a refused load leaves it alone.
        const auto result = Load(c.file);
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        EXPECT_EQ(result.errorText.rfind(c.fault, 0), 0u) << result.errorText;
        // Nothing of the refused file was taken over: the leftovers stand.
        EXPECT_EQ(hex::FlashImageTop, 777);
        EXPECT_FALSE(hex::FlashImageLoaded);
        EXPECT_TRUE(ImageIs(0x00));
    }
}

TEST_F(HexLoad, CancelOrEmptyNameLoadsNothingAndKeepsTheEarlierLoad)
{
    ASSERT_EQ(Load({Record(0x0040, {0x5A, 0xA5}), kEnd}).outcome, hex::LoadOutcome::Loaded);
    const Loaded good = Now(listing_);
    const auto result = hex::LoadHexFile("", listing_);
    // An outcome of its own, neither Loaded nor Error, and without a text to show.
    EXPECT_EQ(result.outcome, hex::LoadOutcome::NothingLoaded);
    EXPECT_TRUE(result.errorText.empty());
    EXPECT_TRUE(Now(listing_) == good);
}

// A file that cannot be opened or read: an error box (naming the file when
// it cannot be opened), and the last good load stays.
TEST_F(HexLoad, AnUnopenableOrUnreadableFileKeepsTheLastGoodLoad)
{
    ASSERT_EQ(Load({Record(0x0040, {0x5A, 0xA5}), kEnd}).outcome, hex::LoadOutcome::Loaded);
    const Loaded good = Now(listing_);

    // SetUp made the folder afresh and nothing writes this name, so the file cannot exist.
    const std::string missing = (dir_ / "missing.hex").string();
    const auto unopenable = hex::LoadHexFile(missing, listing_);
    ASSERT_EQ(unopenable.outcome, hex::LoadOutcome::Error);
    EXPECT_EQ(unopenable.errorText, "Die Datei \"" + missing
                                        + "\" lässt sich nicht öffnen (Datei nicht gefunden). "
                                          "Es wurde nichts gelöscht oder programmiert.");
    EXPECT_TRUE(Now(listing_) == good);

    // A regular file whose first read fails: this process's memory, read
    // at address 0, which is never mapped.
    const auto unreadable = hex::LoadHexFile("/proc/self/mem", listing_);
    ASSERT_EQ(unreadable.outcome, hex::LoadOutcome::Error);
    // The whole text is compared: unlike the message for a file that cannot be opened, it does not
    // name the file.
    EXPECT_EQ(unreadable.errorText, "E/A-Fehler 29.");
    EXPECT_TRUE(Now(listing_) == good);
}

// A FIFO, a socket, a device or a folder: refused with a box naming it and
// what it is, without opening it (a FIFO would wait for a writer), and the
// last good load stays. A symbolic link counts as what it points to.
TEST_F(HexLoad, APathThatIsNoRegularFileIsRefusedWithoutOpeningIt)
{
    const std::string good = WriteFile({Record(0x0040, {0x5A, 0xA5}), kEnd});
    const std::string fifo = (dir_ / "pipe.hex").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = (dir_ / "socket.hex").string();
    // The socket serves to make a socket file: bind creates it at the given path, and nobody
    // listens or connects. It goes with the folder in TearDown.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The path must be smaller than it, so that one of the zeros
    // from the initialisation remains behind the copied text to end it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string linkToFifo = (dir_ / "link-to-pipe.hex").string();
    fs::create_symlink(fifo, linkToFifo);
    const std::string linkToGood = (dir_ / "link.hex").string();
    fs::create_symlink(good, linkToGood);

    struct Case {
        std::string path;
        const char* kind;
    };
    // The link appears under its own path in the message but with the kind of its target.
    const Case cases[] = {
        {fifo, "eine benannte Pipe (FIFO)"},
        {linkToFifo, "eine benannte Pipe (FIFO)"},
        {socketPath, "ein Socket"},
        {"/dev/null", "ein Gerät"},
        {dir_.string(), "ein Ordner"},
    };
    ASSERT_EQ(hex::LoadHexFile(good, listing_).outcome, hex::LoadOutcome::Loaded);
    const Loaded loaded = Now(listing_);
    // The watch starts with this line and runs for 30 seconds by default, so the FIFO is made
    // before it and the good load is already done. Should an ASSERT leave the loop early, the
    // destructor ends the watch and joins its thread.
    testsupport::FifoRescue rescue(fifo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = hex::LoadHexFile(c.path, listing_);
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        EXPECT_EQ(result.errorText, "Die Datei \"" + c.path + "\" ist keine gewöhnliche Datei, sondern "
                                        + c.kind + ". Es wurde nichts gelöscht oder programmiert.");
        EXPECT_TRUE(Now(listing_) == loaded);
    }
    // True would mean that the 30 seconds ran out before this call, as happens when a load hangs
    // in opening the FIFO.
    EXPECT_FALSE(rescue.Finish()) << "the FIFO was opened";
    ::close(sock);

    // The other half of the link rule: a link to a regular file loads like the file itself. The
    // new listing makes sure that the lines below come from this load.
    listing_ = CountingLines{};
    EXPECT_EQ(hex::LoadHexFile(linkToGood, listing_).outcome, hex::LoadOutcome::Loaded);
    EXPECT_EQ(Listing(), (Lines{"0040  5A A5", "0000 "}));
}

// A file that ends, or reaches a Ctrl-Z, before its end record (type 01):
// empty, or cut short as a broken download leaves it. Refused with one
// message saying so, after a good load whose image, top and listing stay.
TEST_F(HexLoad, AFileThatEndsBeforeItsEndRecordIsRefused)
{
    // The messages are put together from these pieces and compared as a whole. The line number
    // goes between cutAfter and either cut or ctrlZ.
    const std::string notLoaded = ". Die Datei wurde nicht geladen, es wurde nichts gelöscht oder programmiert.";
    const std::string cutAfter = "Die HEX-Datei endet nach Zeile ";
    const std::string cut = " ohne Endedatensatz (Typ 01): sie ist unvollständig";
    const std::string ctrlZ = " mit einem Strg-Z-Zeichen (Code 1A), vor dem Endedatensatz (Typ 01)";
    struct Case {
        std::string name;
        std::string file;
        std::string text; // the message before `notLoaded`
    };
    const std::string a = Record(0x0000, Counting(16));
    const std::string b = Record(0x0010, Counting(16, 16));
    // The number is that of the last line before the end, blank ones counted: one record and two
    // blank lines give 3. A Ctrl-Z right after a whole record leaves that record valid, but inside
    // one it cuts the line, which is then refused as too short. b.substr(0, 20) keeps the colon, 8
    // digits of fields and 11 digits of data, five and a half of its 16 bytes. The literal after
    // \x1A is split because a hex escape would swallow the digits that follow.
    std::vector<Case> cases = {
        {"empty", "", "Die HEX-Datei ist leer"},
        {"only a Ctrl-Z", "\x1A" + kEnd + "\r\n",
         "Die HEX-Datei ist leer: sie beginnt mit einem Strg-Z-Zeichen (Code 1A), das sie beendet"},
        {"only blank lines", "\r\n  \r\n\t \r\n", "Die HEX-Datei enthält keinen Datensatz, nur Leerzeilen"},
        {"only a line end", "\n", "Die HEX-Datei enthält keinen Datensatz, nur Leerzeilen"},
        {"blank lines, then a Ctrl-Z", "\r\n \r\n\x1A" + kEnd + "\r\n", cutAfter + "2" + ctrlZ},
        {"a Ctrl-Z on the line of the end record", a + "\r\n" + b + "\r\n\x1A" + kEnd + "\r\n", cutAfter + "2" + ctrlZ},
        {"a Ctrl-Z right after a record", a + "\x1A\r\n" + kEnd + "\r\n", cutAfter + "1" + ctrlZ},
        {"a Ctrl-Z inside the end record", a + "\r\n:0000\x1A" "0001FF\r\n",
         "Zeile 2 der HEX-Datei ist zu kurz für ihre Felder"},
        {"cut inside the end record", a + "\r\n:000000", "Zeile 2 der HEX-Datei ist zu kurz für ihre Felder"},
        {"cut inside a data record", a + "\r\n" + b.substr(0, 20), "Zeile 2 der HEX-Datei ist zu kurz für ihre 16 Datenbytes"},
        {"cut, then blank lines", a + "\r\n\r\n \r\n", cutAfter + "3" + cut},
    };
    // A file as a toolchain writes it, cut after each of its lines but the
    // last (the end record), with either line end.
    const Lines whole = {Record(0, {0x00, 0x00}, 4), a, b, Record(0x0020, Counting(7)), Record(0, {0x07, 0x00}, 2),
                         Record(0x0FF0, Counting(16)), Record(0, {0, 0, 0, 0}, 5), kEnd};
    // Keeps 1 to 7 of the 8 lines with both line ends, 14 cases in all. Each cut falls between
    // records, so every line kept is sound and the missing end record is the sole ground for
    // refusal.
    for (const std::string eol : {"\r\n", "\n"})
        for (std::size_t keep = 1; keep < whole.size(); ++keep) {
            std::string file;
            for (std::size_t i = 0; i < keep; ++i)
                file += whole[i] + eol;
            cases.push_back({"cut after line " + std::to_string(keep) + (eol == "\n" ? ", LF" : ", CR LF"), file,
                             cutAfter + std::to_string(keep) + cut});
        }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listing_ = CountingLines{};
        // Stores from 0x100 to 0x113, apart from the records at 0 in the cut files, so that
        // anything taken over from those would show in the image.
        ASSERT_EQ(Load({Record(0x0100, Counting(20, 0x30)), kEnd}).outcome, hex::LoadOutcome::Loaded);
        const Loaded good = Now(listing_);

        // Replaces the file Load has just written; the good state lives on in the globals, the
        // listing and the snapshot.
        const auto result = hex::LoadHexFile(WriteBytes(c.file), listing_);
        ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
        EXPECT_EQ(result.errorText, c.text + notLoaded);
        EXPECT_TRUE(Now(listing_) == good);
    }
}

// Blank lines are skipped but counted: a fault names the line as an editor
// numbers it.
TEST_F(HexLoad, BlankLinesCountInTheLineNumberOfAFault)
{
    const auto result = Load({"", " \t", Record(0, {1}), "\t", ":0100010002FF", kEnd});
    ASSERT_EQ(result.outcome, hex::LoadOutcome::Error);
    EXPECT_EQ(result.errorText.rfind("Zeile 5 der HEX-Datei: falsche Prüfsumme FF, richtig wäre FC", 0), 0u)
        << result.errorText;
}

} // namespace
