// The libftdi1 backend's own rules that need no device: the status table,
// the rate handed to libftdi1, and calls on a handle that was never opened.
#include "devices/ftdi_libftdi.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using devices::LibFtdiCall;

// These tests pin the backend's behaviour where no device takes part. Two tables run the free
// functions that translate libftdi1 results and baud rates, and the last test calls an adapter on
// which Open was never called. The tables hold plain numbers as expected values, so a changed
// constant in the backend's header cannot slip through unnoticed.
TEST(LibFtdiStatus, MapsLibraryResultsToVendorStatuses)
{
    struct Row {
        LibFtdiCall call;
        int result;
        devices::FtStatus status;
    };
    // The call decides what a result means: -3 becomes 5 for FindAll, 3 for OpenDev and 1 for
    // Close. Positive results are counts and map to 0, except that a FindAll of 0 is itself a
    // failure.
    const std::vector<Row> rows = {
        {LibFtdiCall::New, 0, 0},
        {LibFtdiCall::New, -1, 5},
        {LibFtdiCall::FindAll, 1, 0},
        {LibFtdiCall::FindAll, 3, 0},
        {LibFtdiCall::FindAll, 0, 2},   // nothing attached
        {LibFtdiCall::FindAll, -3, 5},  // out of memory
        {LibFtdiCall::FindAll, -5, 4},  // device list failed
        {LibFtdiCall::FindAll, -6, 4},  // descriptor failed
        {LibFtdiCall::OpenDev, 0, 0},
        {LibFtdiCall::OpenDev, -4, 3},  // libusb_open: permission, or gone
        {LibFtdiCall::OpenDev, -5, 3},  // interface claimed elsewhere
        {LibFtdiCall::OpenDev, -11, 3}, // kernel driver would not detach
        {LibFtdiCall::OpenDev, -3, 3},
        {LibFtdiCall::OpenDev, -6, 4},  // reset transfer failed
        {LibFtdiCall::OpenDev, -7, 4},
        {LibFtdiCall::OpenDev, -8, 1},
        {LibFtdiCall::OpenDev, -99, 17},
        {LibFtdiCall::Close, 0, 0},
        {LibFtdiCall::Close, -1, 4},
        {LibFtdiCall::Close, -3, 1},
        {LibFtdiCall::Read, 0, 0},
        {LibFtdiCall::Read, 25, 0},
        {LibFtdiCall::Read, -666, 1},
        {LibFtdiCall::Read, -1, 4},
        {LibFtdiCall::Read, -4, 4},     // LIBUSB_ERROR_NO_DEVICE passed through
        {LibFtdiCall::Write, 12384, 0},
        {LibFtdiCall::Write, -666, 1},
        {LibFtdiCall::Write, -1, 4},
        {LibFtdiCall::SetBaudRate, 0, 0},
        {LibFtdiCall::SetBaudRate, -1, 7},
        {LibFtdiCall::SetBaudRate, -2, 4},
        {LibFtdiCall::SetBaudRate, -3, 1},
        {LibFtdiCall::SetBitMode, 0, 0},
        {LibFtdiCall::SetBitMode, -1, 4},
        {LibFtdiCall::SetBitMode, -2, 1},
        {LibFtdiCall::SetBitMode, -7, 17},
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
    // Halves round up: 9601 / 4 = 2400.25 gives 2400, and 9602 / 4 = 2400.5 gives 2401. The top
    // rate undivided exceeds int and gives 0, but its quarter fits. Rounding it by adding 2 in 32
    // bits would wrap to 1 and yield 0 instead of 1073741824.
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
    // The odd starting value shows that Read and Write set the count to zero even when they reject
    // the handle.
    std::uint32_t n = 77;
    EXPECT_EQ(adapter.Close(0), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(adapter.Read(1, buffer, 4, &n), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_EQ(adapter.Write(1, buffer, 4, &n), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(adapter.SetBaudRate(1, 9600), devices::FT_INVALID_HANDLE);
    EXPECT_EQ(adapter.SetBitMode(1, 0xC8, 4), devices::FT_INVALID_HANDLE);
    // The rejected read must leave the caller's buffer as it was.
    EXPECT_EQ(buffer[0], 9);
}

} // namespace
