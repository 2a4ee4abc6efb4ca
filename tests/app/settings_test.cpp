#include "app/settings.h"

#include "tests/app/file_limits.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace {

using testsupport::ScratchDir;
namespace fs = std::filesystem;

// A fresh working directory for one case: the settings file is addressed by
// its bare name.
ScratchDir WorkingDir() { return ScratchDir("talven-app", {.workingDir = true}); }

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
    const ScratchDir dir = WorkingDir();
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

// Talven.ini is no file that can be read: port 0, and an error only for a
// read that failed after the open.
struct ReadFailureCase {
    const char* name;
    std::function<void()> make; // puts it in place of Talven.ini
    bool readError;
};

class SettingsReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(SettingsReadFailure, GivesPortZero)
{
    const ScratchDir dir = WorkingDir();
    GetParam().make();
    const app::SettingsRead read = app::ReadSettings("Talven.ini");
    EXPECT_EQ(read.port, 0);
    if (GetParam().readError) {
        EXPECT_NE(read.ioError, 0);
    } else {
        EXPECT_EQ(read.ioError, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReadFailure,
    ::testing::Values(
        ReadFailureCase{"FolderWithoutError", [] { fs::create_directory("Talven.ini"); }, false},
        ReadFailureCase{"EndlessDeviceWithoutHanging", [] { fs::create_symlink("/dev/zero", "Talven.ini"); }, false},
        // /proc/self/mem opens, but reading its first page fails.
        ReadFailureCase{"ReadErrorAfterOpenIsReported", [] { fs::create_symlink("/proc/self/mem", "Talven.ini"); },
                        true}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.name); });

// What is at Talven.ini before a write in a folder that takes new files, and
// what the write leaves: a regular file with exactly the port's line, made
// beside it and renamed over it (a link replaced, not followed), so that
// nothing else is ever left beside it; or nothing changed where no file can
// be made.
struct WriteCase {
    const char* name;
    std::function<void()> before;
    bool permissionsEnforced; // file permissions count during the write, as for a user
    rlim_t sizeLimit;         // 0: none
    int port;
    bool created;
    int ioError;
    const char* after;        // Talven.ini afterwards; nullptr: the folder still
    bool notesBeside;         // notes.txt, the user's own file, is there and unchanged
};

class SettingsWrite : public ::testing::TestWithParam<WriteCase> {};

void Notes() { ScratchDir::Write("notes.txt", "the user's own file\r\n"); }

TEST_P(SettingsWrite, LeavesTheFileOrNothingChanged)
{
    const WriteCase& c = GetParam();
    const ScratchDir dir = WorkingDir();
    c.before();
    app::SettingsWrite written;
    {
        std::optional<testing_app::PermissionsEnforced> enforced;
        if (c.permissionsEnforced)
            enforced.emplace();
        std::optional<testing_app::FileSizeLimit> full;
        if (c.sizeLimit != 0)
            full.emplace(c.sizeLimit);
        written = app::WriteSettings("Talven.ini", c.port);
    }
    EXPECT_EQ(written.created, c.created);
    EXPECT_EQ(written.ioError, c.ioError);
    EXPECT_FALSE(fs::is_symlink("Talven.ini"));
    if (c.after == nullptr) {
        EXPECT_TRUE(fs::is_directory("Talven.ini"));
    } else {
        EXPECT_EQ(ScratchDir::Read("Talven.ini"), c.after);
    }
    if (c.notesBeside) {
        EXPECT_EQ(ScratchDir::Read("notes.txt"), "the user's own file\r\n");
    }
    // Nothing is left behind beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), c.notesBeside ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsWrite,
    ::testing::Values(
        WriteCase{"NewFileExactBytes", [] {}, false, 0, 0, true, 0, "COM0\r\n", false},
        WriteCase{"SameLengthFileExactBytes", [] { ScratchDir::Write("Talven.ini", "COM0\r\n"); }, false, 0, 7, true,
                  0, "COM7\r\n", false},
        WriteCase{"ReplacesLongerFile",
                  [] { ScratchDir::Write("Talven.ini", "COM5\r\nsomething else entirely\r\n"); }, false, 0, 3, true,
                  0, "COM3\r\n", false},
        WriteCase{"WriteProtectedFileIsNotCreatedAndKeepsContent",
                  [] {
                      ScratchDir::Write("Talven.ini", "COM4\r\n");
                      fs::permissions("Talven.ini", fs::perms::owner_read);
                  },
                  true, 0, 8, false, 0, "COM4\r\n", false},
        WriteCase{"FolderIsNotCreated", [] { fs::create_directory("Talven.ini"); }, false, 0, 1, false, 0, nullptr,
                  false},
        // "COM" fits, the rest does not.
        WriteCase{"FullDiskPartWayKeepsTheOldFileWhole", [] { ScratchDir::Write("Talven.ini", "COM5\r\n"); }, false,
                  3, 2, true, 101, "COM5\r\n", false},
        WriteCase{"LinkNamedLikeTheFileIsReplacedNotFollowed",
                  [] {
                      Notes();
                      fs::create_symlink("notes.txt", "Talven.ini");
                  },
                  false, 0, 6, true, 0, "COM6\r\n", true},
        WriteCase{"DanglingLinkIsReplaced", [] { fs::create_symlink("missing/nowhere", "Talven.ini"); }, false, 0, 1,
                  true, 0, "COM1\r\n", false},
        WriteCase{"DeviceLinkIsReplaced", [] { fs::create_symlink("/dev/full", "Talven.ini"); }, false, 0, 1, true, 0,
                  "COM1\r\n", false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(SettingsWrite, NewFileGetsTheUsualMode)
{
    const ScratchDir dir = WorkingDir();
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
        const ScratchDir scratch("talven-inplace");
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
        fs::permissions(dir, fs::perms(0555));
        app::SettingsWrite written;
        {
            std::optional<testing_app::FileSizeLimit> full;
            if (c.sizeLimit != 0)
                full.emplace(c.sizeLimit);
            written = app::WriteSettings(ini.string(), 3);
        }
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
    if (::geteuid() != 0) {
        InPlaceCases();
        return;
    }
    const ScratchDir scratch("talven-nobody", {.openToOthers = true});
    ASSERT_TRUE(scratch.Made());
    const fs::path dir = scratch.Path();
    const fs::path copy = dir / "settings_test";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms(0755));
    const fs::path out = dir / "out.txt";
    const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + copy.string()
                                + " --gtest_filter=SettingsWrite.InAFolderThatTakesNoNewFileTheFileIsWrittenInPlace >"
                                + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = ScratchDir::Read(out.string());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
