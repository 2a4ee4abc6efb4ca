// The stop at the first failed call over our libftdi1 backend, with the
// preload library in place of libftdi1 (ctest starts this program with
// LD_PRELOAD). The backend refuses an open while its last open was never
// closed, and a run that stopped after its open leaves the device so: the
// link must close it first, or every later open would fail, in this run's
// release and in every run after it, although the adapter is back.
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/fuses.h"
#include "isp/pacing.h"
#include "support/isp_reset.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename F>
F Sim(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

struct Boxes final : isp::FuseView {
    std::string edit4;
    void SetFuseResult(isp::FuseBox box, const std::string& text) override
    {
        if (box == isp::FuseBox::Edit4)
            edit4 = text;
    }
};

class LibFtdiStop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const auto path = std::filesystem::temp_directory_path() /
                          ("talven-libftdi-stop-board-" + std::to_string(::getpid()) + ".bin");
        ::setenv("TALVEN_SIM_BOARD", path.c_str(), 1);
        boardPath = path.string();
    }
    static void TearDownTestSuite() { std::filesystem::remove(boardPath); }

    void SetUp() override
    {
        if (Sim<void (*)(int)>("talven_sim_pull_out_after") == nullptr)
            GTEST_FAIL() << "libtalven-ftdisim.so is not preloaded";
        testsupport::ResetLinkState();
        devices::UsbSetAdapter(&adapter);
        devices::UsbSetErrorDialog([this](const std::string& m) { dialogs.push_back(m); });
        // The part needs its real write times: the device clock follows the
        // wall clock, and the waits sleep.
        Sim<void (*)(int)>("talven_sim_set_real_pacing")(1);
        isp::SetDelay([](double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); });
    }
    void TearDown() override
    {
        devices::UsbSetAdapter(nullptr);
        devices::UsbSetErrorDialog({});
        isp::SetDelay(nullptr);
    }

    std::string Click()
    {
        dialogs.clear();
        Boxes view;
        EXPECT_TRUE(isp::FuseButtonClick(isp::FuseButton::ProgramHex, view));
        return view.edit4;
    }

    static inline std::string boardPath;
    devices::LibFtdiAdapter adapter;
    std::vector<std::string> dialogs;
};

TEST_F(LibFtdiStop, PulledOutDuringAFuseRunThenBackTheNextRunEndsOk)
{
    const auto pullOutAfter = Sim<void (*)(int)>("talven_sim_pull_out_after");
    const auto setAbsent = Sim<void (*)(int)>("talven_sim_set_adapter_absent");
    const auto deviceOpen = Sim<int (*)()>("talven_sim_device_open");
    ASSERT_EQ(Click(), isp::kFuseOk);

    // Pulled out after so many library calls that reach the adapter: from
    // the first on through the run, until one comes too late to matter.
    int pulledOut = 0;
    for (const int calls : {0, 3, 12, 30, 60, 90, 120, 150, 200, 300, 500}) {
        SCOPED_TRACE("pulled out after " + std::to_string(calls) + " calls");
        pullOutAfter(calls);
        const std::string result = Click();
        if (dialogs.empty()) {
            EXPECT_EQ(result, isp::kFuseOk);
            pullOutAfter(-1);
            break;
        }
        ++pulledOut;
        EXPECT_EQ(result, isp::kFuseFailed);
        EXPECT_LE(dialogs.size(), 2u);
        for (const std::string& d : dialogs)
            EXPECT_NE(d, "FT_Open - Device not opened...") << "an open while the device was still open";

        setAbsent(0);
        EXPECT_EQ(Click(), isp::kFuseOk);
        EXPECT_TRUE(dialogs.empty()) << dialogs.front();
        EXPECT_EQ(deviceOpen(), 0);
    }
    EXPECT_GE(pulledOut, 6);
}

} // namespace
