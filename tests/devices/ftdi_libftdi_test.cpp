// The libftdi1 backend's own rules that need no device: the status table,
// the rate handed to libftdi1, calls on a handle that was never opened, and
// the wait for a transfer in a real libusb session.
#include "devices/ftdi_libftdi.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

using devices::LibFtdiCall;

// The results are those libftdi1 1.5 gives (its documented return codes,
// and for a pulled-out adapter what it gives on the USB wire); the statuses
// those the vendor library gives in the same situation.
TEST(LibFtdiStatus, MapsLibraryResultsToVendorStatuses)
{
    struct Row {
        LibFtdiCall call;
        int result;
        devices::FtStatus status;
    };
    const std::vector<Row> rows = {
        {LibFtdiCall::New, 0, 0},
        {LibFtdiCall::New, -1, 5},
        {LibFtdiCall::FindAll, 1, 0},
        {LibFtdiCall::FindAll, 3, 0},
        {LibFtdiCall::FindAll, 0, 2},   // nothing attached, or the adapter was pulled out
        {LibFtdiCall::FindAll, -3, 5},  // out of memory
        {LibFtdiCall::FindAll, -5, 4},  // device list failed
        {LibFtdiCall::FindAll, -6, 4},  // descriptor failed
        {LibFtdiCall::OpenDev, 0, 0},
        {LibFtdiCall::OpenDev, -3, 3},  // configuration refused
        {LibFtdiCall::OpenDev, -4, 3},  // libusb_open: permission, or gone
        {LibFtdiCall::OpenDev, -5, 3},  // interface claimed elsewhere
        {LibFtdiCall::OpenDev, -6, 4},  // reset transfer failed
        {LibFtdiCall::OpenDev, -7, 4},  // initial rate transfer failed
        {LibFtdiCall::OpenDev, -8, 3},  // claim refused and the driver not detached: permission
        {LibFtdiCall::OpenDev, -9, 3},
        {LibFtdiCall::OpenDev, -10, 3},
        {LibFtdiCall::OpenDev, -11, 3},
        {LibFtdiCall::OpenDev, -12, 3},
        {LibFtdiCall::OpenDev, -99, 17},
        {LibFtdiCall::Close, 0, 0},
        {LibFtdiCall::Close, -1, 4},    // release failed: pulled out
        {LibFtdiCall::Close, -3, 1},
        {LibFtdiCall::Read, 0, 0},
        {LibFtdiCall::Read, 25, 0},
        {LibFtdiCall::Read, -7, 0},     // libusb time-out: a short read, as the vendor's time-out
        {LibFtdiCall::Read, -666, 1},
        {LibFtdiCall::Read, -1, 4},
        {LibFtdiCall::Read, -4, 4},     // LIBUSB_ERROR_NO_DEVICE: pulled out while in flight
        {LibFtdiCall::Read, -9, 4},     // stalled endpoint
        {LibFtdiCall::Write, 12384, 0},
        {LibFtdiCall::Write, -666, 1},
        {LibFtdiCall::Write, -1, 4},    // bulk transfer failed: pulled out
        {LibFtdiCall::SetBaudRate, 0, 0},
        {LibFtdiCall::SetBaudRate, -1, 7},
        {LibFtdiCall::SetBaudRate, -2, 4},
        {LibFtdiCall::SetBaudRate, -3, 1},
        {LibFtdiCall::SetBitMode, 0, 0},
        {LibFtdiCall::SetBitMode, -1, 4}, // control transfer failed: pulled out
        {LibFtdiCall::SetBitMode, -2, 1},
        {LibFtdiCall::SetBitMode, -7, 17},
        {LibFtdiCall::TransferDone, 25, 0},
        {LibFtdiCall::TransferDone, -1, 4},
    };
    for (const auto& r : rows)
        EXPECT_EQ(devices::LibFtdiStatus(r.call, r.result), r.status)
            << "call " << static_cast<int>(r.call) << " result " << r.result;
}

TEST(LibFtdiRate, QuarterRateInBitBangGivesTheVendorDivisor)
{
    struct Row {
        std::uint32_t rate;
        bool bitbang;
        int argument;
    };
    const std::vector<Row> rows = {
        {9600, true, 2400},   {38400, true, 9600},  {9600, false, 9600}, {38400, false, 38400},
        {9601, true, 2400},   {9602, true, 2401},   // nearest quarter
        {0, true, 0},         {0, false, 0},        {1, true, 0},        // nothing left: impossible rate
        {0xFFFFFFFFu, false, 0},                    // beyond int
        {0xFFFFFFFFu, true, 1073741824},
    };
    for (const auto& r : rows)
        EXPECT_EQ(devices::LibFtdiRateArgument(r.rate, r.bitbang), r.argument)
            << r.rate << (r.bitbang ? " bit-bang" : "");
}

TEST(LibFtdiAdapter, CallsOnAHandleNeverOpenedAreInvalid)
{
    devices::LibFtdiAdapter adapter;
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    std::uint32_t n = 77;
    EXPECT_EQ(adapter.Close(0), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(adapter.Read(1, buffer, 4, &n), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_EQ(adapter.Write(1, buffer, 4, &n), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(adapter.SetBaudRate(1, 9600), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(adapter.SetBitMode(1, 0xC8, 4), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(buffer[0], 9);
}

// A transfer's completion flag, set by libusb's callbacks, in a real
// session without a device: set from another thread here, which then wakes
// libusb's event handling as a finished transfer would.
TEST(AwaitLibusb, EndsWhenTheTransferCompletesOrAtTheDeadline)
{
    using Clock = std::chrono::steady_clock;
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);

    int completed = 0;
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&completed, 1, __ATOMIC_RELEASE);
        libusb_interrupt_event_handler(usb);
    });
    EXPECT_TRUE(devices::AwaitLibusb(usb, &completed, Clock::now() + std::chrono::seconds(60)));
    finisher.join();

    completed = 0;
    EXPECT_FALSE(devices::AwaitLibusb(usb, &completed, Clock::now() + std::chrono::milliseconds(30)))
        << "nothing completes: the deadline ends the wait";
    EXPECT_FALSE(devices::AwaitLibusb(usb, &completed, Clock::now() - std::chrono::seconds(1)));
    completed = 1;
    EXPECT_TRUE(devices::AwaitLibusb(usb, &completed, Clock::now() - std::chrono::seconds(1)))
        << "complete already: collected even past the deadline";
    libusb_exit(usb);
}

} // namespace
