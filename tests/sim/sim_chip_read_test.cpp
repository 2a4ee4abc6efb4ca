// The adapter chip's read path in synchronous bit-bang mode: the buffer
// toward the host and the stall when it is full, the USB packets with their
// status bytes, the latency timer, and reads kept outstanding while writing.
#include "sim/ftdi_chip/ftdi_chip.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Inputs all high; with every pin an output a sample is the byte the pins
// held before it, so the samples show their order.
struct PullUps final : sim::PinPeer {
    void Drive(std::uint8_t, std::uint8_t, double) override {}
    std::uint8_t Inputs() const override { return 0xFF; }
};

constexpr double kRoundTrip = 1e-3;
constexpr double kPinRate = 4 * 38400.0; // bytes a second
constexpr double kBus = 1e6;

class ChipRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chip.Open(0, 0, peer), sim::ChipStatus::Ok);
        ASSERT_EQ(chip.SetBitMode(0xFF, 4, peer), sim::ChipStatus::Ok);
        ASSERT_EQ(chip.SetDividerBaud(38400), sim::ChipStatus::Ok);
        charged = chip.Info().chargedSeconds;
    }
    // Bytes 1, 2, 3, ... (never 0, the latch's start).
    static std::vector<std::uint8_t> Frame(std::size_t n)
    {
        std::vector<std::uint8_t> f(n);
        for (std::size_t i = 0; i < n; ++i)
            f[i] = static_cast<std::uint8_t>(1 + i % 251);
        return f;
    }
    // What the samples of `frame` must be after `previous` was the last byte.
    static std::vector<std::uint8_t> Samples(const std::vector<std::uint8_t>& frame, std::uint8_t previous = 0)
    {
        std::vector<std::uint8_t> s(frame.size());
        for (std::size_t i = 0; i < frame.size(); ++i)
            s[i] = i == 0 ? previous : frame[i - 1];
        return s;
    }
    std::vector<std::uint8_t> TakeAll()
    {
        std::vector<std::uint8_t> got(chip.Received());
        got.resize(chip.TakeReceived(got.data(), got.size()));
        return got;
    }
    // Time charged since the last call of Spent.
    double Spent()
    {
        const double now = chip.Info().chargedSeconds;
        const double d = now - charged;
        charged = now;
        return d;
    }

    sim::FtdiChip chip;
    PullUps peer;
    double charged = 0;
};

TEST_F(ChipRead, AFullBufferStopsThePinsAndAWriteBeyondTheBuffersTimesOut)
{
    // 256 samples fill the buffer toward the host, 128 more bytes wait in
    // the buffer from the host; one more and the write cannot finish.
    const struct {
        std::size_t bytes;
        sim::ChipStatus status;
        std::size_t written, rxFill, txFill;
    } rows[] = {
        {256, sim::ChipStatus::Ok, 256, 256, 0},
        {384, sim::ChipStatus::Ok, 384, 256, 128},
        {385, sim::ChipStatus::TimedOut, 384, 256, 128},
        {12384, sim::ChipStatus::TimedOut, 384, 256, 128},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        ASSERT_EQ(chip.Purge(), sim::ChipStatus::Ok);
        Spent();
        const auto frame = Frame(row.bytes);
        std::size_t written = 0;
        const std::uint8_t before = chip.Info().latch;
        EXPECT_EQ(chip.Write(frame.data(), frame.size(), &written, peer), row.status);
        EXPECT_EQ(written, row.written);
        EXPECT_EQ(chip.Info().rxFill, row.rxFill);
        EXPECT_EQ(chip.Info().txFill, row.txFill);
        const double pins = std::min<std::size_t>(row.bytes, 256) / kPinRate;
        if (row.status == sim::ChipStatus::TimedOut)
            EXPECT_NEAR(Spent(), kRoundTrip + 5.0, 1e-9) << "charged the USB write time-out, never a hang";
        else
            EXPECT_NEAR(Spent(), kRoundTrip + pins, 1e-9);

        // Reading drains the buffer, and the waiting bytes are clocked then.
        std::vector<std::uint8_t> got(row.written);
        std::size_t n = 0;
        ASSERT_EQ(chip.Read(got.data(), got.size(), &n, peer), sim::ChipStatus::Ok);
        ASSERT_EQ(n, row.written);
        const std::vector<std::uint8_t> accepted(frame.begin(), frame.begin() + static_cast<long>(row.written));
        EXPECT_EQ(got, Samples(accepted, before));
        EXPECT_EQ(chip.Pending(), 0u);
    }
    EXPECT_EQ(chip.Info().writeTimeouts, 2u);
}

TEST_F(ChipRead, ReadTransfersComeInPacketsAndAShortOneWaitsForTheLatencyTimer)
{
    const auto frame = Frame(256);
    std::size_t n = 0;
    chip.Write(frame.data(), frame.size(), &n, peer);
    Spent();
    const auto packets = chip.Info().packetsToHost;

    // A transfer of two packets: 124 data bytes at once, no time-out.
    ASSERT_EQ(chip.ReadTransfer(128, &n, peer), sim::ChipStatus::Ok);
    EXPECT_EQ(n, 124u);
    EXPECT_NEAR(Spent(), kRoundTrip + 128 / kBus, 1e-9);
    // The rest: two full packets and a short one of 8 bytes, which leaves
    // when the latency timer, restarted by the second packet, runs out.
    ASSERT_EQ(chip.ReadTransfer(4096, &n, peer), sim::ChipStatus::Ok);
    EXPECT_EQ(n, 132u);
    EXPECT_NEAR(Spent(), kRoundTrip + 64 / kBus + 0.016 + 10 / kBus, 1e-9);
    EXPECT_EQ(chip.Info().packetsToHost - packets, 5u);
    EXPECT_EQ(chip.Info().statusBytesToHost, 2 * chip.Info().packetsToHost);
    EXPECT_EQ(TakeAll(), Samples(frame));
    // Nothing left: a packet of status bytes only, after the latency.
    ASSERT_EQ(chip.ReadTransfer(4096, &n, peer), sim::ChipStatus::Ok);
    EXPECT_EQ(n, 0u);
    EXPECT_NEAR(Spent(), kRoundTrip + 0.016 + 2 / kBus, 1e-9);
}

TEST_F(ChipRead, TheLatencyTimerIsSettableAndAShortExchangeCostsAboutOnePeriod)
{
    EXPECT_EQ(chip.Info().latencyMs, 16);
    EXPECT_EQ(chip.SetLatencyTimer(0), sim::ChipStatus::InvalidParameter);
    EXPECT_EQ(chip.SetLatencyTimer(256), sim::ChipStatus::InvalidParameter);
    for (const int ms : {16, 2, 1}) {
        SCOPED_TRACE(ms);
        ASSERT_EQ(chip.SetLatencyTimer(ms), sim::ChipStatus::Ok);
        const std::uint8_t frame[4] = {1, 2, 3, 4};
        std::size_t n = 0;
        Spent();
        chip.Write(frame, 4, &n, peer);
        std::uint8_t in[4];
        ASSERT_EQ(chip.Read(in, 4, &n, peer), sim::ChipStatus::Ok);
        EXPECT_EQ(n, 4u);
        EXPECT_NEAR(Spent(), 2 * kRoundTrip + 4 / kPinRate + ms / 1000.0 + 6 / kBus, 1e-9);
    }
    // Unplugged and back: the power-on value.
    chip.SetPresent(false, peer);
    chip.SetPresent(true, peer);
    EXPECT_EQ(chip.Info().latencyMs, 16);
}

TEST_F(ChipRead, ReadsOutstandingLetALongFrameStreamAtThePinRate)
{
    // A page frame of the flash read-back: 12,384 pin bytes. With the host
    // reading all along it costs one round trip and its pin time; its last
    // packet follows one latency period after the previous one.
    ASSERT_EQ(chip.SetLatencyTimer(1), sim::ChipStatus::Ok);
    for (int round = 0; round < 2; ++round) {
        const auto frame = Frame(12384);
        const std::uint8_t before = chip.Info().latch;
        std::size_t n = 0;
        Spent();
        ASSERT_EQ(chip.Write(frame.data(), frame.size(), &n, peer, sim::HostReads::Outstanding, frame.size()),
                  sim::ChipStatus::Ok);
        EXPECT_EQ(n, frame.size());
        EXPECT_NEAR(Spent(), kRoundTrip + 12384 / kPinRate, 1e-9);
        EXPECT_LE(chip.Info().rxFill, 0u);
        const auto got = TakeAll();
        EXPECT_EQ(got, Samples(frame, before));
        const double tail = Spent();
        EXPECT_GT(tail, 0.0);
        EXPECT_LE(tail, 0.001 + 64 / kBus) << "at most one latency period after the pins";
    }
    EXPECT_EQ(chip.Info().writeTimeouts, 0u);
    EXPECT_EQ(chip.Info().dataBytesToHost, 2 * 12384u);
    EXPECT_GE(chip.Info().packetsToHost, 2 * (12384u / 62));

    // A read for fewer samples than the frame makes: the rest fill the
    // buffers and the write stalls beyond them.
    const auto frame = Frame(1000);
    std::size_t n = 0;
    EXPECT_EQ(chip.Write(frame.data(), frame.size(), &n, peer, sim::HostReads::Outstanding, 500),
              sim::ChipStatus::TimedOut);
    EXPECT_EQ(n, 500u + 256 + 128);
}

} // namespace
