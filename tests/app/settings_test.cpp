/*
 * Checks how a port number is read from and written to a small settings file, using real files,
 * links and devices in scratch folders. Reading takes the digit at the fourth character of the
 * first line and otherwise gives port 0; writing leaves "COM", the digit and \r\n, or on failure
 * the old content. The write result keeps created apart from ioError, so a refused file differs
 * from a write that broke off. Where the bare file name is used, a ScratchDir must be alive, since
 * it moves the working directory.
 */
#include "app/settings.h"

#include "tests/app/scratchdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>

#include <sys/stat.h>

namespace {

using testing_app::ScratchDir;

// One table row: the file's bytes and the port they must give.
struct ReadCase {
    // Becomes part of the test's name, so GoogleTest needs it unique and free of blanks and
    // punctuation.
    const char* name;
    // A std::string because some rows hold a NUL, which a C string would end at; the s suffix
    // keeps it.
    std::string content;  // written as Talven.ini unless `absent`
    bool absent;
    int port;
};

class SettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, FourthCharacterOfFirstLine)
{
    const ScratchDir dir;
    // Empty content still makes a file of 0 bytes, so the flag is what separates a missing file
    // from an empty one.
    if (!GetParam().absent)
        ScratchDir::Write("Talven.ini", GetParam().content);
    const app::SettingsRead read = app::ReadSettings("Talven.ini");
    EXPECT_EQ(read.port, GetParam().port);
    EXPECT_EQ(read.ioError, 0);
}

using namespace std::string_literals;

// Only the fourth character counts: "COM12" gives 1, "XYZ3" gives 3, and " COM7" gives 0 because
// its fourth character is M. Byte 0x1A ends the text, so a digit behind it is not seen, while
// "COM7" before it still gives 7. A NUL is an ordinary character, which puts the 7 of that row in
// fourth place. The literals are split because an escape would otherwise swallow the digit or
// letter that follows.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRead,
    ::testing::Values(
        ReadCase{"NoFile", "", true, 0},
        ReadCase{"EmptyFile", "", false, 0},
        ReadCase{"CrLf", "COM7\r\n", false, 7},
        ReadCase{"NoLineEnd", "COM7", false, 7},
        ReadCase{"LoneLf", "COM7\n", false, 7},
        ReadCase{"LoneLfInsideLine", "CO\nM7\r\n", false, 0},  // the LF is the third character
        ReadCase{"LfAsFourthCharacter", "COM\n7", false, 0},
        ReadCase{"TwoDigits", "COM12\r\n", false, 1},
        ReadCase{"LowerCase", "com5\r\n", false, 5},
        ReadCase{"PrefixNotCompared", "XYZ3", false, 3},
        ReadCase{"Zero", "COM0\r\n", false, 0},
        ReadCase{"Nine", "COM9\r\n", false, 9},
        ReadCase{"Letter", "COMX\r\n", false, 0},
        ReadCase{"OnlyCom", "COM\r\n", false, 0},
        ReadCase{"OnlyComNoEnd", "COM", false, 0},
        ReadCase{"LeadingBlank", " COM7\r\n", false, 0},
        ReadCase{"EmptyFirstLine", "\r\nCOM4\r\n", false, 0},
        ReadCase{"CtrlZBeforeDigit", "COM\x1a" "7\r\n"s, false, 0},
        ReadCase{"CtrlZAfterDigit", "COM7\x1a" "9"s, false, 7},
        ReadCase{"CtrlZFirst", "\x1a" "COM7"s, false, 0},
        ReadCase{"NulInLine", "CO\0" "7"s, false, 7},
        ReadCase{"HighByte", "COM\xb9\r\n", false, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Linux lets a folder be opened for reading and fails only the read, yet this must not be reported
// like the read error further down.
TEST(SettingsReadFailure, FolderGivesPortZeroWithoutError)
{
    const ScratchDir dir;
    std::filesystem::create_directory("Talven.ini");
    const app::SettingsRead read = app::ReadSettings("Talven.ini");
    EXPECT_EQ(read.port, 0);
    EXPECT_EQ(read.ioError, 0);
}

// /dev/zero has neither an end nor a line break, so a read that waits for one of them would not
// return.
TEST(SettingsReadFailure, EndlessDeviceGivesPortZeroWithoutHanging)
{
    const ScratchDir dir;
    std::filesystem::create_symlink("/dev/zero", "Talven.ini");
    const app::SettingsRead read = app::ReadSettings("Talven.ini");
    EXPECT_EQ(read.port, 0);
    EXPECT_EQ(read.ioError, 0);
}

TEST(SettingsReadFailure, ReadErrorAfterOpenIsReported)
{
    // /proc/self/mem opens, but reading its first page fails.
    const ScratchDir dir;
    std::filesystem::create_symlink("/proc/self/mem", "Talven.ini");
    const app::SettingsRead read = app::ReadSettings("Talven.ini");
    EXPECT_EQ(read.port, 0);
    EXPECT_NE(read.ioError, 0);
}

TEST(SettingsWrite, ExactBytes)
{
    const ScratchDir dir;
    // Port 0 is written as a digit like the other and reads back as 0. The second pass also
    // overwrites the file of the first.
    for (const int port : {0, 7}) {
        const app::SettingsWrite written = app::WriteSettings("Talven.ini", port);
        EXPECT_TRUE(written.created);
        EXPECT_EQ(written.ioError, 0);
        EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM" + std::to_string(port) + "\r\n");
    }
}

TEST(SettingsWrite, ReplacesLongerFile)
{
    const ScratchDir dir;
    ScratchDir::Write("Talven.ini", "COM5\r\nsomething else entirely\r\n");
    app::WriteSettings("Talven.ini", 3);
    EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM3\r\n");
}

TEST(SettingsWrite, WriteProtectedFileIsNotCreatedAndKeepsContent)
{
    const ScratchDir dir;
    ScratchDir::Write("Talven.ini", "COM4\r\n");
    std::filesystem::permissions("Talven.ini", std::filesystem::perms::owner_read);
    // Needed when the tests run as root, who could otherwise write the file despite its mode. The
    // folder still takes new files, so putting a new file in its place would work; the test
    // demands that the old file's own permission decides.
    const testing_app::PermissionsEnforced enforced;
    const app::SettingsWrite written = app::WriteSettings("Talven.ini", 8);
    EXPECT_FALSE(written.created);
    EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM4\r\n");
}

TEST(SettingsWrite, FolderIsNotCreated)
{
    const ScratchDir dir;
    std::filesystem::create_directory("Talven.ini");
    EXPECT_FALSE(app::WriteSettings("Talven.ini", 1).created);
}

TEST(SettingsWrite, FullDiskPartWayKeepsTheOldFileWhole)
{
    const ScratchDir dir;
    ScratchDir::Write("Talven.ini", "COM5\r\n");
    app::SettingsWrite written;
    {
        // The limit holds for the whole process, including test output sent to a file, so the
        // braces end it before the checks.
        const testing_app::FileSizeLimit full(3); // "COM" fits, the rest does not
        written = app::WriteSettings("Talven.ini", 2);
    }
    // Creating succeeded and only the write broke off, so the error shows in ioError alone.
    EXPECT_TRUE(written.created);
    EXPECT_EQ(written.ioError, 101);
    EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM5\r\n");
    // Nothing is left behind beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

TEST(SettingsWrite, LinkNamedLikeTheFileIsReplacedNotFollowed)
{
    const ScratchDir dir;
    ScratchDir::Write("notes.txt", "the user's own file\r\n");
    std::filesystem::create_symlink("notes.txt", "Talven.ini");
    const app::SettingsWrite written = app::WriteSettings("Talven.ini", 6);
    EXPECT_TRUE(written.created);
    EXPECT_EQ(written.ioError, 0);
    // Writing through the link would have changed notes.txt and left the link standing.
    EXPECT_FALSE(std::filesystem::is_symlink("Talven.ini"));
    EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM6\r\n");
    EXPECT_EQ(ScratchDir::Read("notes.txt"), "the user's own file\r\n");
}

TEST(SettingsWrite, DanglingLinkAndDeviceLinkAreReplaced)
{
    // Following either link would fail, the first for its missing folder and the second because
    // /dev/full refuses data. An ioError of 0 with the right content therefore shows that the link
    // itself was replaced.
    for (const char* target : {"missing/nowhere", "/dev/full"}) {
        const ScratchDir dir;
        std::filesystem::create_symlink(target, "Talven.ini");
        const app::SettingsWrite written = app::WriteSettings("Talven.ini", 1);
        EXPECT_EQ(written.ioError, 0) << target;
        EXPECT_EQ(ScratchDir::Read("Talven.ini"), "COM1\r\n") << target;
    }
}

TEST(SettingsWrite, NewFileGetsTheUsualMode)
{
    const ScratchDir dir;
    // The umask belongs to the process, so it is set to a known value and put back. 0666 without
    // 022 gives 0644; a temporary file made with 0600 and moved into place would fail here.
    const mode_t mask = ::umask(022);
    app::WriteSettings("Talven.ini", 1);
    ::umask(mask);
    const auto perms = std::filesystem::status("Talven.ini").permissions();
    EXPECT_EQ(perms, std::filesystem::perms(0644));
}

// A folder that takes no new file, as an unprivileged user meets it (a
// shared folder, a working directory owned by someone else): the settings
// file there, when it may be written, is written in place. Each case runs in
// a fresh folder whose write permission is taken away after it is filled.
void InPlaceCases()
{
    namespace fs = std::filesystem;
    // One state of the folder before port 3 is written, and what must be found afterwards.
    struct Case {
        const char* name;
        const char* content;      // Talven.ini before; nullptr: none
        bool fileWritable;
        bool link;                // Talven.ini a link to a writable file beside it
        rlim_t sizeLimit;         // 0: none
        bool created;
        int ioError;
        const char* after;        // Talven.ini afterwards; nullptr: none
    };
    // In the full-disk row the limit of 3 lets "COM" through and stops before the digit, so the
    // old 5 must still be there. Emptying the file first would leave just "COM", which reads as
    // port 0. The longer file must still end up cut to 6 bytes.
    const Case cases[] = {
        {"longer file, replaced", "COM5\r\nsomething else entirely\r\n", true, false, 0, true, 0, "COM3\r\n"},
        {"same length", "COM5\r\n", true, false, 0, true, 0, "COM3\r\n"},
        {"shorter file", "CO", true, false, 0, true, 0, "COM3\r\n"},
        {"full disk part-way: the old port still reads", "COM5\r\n", true, false, 3, true, 101, "COM5\r\n"},
        {"write-protected file: left as it is", "COM4\r\n", false, false, 0, false, 0, "COM4\r\n"},
        {"no file: nothing made", nullptr, true, false, 0, false, 0, nullptr},
        {"a link: neither replaced nor followed", nullptr, true, true, 0, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScratchDir scratch("talven-inplace");
        ASSERT_TRUE(scratch.Made());
        const fs::path dir = scratch.Path();
        const fs::path ini = dir / "Talven.ini";
        if (c.content != nullptr) {
            ScratchDir::Write(ini.string(), c.content);
            fs::permissions(ini, c.fileWritable ? fs::perms(0644) : fs::perms(0444));
        }
        if (c.link) {
            ScratchDir::Write((dir / "notes.txt").string(), "the user's own file\r\n");
            fs::create_symlink("notes.txt", ini);
        }
        // Comes after the filling, since mode 0555 lets this user add, rename or remove nothing in
        // the folder.
        fs::permissions(dir, fs::perms(0555));
        app::SettingsWrite written;
        {
            // Stays empty for rows without a limit, and ends with the block before the results are
            // checked.
            std::optional<testing_app::FileSizeLimit> full;
            if (c.sizeLimit != 0)
                full.emplace(c.sizeLimit);
            written = app::WriteSettings(ini.string(), 3);
        }
        // Given back so that the folder's content can be removed again.
        fs::permissions(dir, fs::perms(0755));
        EXPECT_EQ(written.created, c.created);
        EXPECT_EQ(written.ioError, c.ioError);
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(ini));
            EXPECT_EQ(ScratchDir::Read((dir / "notes.txt").string()), "the user's own file\r\n");
        } else if (c.after == nullptr) {
            EXPECT_FALSE(fs::exists(ini));
        } else {
            EXPECT_EQ(ScratchDir::Read(ini.string()), c.after);
        }
    }
}

// Root writes into any folder: as root the cases run in a copy of this
// program in /tmp, as the user nobody.
TEST(SettingsWrite, InAFolderThatTakesNoNewFileTheFileIsWrittenInPlace)
{
    // The copy started below comes through here as nobody, runs the cases and returns, so it does
    // not start another copy.
    if (::geteuid() != 0) {
        InPlaceCases();
        return;
    }
    namespace fs = std::filesystem;
    const testsupport::ScratchDir scratch("talven-nobody");
    ASSERT_TRUE(scratch.Made());
    const fs::path dir = scratch.Path();
    // The user nobody must be able to enter the folder to run the copy.
    fs::permissions(dir, fs::perms(0755));
    const fs::path copy = dir / "settings_test";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms(0755));
    const fs::path out = dir / "out.txt";
    // The shell opens out.txt as root before setpriv changes the user, so nobody needs no write
    // access to the folder. The filter repeats this test's name and must change with it.
    const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + copy.string()
                                + " --gtest_filter=SettingsWrite.InAFolderThatTakesNoNewFileTheFileIsWrittenInPlace >"
                                + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = ScratchDir::Read(out.string());
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough, as a filter that matches no test can also end with 0.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
