// Our libftdi1 backend drives the simulated board through the preload
// library (ctest starts this program with LD_PRELOAD=libtalven-ftdisim.so).
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/isplink.h"
#include "support/isp_reset.h"

#include <gtest/gtest.h>

#include <ftdi.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// A page frame of the flash read-back, 12,384 synchronous pin bytes, far
// more than the chip buffers: our backend reads it while writing it, so
// it costs its pin time plus about a round trip and one latency period,
// not a round trip per buffer's worth, and every sample comes back.
TEST_F(LibFtdiOnSim, ALongSynchronousFrameStreamsAndReadsBack)
{
    const auto charged = Sim<double (*)()>("talven_sim_charged_seconds");
    constexpr std::uint8_t kMask = 0xC8;
    std::vector<std::uint8_t> frame(12384);
    for (std::size_t i = 0; i < frame.size(); ++i) // RESET stays high: the part runs, MISO floats high
        frame[i] = static_cast<std::uint8_t>(((i * 37) & 0xC0) | 0x08);
    FtHandle h = 0;
    ASSERT_EQ(adapter.Open(0, &h), FT_OK);
    ASSERT_EQ(adapter.SetBitMode(h, kMask, 4), FT_OK);
    ASSERT_EQ(adapter.SetBaudRate(h, 38400), FT_OK);
    std::uint8_t first = 0x08;
    std::uint32_t n = 0;
    ASSERT_EQ(adapter.Write(h, &first, 1, &n), FT_OK); // known pins before the frame
    ASSERT_EQ(adapter.Read(h, &first, 1, &n), FT_OK);
    const double before = charged();
    ASSERT_EQ(adapter.Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &n), FT_OK);
    EXPECT_EQ(n, frame.size());
    std::vector<std::uint8_t> got(frame.size());
    ASSERT_EQ(adapter.Read(h, got.data(), static_cast<std::uint32_t>(got.size()), &n), FT_OK);
    ASSERT_EQ(n, frame.size());
    const double spent = charged() - before;
    EXPECT_EQ(adapter.Close(h), FT_OK);

    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint8_t pins = i == 0 ? 0x08 : frame[i - 1];
        ASSERT_EQ(got[i], (pins & kMask) | (0xFF & ~kMask)) << i;
    }
    const double pinTime = frame.size() / (4 * 38400.0);
    EXPECT_GE(spent, pinTime);
    EXPECT_LE(spent, pinTime + 0.003) << "a round trip and a 1 ms latency period, not one per 256 bytes";

    // Pulled out as the frame goes: an error, no samples kept, no hang.
    ASSERT_EQ(adapter.Open(0, &h), FT_OK);
    ASSERT_EQ(adapter.SetBitMode(h, kMask, 4), FT_OK);
    Sim<void (*)(int)>("talven_sim_pull_out_after")(0);
    EXPECT_EQ(adapter.Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &n), FT_IO_ERROR);
    EXPECT_EQ(adapter.Read(h, got.data(), 10, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    adapter.Close(h);
    Sim<void (*)(int)>("talven_sim_set_adapter_absent")(0);
}

// libftdi's own calls on the model: a plain synchronous write longer than the
// chip's buffers fails at the USB write time-out; the latency timer reads
// back as set; asynchronous transfers stream the same frame.
TEST_F(LibFtdiOnSim, PlainLongSynchronousWriteStallsAndAsynchronousTransfersStream)
{
    const auto charged = Sim<double (*)()>("talven_sim_charged_seconds");
    ftdi_context* ctx = ftdi_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ftdi_usb_open(ctx, 0x0403, 0x6001), 0);
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0xC8, 4), 0);
    ASSERT_EQ(ftdi_set_latency_timer(ctx, 2), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(ctx, &latency), 0);
    EXPECT_EQ(latency, 2);
    std::vector<unsigned char> frame(2000, 0x08);

    double before = charged();
    EXPECT_EQ(ftdi_write_data(ctx, frame.data(), static_cast<int>(frame.size())), -1);
    EXPECT_GE(charged() - before, 5.0) << "the USB write time-out, charged";
    ASSERT_EQ(ftdi_tcioflush(ctx), 0);

    std::vector<unsigned char> samples(frame.size());
    before = charged();
    ftdi_transfer_control* read = ftdi_read_data_submit(ctx, samples.data(), static_cast<int>(samples.size()));
    ftdi_transfer_control* write = ftdi_write_data_submit(ctx, frame.data(), static_cast<int>(frame.size()));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(write), static_cast<int>(frame.size()));
    EXPECT_EQ(ftdi_transfer_data_done(read), static_cast<int>(frame.size()));
    EXPECT_LT(charged() - before, 0.1);
    EXPECT_EQ(samples.back(), 0x08 | 0x37);

    // Fewer samples than asked would wait for ever in libftdi; the model
    // fails the read at the read time-out instead.
    read = ftdi_read_data_submit(ctx, samples.data(), 10);
    ASSERT_NE(read, nullptr);
    EXPECT_LT(ftdi_transfer_data_done(read), 0);
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
}

} // namespace
