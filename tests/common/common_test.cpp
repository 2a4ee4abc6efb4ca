/*
 * Exercises text reading and writing through real files, and the texts for I/O errors. ReadAll
 * puts the input bytes into a temporary file and collects lines until the reader has no more, so
 * the line-end rules become tables of bytes and expected lines. The writer's output is read back
 * as raw bytes. The error tests follow the path from errno to code, from code to German text, and
 * on to the text of the error box.
 */
#include "common/ioerror.h"
#include "common/textfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TempFile {
    // The process id keeps test processes running side by side apart. Within one process the name
    // is always the same, so two of these alive at once would share one file.
    fs::path path = fs::temp_directory_path() / ("talven_common_" + std::to_string(::getpid()) + ".txt");
    explicit TempFile(const std::string& bytes)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { fs::remove(path); }
};

std::vector<std::string> ReadAll(const std::string& bytes, common::LoneLf loneLf = common::LoneLf::StaysInLine)
{
    // Declared before the reader, so it is destroyed after it and the file is removed last.
    TempFile file(bytes);
    common::TextReader reader(loneLf);
    EXPECT_EQ(reader.Open(file.path.string()), 0);
    std::vector<std::string> lines;
    std::string line;
    while (reader.ReadLine(line))
        lines.push_back(line);
    // ReadLine also returns false on a reader whose Open failed, so the loop's end alone does not
    // prove a clean read.
    EXPECT_EQ(reader.Error(), 0);
    return lines;
}

TEST(TextReader, LineEndsFollowTheTextFileRules)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // In "A\r\rB" the first CR ends "A", the second ends an empty line, and "B" counts although
    // nothing ends it. The literals are split after \x1A because a hex escape would swallow a
    // following C or A as another digit. The explicit length 5 carries the zero byte into the
    // string.
    const std::vector<Case> cases = {
        {"", {}},
        {"COM7\r\n", {"COM7"}},
        {"COM7", {"COM7"}},
        {"COM7\nX\r\n", {"COM7\nX"}},     // a lone LF stays in the line
        {"A\r\rB", {"A", "", "B"}},       // CR alone ends a line too
        {"A\r\n\r\nB\r\n", {"A", "", "B"}},
        {"A\r\nB\x1A" "C\r\n", {"A", "B"}},  // Ctrl-Z ends the file
        {"\x1A" "A", {}},
        {std::string("A\0B\r\n", 5), {std::string("A\0B", 3)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAll(c.bytes), c.lines) << "input: " << c.bytes;
}

TEST(TextReader, AReaderForLoneLfLineEndsEndsALineAtCrLfCrAndLf)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"A\r\nB\r\n", {"A", "B"}},
        {"A\rB\r", {"A", "B"}},
        {"A\nB\n", {"A", "B"}},
        {"A\nB", {"A", "B"}},
        {"A\r\nB\nC\rD", {"A", "B", "C", "D"}}, // mixed in one file
        {"A\n\nB", {"A", "", "B"}},
        {"A\n\rB", {"A", "", "B"}},               // LF then CR: two line ends
        {"A\nB\x1A" "C\n", {"A", "B"}},          // Ctrl-Z still ends the file
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAll(c.bytes, common::LoneLf::EndsLine), c.lines) << "input: " << c.bytes;
}

TEST(TextReader, AnOverlongLineIsCutAndTheNextLineStillReads)
{
    const std::string longLine(common::TextReader::kMaxLineLength + 1000, 'x');
    const auto lines = ReadAll(longLine + "\r\nB\r\n");
    // Two lines, not three: the 1000 surplus characters are dropped instead of forming a line of
    // their own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], longLine.substr(0, common::TextReader::kMaxLineLength));
    EXPECT_EQ(lines[1], "B");
}

TEST(TextReader, MissingFileGivesFileNotFound)
{
    common::TextReader reader;
    EXPECT_EQ(reader.Open("/nonexistent-talven-dir/x.ini"), 2);
    std::string line;
    EXPECT_FALSE(reader.ReadLine(line));
}

TEST(TextWriter, WritesCrLfAndReportsAFullDisk)
{
    const fs::path path = fs::temp_directory_path() / "talven_common_writer.txt";
    {
        common::TextWriter writer;
        ASSERT_EQ(writer.Create(path.string()), 0);
        EXPECT_EQ(writer.WriteLine("COM3"), 0);
        EXPECT_EQ(writer.Close(), 0);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "COM3\r\n");
    fs::remove(path);

    // This Linux device can be opened but refuses each write for lack of space. WriteLine's result
    // is left unchecked, since buffering can delay the failure; Close must report it as 101.
    if (fs::exists("/dev/full")) {
        common::TextWriter writer;
        ASSERT_EQ(writer.Create("/dev/full"), 0);
        writer.WriteLine("COM3");
        EXPECT_EQ(writer.Close(), 101);
    }
}

TEST(IoError, CodesAndTexts)
{
    struct Case {
        int err;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, 2, "Datei nicht gefunden"},
        {EACCES, 5, "Dateizugriff verweigert"},
        {EMFILE, 4, "Zu viele geöffnete Dateien"},
        {ENOSPC, 101, "Zu wenig Speicherplatz"},
        {EIO, 29, "E/A-Fehler 29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::IoCodeFromErrno(c.err), c.code) << c.err;
        EXPECT_EQ(common::IoErrorText(c.code), c.text);
    }
    // Unlisted errors never land on a code that has a text of its own.
    for (int err = 1; err < 134; ++err) {
        const int code = common::IoCodeFromErrno(err);
        // 0 is what Open and Close return on success, so an errno mapped to it would hide a
        // failure.
        EXPECT_NE(code, 0) << err;
        if (code == 100 || code == 106)
            ADD_FAILURE() << "errno " << err << " shown as code " << code;
    }
    EXPECT_EQ(common::IoErrorText(100), "Versuch hinter dem Dateiende zu lesen");
    EXPECT_EQ(common::IoErrorText(106), "Ungültige numerische Eingabe");
    EXPECT_EQ(common::IoErrorText(3), "Ungültiger Dateiname");
}

// A closing digit gets the period too. Text ending in '.' or '-' and empty text come back
// unchanged.
TEST(IoError, ErrorBoxAppendsAPeriodAfterLettersOnly)
{
    EXPECT_EQ(common::ErrorBoxText("Zu wenig Speicherplatz"), "Zu wenig Speicherplatz.");
    EXPECT_EQ(common::ErrorBoxText("E/A-Fehler 29"), "E/A-Fehler 29.");
    EXPECT_EQ(common::ErrorBoxText("Ende."), "Ende.");
    EXPECT_EQ(common::ErrorBoxText("Ende-"), "Ende-");  // '-' sorts before '.'
    EXPECT_EQ(common::ErrorBoxText(""), "");
}

} // namespace
