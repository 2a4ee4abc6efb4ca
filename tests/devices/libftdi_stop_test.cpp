// The stop at the first failed call over our libftdi1 backend, on Debian's
// libftdi1 and libusb-1.0 with the adapter pulled out on the USB wire
// (talven-board run --pull-after N). The backend refuses an open while its
// last open was never closed, and a run that stopped after its open leaves
// the device so: the link must close it first, or every later open would
// fail, in this run's release and in every run after it, although the
// adapter is back. That close is of the device that was pulled out: libusb
// fails it, and the click that makes it fails with it; the one after it
// ends ok.
//
// The program is its own client: `talven_libftdi_stop_tests --click-again`,
// started under the runner, clicks the fuse button, has the runner plug the
// adapter in again (SIGUSR2 to its parent) and clicks again.
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/fuses.h"
#include "tests/support/board_run.h"
#include "tests/support/programming_seams.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <ftdi.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Boxes final : isp::FuseView {
    std::string edit4;
    void SetFuseResult(isp::FuseBox box, const std::string& text) override
    {
        if (box == isp::FuseBox::Edit4)
            edit4 = text;
    }
};

// One click of the "ProgramHex" preset: its result and each dialog, one
// line each, under `tag`. True when no dialog came.
bool ClickAndPrint(const char* tag)
{
    std::vector<std::string> dialogs;
    Boxes view;
    {
        const testsupport::WithSeams showing(
            [&](isp::Seams& s) { s.errorDialog = [&](const std::string& m) { dialogs.push_back(m); }; });
        isp::FuseButtonClick(isp::FuseButton::ProgramHex, view);
    }
    std::printf("%s result: %s\n", tag, view.edit4.c_str());
    for (const std::string& d : dialogs)
        std::printf("%s dialog: %s\n", tag, d.c_str());
    std::fflush(stdout);
    return dialogs.empty();
}

// Under the runner: a click; after a failed one the adapter is plugged in
// again and clicked for once more, and when that click fails too, once
// again.
int ClickAgainAfterPlugging()
{
    devices::LibFtdiAdapter adapter;
    const testsupport::ProgrammingSeams seams(isp::Seams{.adapter = &adapter});
    // A context of its own that learns of the devices as the adapter's does,
    // from the testbed's events.
    std::unique_ptr<ftdi_context, decltype(&ftdi_free)> probe(ftdi_new(), &ftdi_free);
    if (probe == nullptr)
        return 1;
    if (!ClickAndPrint("first")) {
        ::kill(::getppid(), SIGUSR2);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ftdi_device_list* list = nullptr;
            const int found = ftdi_usb_find_all(probe.get(), &list, 0x0403, 0x6001);
            ftdi_list_free(&list);
            if (found > 0 || std::chrono::steady_clock::now() > end)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ClickAndPrint("second"))
            ClickAndPrint("third");
    }
    return 0;
}


std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

class LibFtdiStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        ASSERT_EQ(testsupport::CreateBoardFile(dir / "board.bin"), 0);
    }
    // This program's --click-again under the runner, with `options`.
    std::string Run(const std::string& options)
    {
        const testsupport::BoardRun run = testsupport::RunBoard(
            dir, dir / "board.bin", "", "--pacing instant " + options,
            testsupport::ShellWord(fs::read_symlink("/proc/self/exe").string()) + " --click-again", "", 300);
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    testsupport::ScratchDir scratch{"talven-libftdi-stop"};
    const fs::path dir = scratch.Path();
};

TEST_F(LibFtdiStop, PulledOutDuringAFuseRunThenBackTheRunsEndOkAgain)
{
    std::string output = Run("");
    ASSERT_EQ(LinesStartingWith(output, "first result: "), std::vector<std::string>{isp::kFuseOk}) << output;

    // Pulled out after so many control and bulk transfers: from the first
    // on through the run, until one comes too late to matter.
    int pulledOut = 0;
    for (const int transfers : {0, 1, 3, 12, 30, 60, 90, 120, 150, 200, 300, 500}) {
        SCOPED_TRACE("pulled out after " + std::to_string(transfers) + " transfers");
        output = Run("--pull-after " + std::to_string(transfers));
        const auto dialogs = LinesStartingWith(output, "first dialog: ");
        if (dialogs.empty()) {
            EXPECT_EQ(LinesStartingWith(output, "first result: "), std::vector<std::string>{isp::kFuseOk}) << output;
            break;
        }
        ++pulledOut;
        EXPECT_EQ(LinesStartingWith(output, "first result: "), std::vector<std::string>{isp::kFuseFailed}) << output;
        EXPECT_LE(dialogs.size(), 2u) << output;
        for (const std::string& d : dialogs)
            EXPECT_NE(d, "FT_Open - Device not opened...") << "an open while the device was still open";

        // Plugged back, the next click ends ok, also when the pull-out came
        // in the release and left the old device open.
        EXPECT_TRUE(LinesStartingWith(output, "second dialog: ").empty()) << output;
        EXPECT_EQ(LinesStartingWith(output, "second result: "), std::vector<std::string>{isp::kFuseOk}) << output;
    }
    EXPECT_GE(pulledOut, 6);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--click-again")
        return ClickAgainAfterPlugging();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
