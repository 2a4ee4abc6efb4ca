// The libftdi1 backend against a small fake of the libftdi1 and libusb
// calls it makes (linked in place of the libraries): what is kept between
// transfers, the renewed lookup after a device went away, the chip of the
// selected serial port left alone, the rate handed over, the bounded read,
// the latency timer, and synchronous writes read along and waited for on
// libusb with a time-out.
#include "devices/ftdi_libftdi.h"
#include "devices/rscom.h"
#include "scratch_tree.h"

#include <ftdi.h>
#include <libusb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

struct FakeDevice {
    int id;
    int bus, address;
};

struct Fake {
    std::vector<FakeDevice*> attached;  // what a lookup finds, in bus order
    bool permissionDenied = false;
    int openFailure = 0;                // ftdi_usb_open_dev's result when not 0
    int news = 0, frees = 0, lookups = 0, listFrees = 0, opens = 0, closes = 0, writes = 0;
    bool open = false;
    FakeDevice* openDevice = nullptr;
    std::vector<FakeDevice*> tried; // every device an open was attempted on
    bool listFreedWhileContextAlive = true;
    int liveContexts = 0;
    std::vector<int> rates;
    std::vector<int> modes;
    std::deque<int> readPieces;  // bytes per ftdi_read_data call; -N fails; empty: 0 bytes
    int readCalls = 0;
    std::vector<int> latencies;
    // Asynchronous transfers: what was called, in order ("R25" read
    // submitted for 25, "W25", "dW" collected, "dR", "xR" cancel asked
    // while in flight, "cR" freed through ftdi_transfer_data_cancel), and
    // injected results (>= 0: the size as asked).
    std::vector<std::string> async;
    bool readSubmitFails = false, writeSubmitFails = false;
    int writeDoneResult = 0, readDoneResult = 0;
    std::string stalled;          // kinds ('R', 'W') that never complete by themselves
    int stalledProgress = 0;      // bytes a stalled transfer moved before it stopped
    std::vector<unsigned char> lastWrite;
    unsigned char latch = 0; // the pins before the last write
    std::map<ftdi_transfer_control*, char> live; // submitted, not yet freed
    std::set<ftdi_transfer_control*> cancelAsked;
    std::vector<long> waits;      // the time-outs given to libusb's event handling, in µs
    int collectedIncomplete = 0;  // ftdi_transfer_data_done on a transfer not complete: libftdi1 would spin
};
Fake* g_fake = nullptr;
FakeDevice g_deviceA{1, 1, 5}, g_deviceB{2, 1, 6}, g_deviceC{3, 3, 2};
int g_usbSession = 0; // what the fake context's usb_ctx points at

libusb_device* Token(FakeDevice* d) { return reinterpret_cast<libusb_device*>(d); }
FakeDevice* Device(libusb_device* t) { return reinterpret_cast<FakeDevice*>(t); }
libusb_transfer* Token(ftdi_transfer_control* tc) { return reinterpret_cast<libusb_transfer*>(tc); }

ftdi_transfer_control* Submit(char kind, unsigned char* buf, int size)
{
    auto* tc = new ftdi_transfer_control{0, buf, size, 0, nullptr, nullptr};
    tc->transfer = Token(tc);
    g_fake->live[tc] = kind;
    return tc;
}

void Free(ftdi_transfer_control* tc)
{
    g_fake->live.erase(tc);
    g_fake->cancelAsked.erase(tc);
    delete tc;
}

} // namespace

extern "C" {

ftdi_context* ftdi_new(void)
{
    ++g_fake->news;
    ++g_fake->liveContexts;
    auto* ctx = new ftdi_context{};
    ctx->usb_ctx = reinterpret_cast<libusb_context*>(&g_usbSession);
    return ctx;
}
void ftdi_free(ftdi_context* ctx)
{
    ++g_fake->frees;
    --g_fake->liveContexts;
    delete ctx;
}
int ftdi_usb_find_all(ftdi_context*, ftdi_device_list** list, int vendor, int product)
{
    ++g_fake->lookups;
    if (vendor != 0 || product != 0)
        return -99; // the backend relies on the default product list
    *list = nullptr;
    ftdi_device_list** tail = list;
    for (FakeDevice* d : g_fake->attached) {
        *tail = new ftdi_device_list{nullptr, Token(d)};
        tail = &(*tail)->next;
    }
    return static_cast<int>(g_fake->attached.size());
}
void ftdi_list_free2(ftdi_device_list* list)
{
    ++g_fake->listFrees;
    if (g_fake->liveContexts == 0)
        g_fake->listFreedWhileContextAlive = false;
    while (list) {
        ftdi_device_list* next = list->next;
        delete list;
        list = next;
    }
}
uint8_t libusb_get_bus_number(libusb_device* dev) { return static_cast<uint8_t>(Device(dev)->bus); }
uint8_t libusb_get_device_address(libusb_device* dev) { return static_cast<uint8_t>(Device(dev)->address); }
int ftdi_usb_open_dev(ftdi_context* ctx, libusb_device* dev)
{
    ++g_fake->opens;
    g_fake->tried.push_back(Device(dev));
    const auto& a = g_fake->attached;
    if (std::find(a.begin(), a.end(), Device(dev)) == a.end())
        return -4; // libusb_open on a device that went away
    if (g_fake->permissionDenied)
        return -8; // the claim refused, the driver could not be detached (EPERM)
    // libftdi1 returns some failures with libusb's handle still open.
    ctx->usb_dev = reinterpret_cast<libusb_device_handle*>(dev);
    if (g_fake->openFailure != 0)
        return g_fake->openFailure;
    g_fake->open = true;
    g_fake->openDevice = Device(dev);
    return 0;
}
int ftdi_usb_close(ftdi_context* ctx)
{
    ++g_fake->closes;
    g_fake->open = false;
    g_fake->openDevice = nullptr;
    ctx->usb_dev = nullptr;
    return 0;
}
int ftdi_set_baudrate(ftdi_context*, int rate)
{
    g_fake->rates.push_back(rate);
    return 0;
}
int ftdi_set_bitmode(ftdi_context*, unsigned char, unsigned char mode)
{
    g_fake->modes.push_back(mode);
    return 0;
}
int ftdi_write_data(ftdi_context*, const unsigned char*, int size)
{
    ++g_fake->writes;
    return g_fake->open ? size : -666;
}
int ftdi_set_latency_timer(ftdi_context*, unsigned char latency)
{
    g_fake->latencies.push_back(latency);
    return g_fake->open ? 0 : -3;
}
ftdi_transfer_control* ftdi_read_data_submit(ftdi_context*, unsigned char* buf, int size)
{
    g_fake->async.push_back("R" + std::to_string(size));
    if (g_fake->readSubmitFails || !g_fake->open)
        return nullptr;
    return Submit('R', buf, size);
}
ftdi_transfer_control* ftdi_write_data_submit(ftdi_context*, unsigned char* buf, int size)
{
    g_fake->async.push_back("W" + std::to_string(size));
    if (g_fake->writeSubmitFails || !g_fake->open)
        return nullptr;
    if (!g_fake->lastWrite.empty())
        g_fake->latch = g_fake->lastWrite.back();
    g_fake->lastWrite.assign(buf, buf + size);
    return Submit('W', buf, size);
}
// Completes what is in flight: cancelled transfers as cancelled, the others
// unless their kind is stalled (then waits the time-out out, as libusb does).
int libusb_handle_events_timeout_completed(libusb_context* usb, struct timeval* tv, int*)
{
    if (usb != reinterpret_cast<libusb_context*>(&g_usbSession))
        return LIBUSB_ERROR_INVALID_PARAM;
    g_fake->waits.push_back(tv == nullptr ? -1 : static_cast<long>(tv->tv_sec * 1000000 + tv->tv_usec));
    bool progressed = false;
    for (auto& [tc, kind] : g_fake->live) {
        if (tc->completed != 0)
            continue;
        if (g_fake->cancelAsked.count(tc) != 0) {
            tc->completed = LIBUSB_TRANSFER_CANCELLED;
            progressed = true;
        } else if (g_fake->stalled.find(kind) == std::string::npos) {
            tc->completed = 1;
            progressed = true;
        } else {
            tc->offset = std::min(g_fake->stalledProgress, tc->size);
        }
    }
    if (!progressed && tv != nullptr)
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<long>(g_fake->waits.back(), 2000)));
    return 0;
}
int libusb_cancel_transfer(libusb_transfer* transfer)
{
    auto* tc = reinterpret_cast<ftdi_transfer_control*>(transfer);
    g_fake->async.push_back(std::string("x") + g_fake->live.at(tc));
    g_fake->cancelAsked.insert(tc);
    return 0;
}
int ftdi_transfer_data_done(ftdi_transfer_control* tc)
{
    const bool write = g_fake->live.at(tc) == 'W';
    g_fake->async.push_back(write ? "dW" : "dR");
    if (tc->completed == 0)
        ++g_fake->collectedIncomplete;
    int result = write ? g_fake->writeDoneResult : g_fake->readDoneResult;
    if (result >= 0)
        result = std::min(result == 0 ? tc->size : result, tc->size);
    if (!write && result > 0) {
        // One sample a byte written, one byte behind: the pins before it.
        for (int i = 0; i < result; ++i)
            tc->buf[i] = i == 0 ? g_fake->latch : g_fake->lastWrite[static_cast<std::size_t>(i - 1)];
    }
    Free(tc);
    return result;
}
void ftdi_transfer_data_cancel(ftdi_transfer_control* tc, struct timeval*)
{
    g_fake->async.push_back(std::string("c") + g_fake->live.at(tc));
    if (tc->completed == 0)
        ++g_fake->collectedIncomplete;
    Free(tc);
}
int ftdi_read_data(ftdi_context*, unsigned char* buf, int size)
{
    ++g_fake->readCalls;
    if (!g_fake->open)
        return -666;
    if (g_fake->readPieces.empty())
        return 0;
    const int piece = g_fake->readPieces.front();
    g_fake->readPieces.pop_front();
    if (piece < 0)
        return piece;
    const int n = std::min(piece, size);
    std::fill_n(buf, n, static_cast<unsigned char>(0x20));
    return n;
}

} // extern "C"

namespace {

using namespace devices;

class LibFtdiFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake = &fake;
        fake.attached = {&g_deviceA};
        // Device A carries ttyUSB0, the board's serial line when COM1 is
        // selected; COMn maps to /dev/ttyUSB<n-1> (no links in the folder).
        ASSERT_TRUE(tree.Made());
        tree.UsbDevice("/sys/devices/usb1/1-2", g_deviceA.bus, g_deviceA.address);
        tree.Folder("/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
        tree.Link("/sys/class/tty/ttyUSB0", "../../devices/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
        tree.File("/dev/ttyUSB0");
        tree.Folder("/ports");
        devices::SerialSetPortFolder(tree.Below("/ports").string());
        LibFtdiAdapter::Options options;
        options.readTimeout = std::chrono::milliseconds(30);
        options.selectedPort = [this] { return port; };
        options.root = tree.Root();
        adapter = std::make_unique<LibFtdiAdapter>(options);
    }
    void TearDown() override
    {
        adapter.reset();
        devices::SerialSetPortFolder("");
        g_fake = nullptr;
    }

    // One exchange as the link makes it.
    FtStatus Transfer(std::uint8_t mode = 4, std::uint32_t rate = 9600)
    {
        FtHandle h = 0;
        FtStatus st = adapter->Open(0, &h);
        if (st != FT_OK)
            return st;
        std::uint8_t frame[25] = {};
        std::uint32_t n = 0;
        for (const FtStatus s : {adapter->SetBitMode(h, 0xC8, mode), adapter->SetBaudRate(h, rate),
                                 adapter->Write(h, frame, 25, &n), adapter->Close(h)})
            st = st != FT_OK ? st : s;
        return st;
    }

    Fake fake;
    testsupport::ScratchTree tree;
    int port = 0; // the selected COM port
    std::unique_ptr<LibFtdiAdapter> adapter;
};

TEST_F(LibFtdiFakeTest, KeepsContextAndLookupButOpensAndClosesEveryTransfer)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.news, 1);
    EXPECT_EQ(fake.lookups, 1);
    EXPECT_EQ(fake.opens, 3);
    EXPECT_EQ(fake.closes, 3);
    EXPECT_FALSE(fake.open);

    adapter.reset();
    EXPECT_EQ(fake.frees, 1);
    EXPECT_EQ(fake.listFrees, 1);
    EXPECT_TRUE(fake.listFreedWhileContextAlive);
}

TEST_F(LibFtdiFakeTest, HandsLibftdiAQuarterOfTheRateWhileBitBangIsOn)
{
    ASSERT_EQ(Transfer(4, 9600), FT_OK);
    ASSERT_EQ(Transfer(1, 38400), FT_OK);
    ASSERT_EQ(Transfer(0, 9600), FT_OK);
    EXPECT_EQ(fake.rates, (std::vector<int>{2400, 9600, 9600}));
    EXPECT_EQ(fake.modes, (std::vector<int>{4, 1, 0}));
}

TEST_F(LibFtdiFakeTest, LooksAgainWhenTheCachedDeviceWentAway)
{
    ASSERT_EQ(Transfer(), FT_OK);
    fake.attached = {&g_deviceB}; // replugged: a new device object
    EXPECT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.lookups, 2);

    fake.attached.clear(); // unplugged
    EXPECT_EQ(Transfer(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(fake.lookups, 3);
    // Nothing cached now: the next open looks up once, not twice.
    EXPECT_EQ(Transfer(), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(fake.lookups, 4);
    fake.attached = {&g_deviceC};
    EXPECT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.lookups, 5);
}

TEST_F(LibFtdiFakeTest, DeviceWithoutPermissionIsNotOpenedAndItsHandleStaysInvalid)
{
    fake.permissionDenied = true;
    FtHandle h = 0x55;
    EXPECT_EQ(adapter->Open(0, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(h, 0x55u) << "a failed open writes no handle";
    EXPECT_EQ(adapter->SetBitMode(h, 0xC8, 4), FT_INVALID_HANDLE);
    EXPECT_EQ(adapter->Close(h), FT_INVALID_HANDLE);
    EXPECT_TRUE(fake.modes.empty());
}

TEST_F(LibFtdiFakeTest, StaleHandleFromAnEarlierOpenIsInvalid)
{
    FtHandle first = 0, second = 0;
    ASSERT_EQ(adapter->Open(0, &first), FT_OK);
    ASSERT_EQ(adapter->Close(first), FT_OK);
    EXPECT_EQ(adapter->Close(first), FT_INVALID_HANDLE);
    ASSERT_EQ(adapter->Open(0, &second), FT_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(adapter->Open(0, &first), FT_DEVICE_NOT_OPENED) << "already open";
    std::uint32_t n = 0;
    EXPECT_EQ(adapter->Write(first, nullptr, 0, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(adapter->Close(second), FT_OK);
    EXPECT_EQ(adapter->Open(1, &first), FT_DEVICE_NOT_FOUND) << "only one device attached";
}

TEST_F(LibFtdiFakeTest, ReadCollectsPiecesUntilCountOrTimeOut)
{
    // Only the row that is meant to run into the time-out gets a short one;
    // the others must end by their pieces however slowly the machine runs.
    constexpr auto kShort = std::chrono::milliseconds(30);
    constexpr auto kLong = std::chrono::seconds(20);
    struct Case {
        const char* name;
        std::deque<int> pieces;
        std::chrono::milliseconds timeout;
        FtStatus status;
        std::uint32_t got;
    };
    const std::vector<Case> cases = {
        {"pieces with empty answers between", {0, 7, 0, 0, 10, 8}, kLong, FT_OK, 25},
        {"more offered than asked", {40}, kLong, FT_OK, 25},
        {"device stops answering", {10}, kShort, FT_OK, 10},
        {"libusb times out", {6, -7}, kLong, FT_OK, 6},
        {"device vanishes", {6, -4}, kLong, FT_IO_ERROR, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibFtdiAdapter::Options options;
        options.readTimeout = c.timeout;
        LibFtdiAdapter reader(options);
        FtHandle h = 0;
        ASSERT_EQ(reader.Open(0, &h), FT_OK);
        fake.readPieces = c.pieces;
        std::uint8_t buffer[26] = {};
        std::uint32_t got = 99;
        EXPECT_EQ(reader.Read(h, buffer, 25, &got), c.status);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(buffer[25], 0) << "nothing beyond count";
        EXPECT_EQ(reader.Close(h), FT_OK);
    }
}

TEST_F(LibFtdiFakeTest, SynchronousWritesAreReadAlongAndTheFollowingReadsReturnTheirSamples)
{
    // A page frame of 12,384 pin bytes: more than the chip buffers.
    std::vector<std::uint8_t> frame(12384);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 13 + 1);
    FtHandle h = 0;
    ASSERT_EQ(adapter->Open(0, &h), FT_OK);
    ASSERT_EQ(adapter->SetBitMode(h, 0xC8, 4), FT_OK);
    std::uint32_t n = 0;
    ASSERT_EQ(adapter->Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &n), FT_OK);
    EXPECT_EQ(n, frame.size());
    EXPECT_EQ(fake.async, (std::vector<std::string>{"R12384", "W12384", "dW", "dR"}))
        << "the read is outstanding before the first byte is written";
    EXPECT_EQ(fake.writes, 0) << "no plain write in synchronous mode";
    // Waited for on libusb, each wait with a time-out; libftdi1 only
    // collects what is complete (its own wait polls without one).
    EXPECT_FALSE(fake.waits.empty());
    for (const long wait : fake.waits)
        EXPECT_GT(wait, 0);
    EXPECT_EQ(fake.collectedIncomplete, 0);

    // Read in two parts, as they come: the samples in order, no USB read.
    std::vector<std::uint8_t> got(frame.size());
    ASSERT_EQ(adapter->Read(h, got.data(), 100, &n), FT_OK);
    EXPECT_EQ(n, 100u);
    ASSERT_EQ(adapter->Read(h, got.data() + 100, static_cast<std::uint32_t>(frame.size() - 100), &n), FT_OK);
    EXPECT_EQ(n, frame.size() - 100);
    EXPECT_EQ(got[0], 0);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 1, got.begin() + 1));
    EXPECT_EQ(fake.readCalls, 0);

    // Samples not read are dropped at close; asynchronous mode writes plainly.
    ASSERT_EQ(adapter->Write(h, frame.data(), 10, &n), FT_OK);
    ASSERT_EQ(adapter->Close(h), FT_OK);
    ASSERT_EQ(adapter->Open(0, &h), FT_OK);
    std::uint8_t one[1] = {};
    EXPECT_EQ(adapter->Read(h, one, 1, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_GT(fake.readCalls, 0) << "nothing kept: read from the device";
    ASSERT_EQ(adapter->SetBitMode(h, 0xC8, 1), FT_OK);
    ASSERT_EQ(adapter->Write(h, frame.data(), 10, &n), FT_OK);
    EXPECT_EQ(fake.writes, 1);
    ASSERT_EQ(adapter->Close(h), FT_OK);
    EXPECT_EQ(fake.live.size(), 0u);
}

TEST_F(LibFtdiFakeTest, AFailedOrStalledSynchronousWriteEndsInTimeAndKeepsOnlyTheSamplesThatCame)
{
    const struct {
        const char* name;
        bool readSubmitFails, writeSubmitFails;
        int writeDone, readDone;
        std::string stalled;
        std::vector<std::string> calls;
        std::uint32_t written, kept;
    } rows[] = {
        {"read cannot be submitted", true, false, 0, 0, "", {"R25"}, 0, 0},
        {"write cannot be submitted", false, true, 0, 0, "", {"R25", "W25", "xR", "cR"}, 0, 0},
        {"write fails", false, false, -7, 0, "", {"R25", "W25", "dW", "cR"}, 0, 0},
        {"write stops short", false, false, 12, 0, "", {"R25", "W25", "dW", "cR"}, 12, 0},
        {"read fails", false, false, 0, -4, "", {"R25", "W25", "dW", "dR"}, 25, 0},
        // The chip stops clocking after 10 bytes: libftdi1 would resubmit
        // both transfers after every USB time-out, for ever.
        {"pins stop", false, false, 0, 0, "RW", {"R25", "W25", "xW", "cW", "xR", "cR"}, 10, 0},
        {"samples stop", false, false, 0, 0, "R", {"R25", "W25", "dW", "xR", "cR"}, 25, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.async.clear();
        fake.readSubmitFails = row.readSubmitFails;
        fake.writeSubmitFails = row.writeSubmitFails;
        fake.writeDoneResult = row.writeDone;
        fake.readDoneResult = row.readDone;
        fake.stalled = row.stalled;
        fake.stalledProgress = 10;
        FtHandle h = 0;
        ASSERT_EQ(adapter->Open(0, &h), FT_OK);
        ASSERT_EQ(adapter->SetBitMode(h, 0xC8, 4), FT_OK);
        std::uint8_t frame[25] = {1, 2, 3};
        std::uint32_t n = 99;
        EXPECT_EQ(adapter->Write(h, frame, 25, &n), FT_IO_ERROR);
        EXPECT_EQ(n, row.written);
        EXPECT_EQ(fake.async, row.calls);
        EXPECT_EQ(fake.live.size(), 0u) << "every transfer collected or cancelled, and freed";
        EXPECT_EQ(fake.collectedIncomplete, 0);
        std::uint8_t in[25];
        EXPECT_EQ(adapter->Read(h, in, 25, &n), FT_OK);
        EXPECT_EQ(n, row.kept) << "only samples that came are kept";
        EXPECT_EQ(adapter->Close(h), FT_OK);
    }
}

TEST_F(LibFtdiFakeTest, TheChipOfTheSelectedSerialPortIsNeverOpened)
{
    // A carries ttyUSB0 (COM1), B and C are adapters; COM2 is ttyUSB1, which
    // does not exist.
    const struct {
        const char* name;
        std::vector<FakeDevice*> attached;
        int port, index;
        FtStatus status;
        FakeDevice* opened;
    } rows[] = {
        {"serial chip first, COM1", {&g_deviceA, &g_deviceB}, 1, 0, FT_OK, &g_deviceB},
        {"serial chip last, COM1", {&g_deviceB, &g_deviceA}, 1, 0, FT_OK, &g_deviceB},
        {"second adapter, COM1", {&g_deviceA, &g_deviceB, &g_deviceC}, 1, 1, FT_OK, &g_deviceC},
        {"no port selected", {&g_deviceA, &g_deviceB}, 0, 0, FT_OK, &g_deviceA},
        {"a port without a USB chip", {&g_deviceA, &g_deviceB}, 2, 0, FT_OK, &g_deviceA},
        {"serial chip alone, COM1", {&g_deviceA}, 1, 0, FT_DEVICE_NOT_FOUND, nullptr},
        {"past the last adapter", {&g_deviceA, &g_deviceB}, 1, 1, FT_DEVICE_NOT_FOUND, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.attached = row.attached;
        port = row.port;
        LibFtdiAdapter::Options options;
        options.selectedPort = [this] { return port; };
        options.root = tree.Root();
        LibFtdiAdapter fresh(options);
        fake.opens = 0;
        for (int attempt = 0; attempt < 2; ++attempt) { // fresh lookup, then the cached one
            FtHandle h = 0;
            ASSERT_EQ(fresh.Open(row.index, &h), row.status);
            EXPECT_EQ(fake.openDevice, row.opened);
            if (row.status == FT_OK) {
                EXPECT_EQ(fresh.Close(h), FT_OK);
            }
        }
        if (row.opened == nullptr) {
            EXPECT_EQ(fake.opens, 0) << "the serial chip is not even opened";
        }
    }
}

TEST_F(LibFtdiFakeTest, ChoosingAnotherPortChangesTheChipLeftAloneWithoutANewLookup)
{
    fake.attached = {&g_deviceA, &g_deviceB};
    const struct {
        int port;
        FakeDevice* opened;
    } steps[] = {{0, &g_deviceA}, {1, &g_deviceB}, {2, &g_deviceA}, {1, &g_deviceB}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.port);
        port = step.port;
        FtHandle h = 0;
        ASSERT_EQ(adapter->Open(0, &h), FT_OK);
        EXPECT_EQ(fake.openDevice, step.opened);
        ASSERT_EQ(adapter->Close(h), FT_OK);
    }
    EXPECT_EQ(fake.lookups, 1);
}

// The selection falls back to none when a chosen port fails to open, while
// the cable of a port chosen before stays where it was; and a tty another
// process holds open is a line in use whatever the menu says. Steps on one
// adapter, in order: what is in use before each open, and the chip opened.
TEST_F(LibFtdiFakeTest, NoChipWhoseLineMayBeInUseIsOpened)
{
    fake.attached = {&g_deviceA, &g_deviceB};
    std::vector<int> used;
    LibFtdiAdapter::Options options;
    options.selectedPort = [this] { return port; };
    options.usedPorts = [&used] { return used; };
    options.root = tree.Root();
    options.heldTtysMaxAge = std::chrono::milliseconds(0); // every open looks again
    LibFtdiAdapter steps(options);
    const struct {
        const char* name;
        int selected;
        std::vector<int> used;
        bool held; // a process holds /dev/ttyUSB0 (A's tty) open
        std::vector<FakeDevice*> attached;
        FtStatus status;
        FakeDevice* opened;
    } rows[] = {
        {"nothing in use", 0, {}, false, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceA},
        {"COM1 from the settings, selected", 1, {1}, false, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceB},
        {"then COM7 failed: none selected", 0, {1, 7}, false, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceB},
        {"COM1 chosen, then left for COM2", 2, {0, 1, 2}, false, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceB},
        {"out-of-range numbers count as none", 0, {0, -1, 10, 2}, false, {&g_deviceA, &g_deviceB}, FT_OK,
         &g_deviceA},
        {"tty held by another process", 0, {}, true, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceB},
        {"and let go again", 0, {}, false, {&g_deviceA, &g_deviceB}, FT_OK, &g_deviceA},
        {"held, with only its chip attached", 0, {}, true, {&g_deviceA}, FT_DEVICE_NOT_FOUND, nullptr},
        {"used, with only its chip attached", 0, {1}, false, {&g_deviceA}, FT_DEVICE_NOT_FOUND, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        port = row.selected;
        used = row.used;
        fake.attached = row.attached;
        std::filesystem::remove_all(tree.Below("/proc"));
        if (row.held)
            tree.Link("/proc/4711/fd/3", "/dev/ttyUSB0");
        fake.tried.clear();
        FtHandle h = 0;
        ASSERT_EQ(steps.Open(0, &h), row.status);
        EXPECT_EQ(fake.openDevice, row.opened);
        if (row.status == FT_OK) {
            EXPECT_EQ(steps.Close(h), FT_OK);
        } else {
            EXPECT_EQ(std::count(fake.tried.begin(), fake.tried.end(), &g_deviceA), 0)
                << "the serial chip is not even opened";
        }
    }
}

TEST_F(LibFtdiFakeTest, AFailedOpenThatLeftLibusbsHandleOpenClosesIt)
{
    fake.openFailure = -12; // libusb_get_configuration failed: libftdi1 returns with the handle open
    FtHandle h = 0;
    EXPECT_EQ(adapter->Open(0, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(fake.closes, 1);
    fake.openFailure = 0;
    ASSERT_EQ(adapter->Open(0, &h), FT_OK);
    EXPECT_EQ(adapter->Close(h), FT_OK);
}

TEST_F(LibFtdiFakeTest, TheLatencyTimerIsSetOnceForEachDeviceFound)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.latencies, (std::vector<int>{1}));
    fake.attached = {&g_deviceB}; // replugged: its timer is back at 16 ms
    ASSERT_EQ(Transfer(), FT_OK);
    ASSERT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.latencies, (std::vector<int>{1, 1}));
}

} // namespace
