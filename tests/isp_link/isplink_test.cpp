// The bit-bang link over the recording adapter: frame bytes, sampling of
// MISO, latch carry-over and the call sequence of each transfer.
#include "isp/isplink.h"

#include "devices/d2xxunit.h"
#include "tests/support/programming_seams.h"
#include "tests/support/recording_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class IspLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seams.emplace(isp::Seams{.adapter = &adapter,
                                 .errorDialog = [this](const std::string& m) { dialogs.push_back(m); }});
    }
    void TearDown() override { seams.reset(); }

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
    std::optional<testsupport::ProgrammingSeams> seams;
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
        testsupport::ResetProgrammingState();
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

// No adapter: the exchange stops at its failed open, with one dialog, and
// takes no byte from what an earlier exchange left in UsbInBuffer.
TEST_F(IspLinkTest, MissingAdapterStopsTheExchangeAtItsOpen)
{
    const testsupport::WithSeams noAdapter([](isp::Seams& s) { s.adapter = nullptr; });
    isp::IspReadByte = 0x53;
    std::fill_n(devices::UsbInBuffer, 25, std::uint8_t{0x20}); // left from an earlier exchange
    isp::IspExchangeByte(0x53);

    EXPECT_EQ(dialogs, (std::vector<std::string>{"FT_Open - Device not found..."}));
    EXPECT_EQ(isp::IspReadByte, 0);
    EXPECT_EQ(isp::IspFrameLen, 25);
    EXPECT_TRUE(isp::IspStopped);
    EXPECT_FALSE(isp::IspDeviceLeftOpen);
}

// A transfer stops at its first failed call, whichever it is. While the
// link is stopped nothing reaches the adapter; once the run clears the
// stop, the next transfer first closes a device the stopped one left open.
TEST_F(IspLinkTest, TransferStopsAtItsFirstFailedCallAndTheNextClosesWhatItLeftOpen)
{
    const struct {
        const char* fails;
        const char* made;  // the exchange's calls up to the failed one
        bool leftOpen;
    } cases[] = {
        {"open", "open", false},
        {"mode", "open mode", true},
        {"rate", "open mode rate", true},
        {"write", "open mode rate write", true},
        {"read", "open mode rate write read", true},
        {"close", "open mode rate write read close", false},
    };
    const std::vector<std::function<void()>> stoppedOps = {
        [] { isp::IspExchangeByte(0xAC); },
        [] { isp::IspDriveReset(true); },
        [] { isp::IspSendFrame(38400); },
        [] { isp::IspTransferFrame(38400); },
        [] { isp::IspBitBangOff(); },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fails);
        testsupport::ResetProgrammingState();
        adapter.calls.clear();
        dialogs.clear();
        adapter.answer = [](const Bytes&) { return Bytes(25, 0x20); };
        adapter.status = [&](const std::string& op) { return op == c.fails ? devices::FT_IO_ERROR : 0u; };

        isp::IspExchangeByte(0x53);

        EXPECT_EQ(adapter.Ops(), c.made);
        EXPECT_EQ(dialogs.size(), 1u);
        EXPECT_TRUE(isp::IspStopped);
        EXPECT_EQ(isp::IspDeviceLeftOpen, c.leftOpen);
        // A read that failed or never came leaves no byte to go by, and a
        // failed close fails the exchange although its answer came.
        EXPECT_EQ(isp::IspReadByte, 0);

        adapter.calls.clear();
        for (const auto& op : stoppedOps)
            op();
        EXPECT_TRUE(adapter.calls.empty()) << "called while stopped: " << adapter.Ops();
        EXPECT_EQ(dialogs.size(), 1u);

        adapter.status = [](const std::string&) { return 0u; };
        isp::IspStopped = false;
        isp::IspDriveSck(false);
        EXPECT_EQ(adapter.Ops(), std::string(c.leftOpen ? "close " : "") + "open mode rate write close");
        EXPECT_FALSE(isp::IspStopped);
        EXPECT_FALSE(isp::IspDeviceLeftOpen);
    }
}

// The close of a device left open is a call like any other: when it fails
// the transfer stops there, and the device counts as let go of.
// The device left open went away with a pulled-out adapter: its close fails
// without a dialog, and the open that follows decides.
TEST_F(IspLinkTest, FailedCloseOfTheDeviceLeftOpenIsQuietAndTheOpenDecides)
{
    isp::IspDeviceLeftOpen = true;
    adapter.status = [](const std::string& op) { return op == "close" ? devices::FT_IO_ERROR : 0u; };

    isp::IspBitBangOff();

    EXPECT_EQ(adapter.Ops().rfind("close open ", 0), 0u) << adapter.Ops();
    EXPECT_FALSE(isp::IspDeviceLeftOpen);
    // The bit mode went off; only the transfer's own close failed after it.
    EXPECT_EQ(dialogs, (std::vector<std::string>{"FT_Close - General IO error..."}));

    // With the adapter still away the open is what fails and is shown.
    isp::IspStopped = false;
    dialogs.clear();
    adapter.calls.clear();
    isp::IspDeviceLeftOpen = true;
    adapter.status = [](const std::string& op) {
        return op == "close" ? devices::FT_IO_ERROR : op == "open" ? devices::FT_DEVICE_NOT_FOUND : 0u;
    };

    isp::IspBitBangOff();

    EXPECT_EQ(adapter.Ops(), "close open");
    EXPECT_EQ(dialogs, (std::vector<std::string>{"FT_Open - Device not found..."}));
    EXPECT_TRUE(isp::IspStopped);
}

} // namespace
