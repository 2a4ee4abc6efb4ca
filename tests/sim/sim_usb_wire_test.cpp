// The simulated adapter on the USB wire, driven by the real libftdi1 and
// libusb-1.0 in this process (ctest starts it with umockdev's preload
// library, which sends the device node's ioctls to our handler).
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/isplink.h"
#include "sim/board/board.h"
#include "sim/faces/usb_wire.h"
#include "sim/ftdi_chip/ft232r.h"
#include "sim/ftdi_chip/usb_requests.h"
#include "sim/usb/usbfs_front.h"
#include "support/programming_seams.h"

#include <gtest/gtest.h>

#include <ftdi.h>
#include <libusb.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

TEST(UsbDivisor, DecodesEveryFractionCodeAndTheSpecialValues)
{
    const struct {
        std::uint16_t value, index;
        double divisor;
    } rows[] = {
        {0x0000, 0, 1.0},            // special: 3 MBaud
        {0x0001, 0, 1.5},            // special: 2 MBaud
        {0x0002, 0, 2.0},
        {0x0138, 0, 312.0},          // code 0: no fraction
        {0x4138, 0, 312.5},          // code 1: 1/2
        {0x8138, 0, 312.25},         // code 2: 1/4
        {0xC138, 0, 312.125},        // code 3: 1/8
        {0x0138, 1, 312.375},        // code 4: 3/8
        {0x4138, 1, 312.625},        // code 5: 5/8
        {0x8138, 1, 312.75},         // code 6: 3/4
        {0xC138, 1, 312.875},        // code 7: 7/8
        {0xC04E, 0, 78.125},         // libftdi1's 9600 in bit-bang mode
        {0x0005, 0, 5.0},            // avrdude's default rate
        {0x3FFF, 0, 16383.0},
        {0x4001, 0, 1.5},            // 1 with a fraction is not special
        {0x0000, 0x0100, 1.0},       // wIndex's high byte (the port) is not part of it
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(sim::usb::DecodeDivisor(row.value, row.index), row.divisor)
            << std::hex << row.value << " " << row.index;
    }
    EXPECT_DOUBLE_EQ(sim::usb::BaudFromDivisor(312.5), 9600);
    EXPECT_DOUBLE_EQ(sim::usb::BaudFromDivisor(78.125), 38400);
}

// The descriptors built from the chip's description, against the bytes a
// real FT232R reports (written out here as an independent check).
TEST(UsbDescriptors, AreTheBytesARealFt232rReports)
{
    using Bytes = std::vector<std::uint8_t>;
    const sim::ChipDescription& chip = sim::kFt232r;
    EXPECT_EQ(sim::usb::DeviceDescriptor(chip), (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x03, 0x04,
                                                       0x01, 0x60, 0x00, 0x06, 0x01, 0x02, 0x03, 0x01}));
    EXPECT_EQ(sim::usb::ConfigurationDescriptor(chip),
              (Bytes{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x2D, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF,
                     0xFF, 0x02, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00}));
    const struct {
        std::uint8_t index;
        std::string serial;
        Bytes bytes;
    } strings[] = {
        {0, "AB", {0x04, 0x03, 0x09, 0x04}},
        {1, "AB", {0x0A, 0x03, 'F', 0, 'T', 0, 'D', 0, 'I', 0}},
        {2, "AB", {0x20, 0x03, 'F', 0, 'T', 0, '2', 0, '3', 0, '2', 0, 'R', 0, ' ', 0, 'U', 0, 'S', 0, 'B', 0, ' ', 0,
                   'U', 0, 'A', 0, 'R', 0, 'T', 0}},
        {3, "AB", {0x06, 0x03, 'A', 0, 'B', 0}},
        {3, "", {}},   // no serial number: no string
        {4, "AB", {}}, // no such string
    };
    for (const auto& row : strings)
        EXPECT_EQ(sim::usb::StringDescriptor(chip, row.index, row.serial), row.bytes) << int{row.index};
}

class UsbWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testbed = umockdev_testbed_new();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not started with libumockdev-preload.so.0";
        wire = std::make_unique<sim::UsbWire>(testbed, board);
        std::string error;
        ASSERT_TRUE(wire->Plug(&error)) << error;
    }
    void TearDown() override
    {
        if (ctx != nullptr) {
            ftdi_usb_close(ctx);
            ftdi_free(ctx);
        }
        wire.reset();
        g_object_unref(testbed);
    }

    void Open()
    {
        ctx = ftdi_new();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ftdi_usb_open(ctx, 0x0403, 0x6001), 0) << ftdi_get_error_string(ctx);
    }

    UMockdevTestbed* testbed = nullptr;
    sim::Board board;
    std::unique_ptr<sim::UsbWire> wire;
    ftdi_context* ctx = nullptr;
};

TEST_F(UsbWireTest, OpensAsAnRTypeChipAndTakesTheBitModesAndTheLatencyTimer)
{
    Open();
    EXPECT_EQ(ctx->type, TYPE_R);
    EXPECT_EQ(ctx->max_packet_size, 64u);
    char manufacturer[32] = {}, product[32] = {}, serial[32] = {};
    ASSERT_EQ(ftdi_usb_get_strings2(ctx, libusb_get_device(ctx->usb_dev), manufacturer, sizeof manufacturer, product,
                                    sizeof product, serial, sizeof serial),
              0);
    EXPECT_STREQ(manufacturer, "FTDI");
    EXPECT_STREQ(product, "FT232R USB UART");
    EXPECT_STREQ(serial, "TLV8A3KQ");
    EXPECT_TRUE(board.Chip().open);
    EXPECT_EQ(board.Chip().dividerBaud, 9600) << "ftdi_usb_open sets 9600 baud";

    const struct {
        unsigned char mask, mode;
    } modes[] = {{0xC8, BITMODE_SYNCBB}, {0xC8, BITMODE_BITBANG}, {0x00, BITMODE_RESET}};
    for (const auto& m : modes) {
        ASSERT_EQ(ftdi_set_bitmode(ctx, m.mask, m.mode), 0);
        EXPECT_EQ(board.Chip().mode, m.mode);
        EXPECT_EQ(board.Chip().mask, m.mode == 0 ? 0 : m.mask);
    }
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_BITBANG), 0);
    unsigned char out = 0x48;
    ASSERT_EQ(ftdi_write_data(ctx, &out, 1), 1);
    unsigned char pins = 0;
    ASSERT_EQ(ftdi_read_pins(ctx, &pins), 0);
    EXPECT_EQ(pins & 0xC8, 0x48);
    EXPECT_EQ(pins & 0x20, 0x20) << "MISO floats high while the part runs";

    ASSERT_EQ(ftdi_set_latency_timer(ctx, 7), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(ctx, &latency), 0);
    EXPECT_EQ(latency, 7);
    unsigned short status = 0;
    ASSERT_EQ(ftdi_poll_modem_status(ctx, &status), 0);
    EXPECT_EQ(status, 0x6001);
    EXPECT_EQ(ftdi_tcioflush(ctx), 0);
    EXPECT_EQ(ftdi_setflowctrl(ctx, SIO_DISABLE_FLOW_CTRL), 0);
    EXPECT_EQ(ftdi_setdtr_rts(ctx, 1, 1), 0);
    EXPECT_EQ(ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, NONE), 0);

    // Requests the chip does not know stall, whichever way they go.
    unsigned char buf[4];
    EXPECT_EQ(libusb_control_transfer(ctx->usb_dev, 0x40, 0x42, 0, 1, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(ctx->usb_dev, 0xC0, 0x0B, 0, 1, buf, 1, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(ctx->usb_dev, 0x40, 0x0B, 0x0200, 1, nullptr, 0, 1000), LIBUSB_ERROR_PIPE)
        << "a bit mode the model does not have";
    EXPECT_EQ(libusb_control_transfer(ctx->usb_dev, 0x40, 0x09, 0, 1, nullptr, 0, 1000), LIBUSB_ERROR_PIPE)
        << "latency 0";
    const auto counts = wire->Counts();
    EXPECT_EQ(counts.stalls, 4u);
    EXPECT_EQ(counts.latencies, std::vector<int>{7});
}

// A device other than the chip: only descriptors and a speed, nothing to
// claim or transfer.
struct DescribedDevice final : sim::UsbDevice {
    DescribedDevice(std::vector<std::uint8_t> device, sim::UsbSpeed speed) : device(std::move(device)), speed(speed) {}
    std::vector<std::uint8_t> DeviceDescriptor() const override { return device; }
    std::vector<std::uint8_t> ConfigurationDescriptor() const override
    {
        return {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00,
                0x01, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
    }
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t) const override { return {}; }
    sim::UsbSpeed Speed() const override { return speed; }
    bool Claim() override { return false; }
    void Release() override {}
    void SetPresent(bool) override {}
    int Control(const std::uint8_t*, std::vector<std::uint8_t>*) override { return -EPIPE; }
    int BulkOut(const std::uint8_t*, std::size_t, bool, std::size_t*) override { return -EPIPE; }
    bool BulkIn(std::size_t, bool, bool, std::vector<std::uint8_t>*, int*) override { return false; }
    Clock::time_point Deadline() const override { return Clock::now(); }

    std::vector<std::uint8_t> device;
    sim::UsbSpeed speed;
};

std::vector<std::uint8_t> DeviceBytes(std::uint16_t vendor, std::uint16_t product, std::uint16_t release)
{
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<std::uint8_t>(vendor & 0xFF),
            static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product & 0xFF),
            static_cast<std::uint8_t>(product >> 8), static_cast<std::uint8_t>(release & 0xFF),
            static_cast<std::uint8_t>(release >> 8), 0x00, 0x00, 0x00, 0x01};
}

// The front has no facts of its own: libusb and sysfs see the ids, the
// release and the speed of whichever device it fronts. The FT232R's row
// holds the real chip's values.
TEST_F(UsbWireTest, TheFrontTellsTheIdsReleaseAndSpeedOfTheDeviceItFronts)
{
    DescribedDevice high(DeviceBytes(0x1209, 0x0001, 0x0102), sim::UsbSpeed::High);
    DescribedDevice low(DeviceBytes(0x1209, 0x0002, 0x0100), sim::UsbSpeed::Low);
    sim::UsbfsFront highFront(testbed, high, sim::UsbfsOptions{.bus = 1, .port = "2", .firstDevnum = 20});
    sim::UsbfsFront lowFront(testbed, low, sim::UsbfsOptions{.bus = 1, .port = "3", .firstDevnum = 30});
    std::string error;
    ASSERT_TRUE(highFront.Plug(&error)) << error;
    ASSERT_TRUE(lowFront.Plug(&error)) << error;

    const struct {
        const char* name;
        std::string sysPath;
        std::uint16_t vendor, product, release;
        libusb_speed speed;
        const char* sysfsSpeed;
    } rows[] = {
        {"the FT232R", wire->SysPath(), 0x0403, 0x6001, 0x0600, LIBUSB_SPEED_FULL, "12\n"},
        {"a high-speed device", highFront.SysPath(), 0x1209, 0x0001, 0x0102, LIBUSB_SPEED_HIGH, "480\n"},
        {"a low-speed device", lowFront.SysPath(), 0x1209, 0x0002, 0x0100, LIBUSB_SPEED_LOW, "1.5\n"},
    };
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(usb, &list);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ifstream speed(std::string(umockdev_testbed_get_root_dir(testbed)) + row.sysPath + "/speed");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(speed), {}), row.sysfsSpeed);
        int found = 0;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
            if (d.idVendor != row.vendor || d.idProduct != row.product)
                continue;
            ++found;
            EXPECT_EQ(d.bcdDevice, row.release);
            EXPECT_EQ(libusb_get_device_speed(list[i]), row.speed);
        }
        EXPECT_EQ(found, 1);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(usb);

    // Descriptors too short to tell the ids: refused, nothing appears.
    DescribedDevice shortOne({0x12, 0x01, 0x00, 0x02}, sim::UsbSpeed::Full);
    sim::UsbfsFront shortFront(testbed, shortOne, sim::UsbfsOptions{.bus = 1, .port = "4"});
    EXPECT_FALSE(shortFront.Plug(&error));
    EXPECT_EQ(error, "the device's descriptors are too short");
    EXPECT_FALSE(shortFront.Plugged());
}

// libftdi1 multiplies the rate by 4 in bit-bang mode; the chip sees the
// divisor, and its pin rate follows from that alone.
TEST_F(UsbWireTest, TheDivisorFromFtdiSetBaudrateInBitBangModeSetsThePinRate)
{
    Open();
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_BITBANG), 0);
    const struct {
        int argument;
        std::uint16_t wValue;
        double divisor, baud;
    } rows[] = {{2400, 0x4138, 312.5, 9600}, {9600, 0xC04E, 78.125, 38400}};
    for (const auto& row : rows) {
        ASSERT_EQ(ftdi_set_baudrate(ctx, row.argument), 0);
        const sim::WireRate rate = wire->Counts().rates.back();
        EXPECT_EQ(rate.wValue, row.wValue);
        EXPECT_DOUBLE_EQ(rate.divisor, row.divisor);
        EXPECT_DOUBLE_EQ(rate.baud, row.baud);
        EXPECT_DOUBLE_EQ(board.Chip().dividerBaud, row.baud);
        EXPECT_DOUBLE_EQ(board.Chip().dividerBaud * board.Settings().pinBytesPerDividerBaud, 4 * row.baud);
    }
}

// A frame far longer than the chip's buffers, written with a read
// outstanding (libftdi1's asynchronous transfers): every sample comes back
// in order, the packets' status bytes stripped, in about its pin time.
TEST_F(UsbWireTest, ALongAsynchronousFrameStreamsThroughThePackets)
{
    Open();
    constexpr std::uint8_t kMask = 0xC8;
    ASSERT_EQ(ftdi_set_bitmode(ctx, kMask, BITMODE_SYNCBB), 0);
    ASSERT_EQ(ftdi_set_baudrate(ctx, 9600), 0);
    ASSERT_EQ(ftdi_set_latency_timer(ctx, 1), 0);
    std::vector<unsigned char> frame(12384);
    for (std::size_t i = 0; i < frame.size(); ++i) // RESET stays high: MISO floats high
        frame[i] = static_cast<unsigned char>(((i * 37) & 0xC0) | 0x08);
    std::vector<unsigned char> samples(frame.size());
    const double before = board.Chip().chargedSeconds;
    const auto packetsBefore = wire->Counts().packetsIn;
    ftdi_transfer_control* read = ftdi_read_data_submit(ctx, samples.data(), static_cast<int>(samples.size()));
    ftdi_transfer_control* write = ftdi_write_data_submit(ctx, frame.data(), static_cast<int>(frame.size()));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(write), static_cast<int>(frame.size()));
    ASSERT_EQ(ftdi_transfer_data_done(read), static_cast<int>(frame.size()));
    const double spent = board.Chip().chargedSeconds - before;

    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], (frame[i - 1] & kMask) | (0xFF & ~kMask)) << i;
    const double pinTime = frame.size() / (4 * 38400.0);
    EXPECT_GE(spent, pinTime);
    EXPECT_LE(spent, pinTime + 0.01);
    // Each packet carries at most 62 data bytes after its status bytes.
    EXPECT_GE(wire->Counts().packetsIn - packetsBefore, frame.size() / 62);
}

// avrdude's way: a plain write, then a read. In synchronous mode the chip
// keeps the samples; a write longer than its two buffers waits for a read
// (the pins stop) and fails at libusb's time-out when none comes.
TEST_F(UsbWireTest, APlainSynchronousWriteWaitsForReadsWhenTheBuffersAreFull)
{
    Open();
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_SYNCBB), 0);
    ASSERT_EQ(ftdi_set_latency_timer(ctx, 1), 0);
    std::vector<unsigned char> frame(128, 0x08);
    frame[0] = 0x48;
    ASSERT_EQ(ftdi_write_data(ctx, frame.data(), 128), 128);
    std::vector<unsigned char> got(128);
    int n = 0;
    for (int tries = 0; n < 128 && tries < 10; ++tries) {
        const int r = ftdi_read_data(ctx, got.data() + n, 128 - n);
        ASSERT_GE(r, 0);
        n += r;
    }
    ASSERT_EQ(n, 128);
    EXPECT_EQ(got[1], 0x48 | 0x37);
    EXPECT_EQ(board.Chip().rxFill, 0u);

    ctx->usb_write_timeout = 300;
    std::vector<unsigned char> tooLong(1000, 0x08);
    EXPECT_LT(ftdi_write_data(ctx, tooLong.data(), static_cast<int>(tooLong.size())), 0);
    EXPECT_EQ(board.Chip().rxFill, 256u) << "the pins stopped with the buffer toward the host full";
    EXPECT_EQ(board.Chip().txFill, 128u);
    ASSERT_EQ(ftdi_tcioflush(ctx), 0);
    EXPECT_EQ(board.Chip().rxFill + board.Chip().txFill, 0u);
}

// The whole programming link on our libftdi1 backend: Programming Enable's
// echo comes back through the board's part.
TEST_F(UsbWireTest, ProgrammingEnableThroughTheBackendEchoes0x53)
{
    devices::LibFtdiAdapter adapter;
    std::vector<std::string> dialogs;
    const testsupport::ProgrammingSeams seams(
        isp::Seams{.adapter = &adapter, .errorDialog = [&](const std::string& m) { dialogs.push_back(m); }});
    isp::IspDriveSck(false);
    isp::IspDriveReset(false);
    isp::IspDriveReset(true);
    isp::IspDriveReset(false);
    for (std::uint8_t b : {0xAC, 0x53, 0x00})
        isp::IspExchangeByte(b);
    EXPECT_EQ(isp::IspReadByte, 0x53);
    EXPECT_TRUE(board.InProgrammingMode());
    EXPECT_TRUE(dialogs.empty()) << dialogs.front();
    EXPECT_FALSE(board.Chip().open) << "released after every transfer";
    EXPECT_GE(wire->Counts().claims, 7u);
}

// Pulled out: the read in flight ends (libusb: no device), every later call
// fails, the device is gone from the bus; plugged back it is found again
// under a new device number.
TEST_F(UsbWireTest, PulledOutAndPluggedBack)
{
    sim::ChipSettings real = board.Settings();
    real.pacing = sim::Pacing::Real;
    board.SetSettings(real);
    Open();
    ASSERT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_SYNCBB), 0);
    ASSERT_EQ(ftdi_set_latency_timer(ctx, 255), 0);
    const std::string firstNode = wire->DevNode();
    unsigned char b[16] = {};
    // The read waits for its latency packet; the wire is pulled meanwhile.
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wire->Unplug();
    });
    ctx->usb_read_timeout = 5000;
    const int r = ftdi_read_data(ctx, b, 10);
    puller.join();
    EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE) << ftdi_get_error_string(ctx);
    EXPECT_GT(wire->Counts().reapsHeld, 0u) << "libusb's polls while it waited were held back, not answered at once";
    EXPECT_LT(ftdi_write_data(ctx, b, 10), 0);
    EXPECT_LT(ftdi_set_bitmode(ctx, 0, 0), 0);
    EXPECT_FALSE(board.AdapterPresent());
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
    ctx = ftdi_new();
    EXPECT_EQ(ftdi_usb_open(ctx, 0x0403, 0x6001), -3) << "device not found";

    ASSERT_TRUE(wire->Plug());
    EXPECT_NE(wire->DevNode(), firstNode);
    EXPECT_EQ(ftdi_usb_open(ctx, 0x0403, 0x6001), 0) << ftdi_get_error_string(ctx);
    EXPECT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_SYNCBB), 0);
}

// The wire pulled before transfer N: the calls up to it go through.
TEST_F(UsbWireTest, PullAfterCountsControlAndBulkTransfers)
{
    wire.reset();
    sim::WireOptions options;
    options.pullAfter = 4; // ftdi_usb_open makes 2 (reset, 9600 baud)
    options.firstDevnum = 9;
    wire = std::make_unique<sim::UsbWire>(testbed, board, options);
    ASSERT_TRUE(wire->Plug());
    Open();
    EXPECT_EQ(ftdi_set_bitmode(ctx, 0xC8, BITMODE_SYNCBB), 0);
    unsigned char out[4] = {8, 8, 8, 8};
    EXPECT_EQ(ftdi_write_data(ctx, out, 4), 4);
    EXPECT_LT(ftdi_write_data(ctx, out, 4), 0);
    EXPECT_FALSE(wire->Plugged());
}

} // namespace
