// The libftdi1 backend against a small fake of the libftdi1 calls it makes
// (linked in place of the library): what is kept between transfers, the
// renewed lookup after a device went away, the rate handed over, and the
// bounded read.
#include "devices/ftdi_libftdi.h"

#include <ftdi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace {

struct FakeDevice {
    int id;
};

struct Fake {
    std::vector<FakeDevice*> attached;  // what a lookup finds, in bus order
    bool permissionDenied = false;
    int news = 0, frees = 0, lookups = 0, listFrees = 0, opens = 0, closes = 0, writes = 0;
    bool open = false;
    bool listFreedWhileContextAlive = true;
    int liveContexts = 0;
    std::vector<int> rates;
    std::vector<int> modes;
    std::deque<int> readPieces;  // bytes per ftdi_read_data call; -N fails; empty: 0 bytes
};
Fake* g_fake = nullptr;
FakeDevice g_deviceA{1}, g_deviceB{2}, g_deviceC{3};

libusb_device* Token(FakeDevice* d) { return reinterpret_cast<libusb_device*>(d); }
FakeDevice* Device(libusb_device* t) { return reinterpret_cast<FakeDevice*>(t); }

} // namespace

extern "C" {

ftdi_context* ftdi_new(void)
{
    ++g_fake->news;
    ++g_fake->liveContexts;
    return new ftdi_context{};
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
int ftdi_usb_open_dev(ftdi_context*, libusb_device* dev)
{
    ++g_fake->opens;
    const auto& a = g_fake->attached;
    if (std::find(a.begin(), a.end(), Device(dev)) == a.end())
        return -4; // libusb_open on a device that went away
    if (g_fake->permissionDenied)
        return -4;
    g_fake->open = true;
    return 0;
}
int ftdi_usb_close(ftdi_context*)
{
    ++g_fake->closes;
    g_fake->open = false;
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
int ftdi_read_data(ftdi_context*, unsigned char* buf, int size)
{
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
        adapter = std::make_unique<LibFtdiAdapter>(LibFtdiAdapter::Options{std::chrono::milliseconds(30)});
    }
    void TearDown() override
    {
        adapter.reset();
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
    struct Case {
        const char* name;
        std::deque<int> pieces;
        FtStatus status;
        std::uint32_t got;
    };
    const std::vector<Case> cases = {
        {"pieces with empty answers between", {0, 7, 0, 0, 10, 8}, FT_OK, 25},
        {"more offered than asked", {40}, FT_OK, 25},
        {"device stops answering", {10}, FT_OK, 10},
        {"device vanishes", {6, -4}, FT_IO_ERROR, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtHandle h = 0;
        ASSERT_EQ(adapter->Open(0, &h), FT_OK);
        fake.readPieces = c.pieces;
        std::uint8_t buffer[26] = {};
        std::uint32_t got = 99;
        EXPECT_EQ(adapter->Read(h, buffer, 25, &got), c.status);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(buffer[25], 0) << "nothing beyond count";
        EXPECT_EQ(adapter->Close(h), FT_OK);
    }
}

} // namespace
