// Our libftdi1 backend drives the simulated board through the preload
// library (ctest starts this program with LD_PRELOAD=libtalven-ftdisim.so).
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/isplink.h"
#include "support/isp_reset.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace devices;

// The preload library's inspection and control calls, found at run time so
// that the program also links without it.
template <typename F>
F Sim(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

class LibFtdiOnSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each test program gets a board file of its own; the library reads
        // the variable at its first call.
        const auto path = std::filesystem::temp_directory_path() /
                          ("talven-backend-board-" + std::to_string(::getpid()) + ".bin");
        ::setenv("TALVEN_SIM_BOARD", path.c_str(), 1);
        boardPath = path.string();
    }
    static void TearDownTestSuite() { std::filesystem::remove(boardPath); }

    void SetUp() override
    {
        if (Sim<void (*)(int)>("talven_sim_set_adapter_absent") == nullptr)
            GTEST_FAIL() << "libtalven-ftdisim.so is not preloaded";
        testsupport::ResetLinkState();
        UsbSetAdapter(&adapter);
        UsbSetErrorDialog([this](const std::string& m) { dialogs.push_back(m); });
    }
    void TearDown() override
    {
        UsbSetAdapter(nullptr);
        UsbSetErrorDialog({});
    }

    static inline std::string boardPath;
    LibFtdiAdapter adapter;
    std::vector<std::string> dialogs;
};

TEST_F(LibFtdiOnSim, ProgrammingEnableAnswers0x53AndTheDeviceIsClosedAfterEveryTransfer)
{
    const auto isOpen = Sim<int (*)()>("talven_sim_device_open");
    const auto opens = Sim<unsigned long (*)()>("talven_sim_open_count");
    const unsigned long before = opens();
    isp::IspDriveSck(false);
    EXPECT_EQ(isOpen(), 0);
    isp::IspDriveReset(false);
    isp::IspDriveReset(true);
    isp::IspDriveReset(false);
    EXPECT_EQ(isOpen(), 0);
    for (std::uint8_t b : {0xAC, 0x53, 0x00}) {
        isp::IspExchangeByte(b);
        EXPECT_EQ(isOpen(), 0);
    }
    EXPECT_EQ(isp::IspReadByte, 0x53);
    EXPECT_EQ(opens() - before, 7u);
    EXPECT_TRUE(dialogs.empty()) << dialogs.front();
}

TEST_F(LibFtdiOnSim, ProgramsTheVendorsDividerInBitBangMode)
{
    const auto dividerBaud = Sim<double (*)()>("talven_sim_divider_baud");
    const auto divisor = Sim<unsigned (*)()>("talven_sim_divisor");
    const struct {
        std::uint32_t rate;
        unsigned divisor;
    } rows[] = {{9600, 0x4138}, {38400, 0xC04E}};
    for (const auto& row : rows) {
        ASSERT_EQ(UsbOpen(), FT_OK);
        ASSERT_EQ(UsbSetBitMode(0xC8, 1), FT_OK);
        UsbBaudRate = row.rate;
        ASSERT_EQ(UsbSetBaudRate(), FT_OK);
        EXPECT_DOUBLE_EQ(dividerBaud(), row.rate) << "the rate the vendor library would give";
        EXPECT_EQ(divisor(), row.divisor);
        UsbClose();
    }
}

TEST_F(LibFtdiOnSim, AbsentAndPulledOutAdapterStatuses)
{
    const auto absent = Sim<void (*)(int)>("talven_sim_set_adapter_absent");
    const auto pullOut = Sim<void (*)(int)>("talven_sim_pull_out_after");
    absent(1);
    EXPECT_EQ(UsbOpen(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(UsbSetBitMode(0xC8, 4), FT_INVALID_HANDLE);
    absent(0);

    ASSERT_EQ(UsbOpen(), FT_OK);
    pullOut(1); // the bit mode still goes through, the write does not
    EXPECT_EQ(UsbSetBitMode(0xC8, 4), FT_OK);
    UsbWrite(25);
    EXPECT_EQ(UsbStatus, FT_IO_ERROR);
    UsbRead(25);
    EXPECT_EQ(UsbStatus, FT_IO_ERROR);
    EXPECT_EQ(UsbClose(), FT_IO_ERROR);
    EXPECT_EQ(UsbOpen(), FT_DEVICE_NOT_FOUND);
    absent(0); // plugged in again
    EXPECT_EQ(UsbOpen(), FT_OK);
    EXPECT_EQ(UsbClose(), FT_OK);
}

TEST_F(LibFtdiOnSim, BoardAbsentGivesNoEcho)
{
    Sim<void (*)(int)>("talven_sim_set_board_absent")(1);
    isp::IspDriveReset(false);
    isp::IspExchangeByte(0xAC);
    isp::IspExchangeByte(0x53);
    isp::IspExchangeByte(0x00);
    EXPECT_EQ(isp::IspReadByte, 0xFF);
    Sim<void (*)(int)>("talven_sim_set_board_absent")(0);
}

} // namespace
