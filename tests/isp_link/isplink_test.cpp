// The bit-bang link over the recording adapter: frame bytes, sampling of
// MISO, latch carry-over and the call sequence of each transfer.
#include "isp/isplink.h"

#include "devices/d2xxunit.h"
#include "tests/support/isp_reset.h"
#include "tests/support/recording_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class IspLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::ResetLinkState();
        devices::UsbSetAdapter(&adapter);
        devices::UsbSetErrorDialog([this](const std::string& m) { dialogs.push_back(m); });
    }
    void TearDown() override
    {
        devices::UsbSetAdapter(nullptr);
        devices::UsbSetErrorDialog(nullptr);
    }

    Bytes Queued() const { return Bytes(devices::UsbOutBuffer, devices::UsbOutBuffer + isp::IspFrameLen); }

    // Calls of one kind, in order.
    std::vector<testsupport::AdapterCall> CallsOf(const std::string& op) const
    {
        std::vector<testsupport::AdapterCall> out;
        std::copy_if(adapter.calls.begin(), adapter.calls.end(), std::back_inserter(out),
                     [&](const auto& c) { return c.op == op; });
        return out;
    }

    testsupport::RecordingAdapter adapter;
    std::vector<std::string> dialogs;
};

// The three bytes per data bit, built from the port bits independently of the link.
Bytes ExpectedBits(std::uint8_t value, std::uint8_t reset)
{
    Bytes out;
    for (int bit = 7; bit >= 0; --bit) {
        const std::uint8_t mosi = ((value >> bit) & 1) ? 0x80 : 0x00;
        out.insert(out.end(), {std::uint8_t(reset | mosi), std::uint8_t(reset | mosi | 0x40),
                               std::uint8_t(reset | mosi)});
    }
    return out;
}

const Bytes kExchangeAC = {0x00, 0x80, 0xC0, 0x80, 0x00, 0x40, 0x00, 0x80, 0xC0, 0x80, 0x00, 0x40, 0x00,
                           0x80, 0xC0, 0x80, 0x80, 0xC0, 0x80, 0x00, 0x40, 0x00, 0x00, 0x40, 0x00};

TEST_F(IspLinkTest, ExchangeWritesTheFrameSynchronouslyAndReadsItsAnswer)
{
    isp::IspExchangeByte(0xAC);

    EXPECT_EQ(adapter.Ops(), "open mode rate write read close");
    const auto mode = CallsOf("mode").at(0);
    EXPECT_EQ(mode.mask, 0xC8u);
    EXPECT_EQ(mode.value, 4u);
    EXPECT_EQ(CallsOf("rate").at(0).value, 9600u);
    EXPECT_EQ(CallsOf("write").at(0).bytes, kExchangeAC);
    EXPECT_EQ(CallsOf("read").at(0).value, 25u);
    EXPECT_EQ(isp::IspLatch, 0x00);
    EXPECT_EQ(isp::IspFrameLen, 25);
    EXPECT_EQ(devices::UsbBaudRate, 9600u);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(IspLinkTest, ExchangeStartsFromAllLinesLowWhateverTheLatchHeld)
{
    isp::IspDriveReset(true);
    isp::IspDriveSck(true);
    isp::IspQueueByte(0x5A); // leftovers in the buffer must not leak into the frame
    adapter.calls.clear();

    isp::IspExchangeByte(0xAC);
    EXPECT_EQ(CallsOf("write").at(0).bytes, kExchangeAC);

    isp::IspExchangeByte(0x01);
    EXPECT_EQ(isp::IspLatch, 0x80) << "an odd byte leaves MOSI high, SCK and RESET low";
}

TEST_F(IspLinkTest, ExchangeSamplesMisoFromEveryThirdReceivedByte)
{
    struct Case {
        const char* name;
        std::function<std::uint8_t(int index)> received; // received byte at index 0..24
        int expected;
    };
    const auto sampled = [](int i) { return i % 3 == 0 && i >= 3; };
    const std::vector<Case> cases = {
        {"all set", [](int) { return std::uint8_t{0x20}; }, 0xFF},
        {"only byte 3", [](int i) { return std::uint8_t(i == 3 ? 0x20 : 0); }, 0x80},
        {"only byte 24", [](int i) { return std::uint8_t(i == 24 ? 0x20 : 0); }, 0x01},
        {"all but the sampled ones", [&](int i) { return std::uint8_t(sampled(i) ? 0x00 : 0xFF); }, 0x00},
        {"only MISO counts", [&](int i) { return std::uint8_t(sampled(i) ? 0xDF : 0x00); }, 0x00},
        // 0x53 = 0101 0011: samples in order, first one as bit 7.
        {"order of samples",
         [&](int i) { return std::uint8_t(sampled(i) && ((0x53 >> (8 - i / 3)) & 1) ? 0x20 : 0x00); }, 0x53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ResetLinkState();
        adapter.answer = [&](const Bytes&) {
            Bytes r(25);
            for (int i = 0; i < 25; ++i)
                r[i] = c.received(i);
            return r;
        };
        isp::IspExchangeByte(0x00);
        EXPECT_EQ(isp::IspReadByte, c.expected);
    }
}

TEST_F(IspLinkTest, ShortAnswerSamplesWhatTheInBufferStillHolds)
{
    std::fill(std::begin(devices::UsbInBuffer), std::end(devices::UsbInBuffer), std::uint8_t{0x20});
    adapter.readLimit = 10; // delivers zeros for bytes 0..9 only
    isp::IspExchangeByte(0xAC);
    // Bytes 3, 6 and 9 came (0), bytes 12..24 kept their MISO bit.
    EXPECT_EQ(isp::IspReadByte, 0x1F);
    EXPECT_EQ(devices::UsbInBuffer[10], 0x20);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(IspLinkTest, QueuedBytesContinueOneFrameFromTheLatch)
{
    isp::IspDriveReset(true); // RESET high is carried through the queued bytes
    adapter.calls.clear();
    isp::IspFrameLen = 0;

    isp::IspQueueByte(0x81);
    EXPECT_EQ(isp::IspFrameLen, 24);
    EXPECT_EQ(isp::IspLatch, 0x88) << "MOSI as bit 0, SCK low, RESET unchanged";
    isp::IspQueueByte(0x3C);
    EXPECT_EQ(isp::IspFrameLen, 48);
    EXPECT_EQ(isp::IspLatch, 0x08);

    Bytes expected = ExpectedBits(0x81, 0x08);
    const Bytes second = ExpectedBits(0x3C, 0x08);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Queued(), expected);
    EXPECT_TRUE(adapter.calls.empty()) << "queuing sends nothing";
}

TEST_F(IspLinkTest, QueueAppendsAtTheCurrentFrameLength)
{
    isp::IspFrameLen = 5;
    devices::UsbOutBuffer[4] = 0x77;
    isp::IspQueueByte(0xFF);
    EXPECT_EQ(isp::IspFrameLen, 29);
    EXPECT_EQ(devices::UsbOutBuffer[4], 0x77);
    EXPECT_EQ(Bytes(devices::UsbOutBuffer + 5, devices::UsbOutBuffer + 29), ExpectedBits(0xFF, 0x00));
}

TEST_F(IspLinkTest, DriveAfterQueuedBytesSendsOnlyItsOwnByte)
{
    isp::IspFrameLen = 0;
    isp::IspQueueByte(0xAA);
    isp::IspQueueByte(0x55);
    isp::IspDriveReset(true);

    EXPECT_EQ(adapter.Ops(), "open mode rate write close");
    const auto mode = CallsOf("mode").at(0);
    EXPECT_EQ(mode.mask, 0xC8u);
    EXPECT_EQ(mode.value, 1u);
    EXPECT_EQ(CallsOf("rate").at(0).value, 9600u);
    // 0x55 ends with MOSI high, so the latch is 0x80 before RESET rises.
    EXPECT_EQ(CallsOf("write").at(0).bytes, (Bytes{0x88}));
    EXPECT_EQ(isp::IspFrameLen, 1);
}

TEST_F(IspLinkTest, DrivesChangeOneLineAndKeepTheOthers)
{
    struct Step {
        const char* name;
        void (*drive)(bool);
        bool level;
        std::uint8_t written;
    };
    // From the start latch 0x80 (MOSI high).
    const Step steps[] = {
        {"SCK low first", isp::IspDriveSck, false, 0x80},
        {"RESET high", isp::IspDriveReset, true, 0x88},
        {"SCK high", isp::IspDriveSck, true, 0xC8},
        {"MOSI low", isp::IspDriveMosi, false, 0x48},
        {"RESET low", isp::IspDriveReset, false, 0x40},
        {"MOSI high", isp::IspDriveMosi, true, 0xC0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        adapter.calls.clear();
        s.drive(s.level);
        EXPECT_EQ(adapter.Ops(), "open mode rate write close");
        EXPECT_EQ(CallsOf("write").at(0).bytes, (Bytes{s.written}));
        EXPECT_EQ(isp::IspLatch, s.written);
    }
}

TEST_F(IspLinkTest, MissingAdapterReportsEveryCallAndGoesOn)
{
    devices::UsbSetAdapter(nullptr);
    devices::UsbInBuffer[3] = 0x20; // left from an earlier exchange
    isp::IspExchangeByte(0x53);

    EXPECT_EQ(dialogs, (std::vector<std::string>{
                           "FT_Open - Device not found...",
                           "FT_SetBitMode  - Invalid handle...",
                           "FT_SetBaudRate - Invalid handle...",
                           "FT_Write - Invalid handle...",
                           "FT_Read - Invalid handle...",
                           "FT_Close - Invalid handle...",
                       }));
    EXPECT_EQ(isp::IspReadByte, 0x80);
    EXPECT_EQ(isp::IspFrameLen, 25);
}

} // namespace
