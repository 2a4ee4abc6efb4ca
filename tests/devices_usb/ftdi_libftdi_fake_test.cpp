// The libftdi1 backend against a small fake of the libftdi1 calls it makes
// (linked in place of the library): what is kept between transfers, the
// renewed lookup after a device went away, the rate handed over, the
// bounded read, the latency timer, and synchronous writes read along.
#include "devices/ftdi_libftdi.h"

#include <ftdi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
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
    // Starts true and is only ever cleared, so a single release in the wrong order stays visible
    // to the end of the test.
    bool listFreedWhileContextAlive = true;
    int liveContexts = 0;
    std::vector<int> rates;
    std::vector<int> modes;
    std::deque<int> readPieces;  // bytes per ftdi_read_data call; -N fails; empty: 0 bytes
    int readCalls = 0;
    std::vector<int> latencies;
    // Asynchronous transfers: what was called, in order ("R25" read
    // submitted for 25, "W25", "dW", "dR", "cR" cancel), and injected
    // results (>= 0: the size as asked).
    std::vector<std::string> async;
    bool readSubmitFails = false, writeSubmitFails = false;
    int writeDoneResult = 0, readDoneResult = 0;
    std::vector<unsigned char> lastWrite;
    unsigned char latch = 0; // the pins before the last write
    // Raised by each successful submit and lowered by each completion or cancel, so zero at the
    // end means no transfer was leaked.
    int liveTransfers = 0;
};
Fake* g_fake = nullptr;
FakeDevice g_deviceA{1}, g_deviceB{2}, g_deviceC{3};

// The pointer is a mere token: it may be compared and cast back with Device, but never
// dereferenced as a libusb_device.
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
    // Appending through the tail pointer keeps the list in the order of `attached`. With nothing
    // attached the list stays null and the result is 0, which is not an error.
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
    // Freeing the real list releases libusb device references, which needs the context they came
    // from. A list freed after the last ftdi_free is therefore recorded as a wrong order.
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
    // Counted before the checks, so failed attempts are included. A vanished device and a refused
    // one both give -4, so this result alone does not tell them apart.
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
int ftdi_set_latency_timer(ftdi_context*, unsigned char latency)
{
    // Logged before the open check, so a call made on a closed device would still show up in the
    // list.
    g_fake->latencies.push_back(latency);
    return g_fake->open ? 0 : -3;
}
ftdi_transfer_control* ftdi_read_data_submit(ftdi_context*, unsigned char* buf, int size)
{
    // The attempt is logged before it can fail, which is why the failure table expects "R25" even
    // where no read could be submitted.
    g_fake->async.push_back("R" + std::to_string(size));
    if (g_fake->readSubmitFails || !g_fake->open)
        return nullptr;
    ++g_fake->liveTransfers;
    return new ftdi_transfer_control{0, buf, size, 0, nullptr, nullptr};
}
ftdi_transfer_control* ftdi_write_data_submit(ftdi_context*, unsigned char* buf, int size)
{
    g_fake->async.push_back("W" + std::to_string(size));
    if (g_fake->writeSubmitFails || !g_fake->open)
        return nullptr;
    // The latch must take the old last byte before lastWrite is replaced below. After a frame of
    // {1, 2, 3}, the next write's first sample is 3; before a second write the latch is still 0.
    if (!g_fake->lastWrite.empty())
        g_fake->latch = g_fake->lastWrite.back();
    g_fake->lastWrite.assign(buf, buf + size);
    ++g_fake->liveTransfers;
    return new ftdi_transfer_control{0, buf, size, 0, nullptr, nullptr};
}
int ftdi_transfer_data_done(ftdi_transfer_control* tc)
{
    // The log tells the two kinds apart: a wait directly after a "W" entry completes the write,
    // and the next wait finds "dW" last and counts as the read. A test's expected order thus
    // depends on the write being waited for first.
    const bool write = tc->buf == g_fake->lastWrite.data() || g_fake->async.back()[0] == 'W';
    g_fake->async.push_back(write ? "dW" : "dR");
    int result = write ? g_fake->writeDoneResult : g_fake->readDoneResult;
    // An injected 0 stands for the full size, and anything larger is cut to it: for 25 bytes
    // asked, 0 gives 25, 12 gives 12, and -7 passes through unchanged as a failure.
    if (result >= 0)
        result = std::min(result == 0 ? tc->size : result, tc->size);
    // Samples come from lastWrite, so the read may be at most one byte longer than the last write,
    // or the index would run past its end. Writing {1, 2, 3} with latch 0 reads back {0, 1, 2}.
    if (!write && result > 0) {
        // One sample a byte written, one byte behind: the pins before it.
        for (int i = 0; i < result; ++i)
            tc->buf[i] = i == 0 ? g_fake->latch : g_fake->lastWrite[static_cast<std::size_t>(i - 1)];
    }
    // The control block is freed on success and failure alike, so the caller must not touch or
    // cancel it after waiting.
    --g_fake->liveTransfers;
    delete tc;
    return result;
}
void ftdi_transfer_data_cancel(ftdi_transfer_control* tc, struct timeval*)
{
    g_fake->async.push_back("cR");
    --g_fake->liveTransfers;
    delete tc;
}
int ftdi_read_data(ftdi_context*, unsigned char* buf, int size)
{
    ++g_fake->readCalls;
    if (!g_fake->open)
        return -666;
    if (g_fake->readPieces.empty())
        return 0;
    // Each call uses up one piece, and what exceeds the size asked is lost rather than kept for
    // the next call: a piece of 40 with 25 asked returns 25.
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
        // Nothing was opened, so there is nothing to close and the later calls are skipped.
        if (st != FT_OK)
            return st;
        std::uint8_t frame[25] = {};
        std::uint32_t n = 0;
        // The braced list makes all four calls, left to right, before the loop body first runs.
        // Close is therefore reached even when an earlier call failed, and the loop keeps the
        // first failure as the result. The mode goes before the rate because the rate handed over
        // depends on it.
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

    // Destroyed here rather than in TearDown so that the releases can be counted.
    adapter.reset();
    EXPECT_EQ(fake.frees, 1);
    EXPECT_EQ(fake.listFrees, 1);
    EXPECT_TRUE(fake.listFreedWhileContextAlive);
}

TEST_F(LibFtdiFakeTest, HandsLibftdiAQuarterOfTheRateWhileBitBangIsOn)
{
    // In bit-bang modes libftdi1 multiplies the rate by four itself, so 9600 goes over as 2400 and
    // 38400 as 9600. Mode 0 is no bit-bang, and 9600 goes over whole.
    ASSERT_EQ(Transfer(4, 9600), FT_OK);
    ASSERT_EQ(Transfer(1, 38400), FT_OK);
    ASSERT_EQ(Transfer(0, 9600), FT_OK);
    EXPECT_EQ(fake.rates, (std::vector<int>{2400, 9600, 9600}));
    EXPECT_EQ(fake.modes, (std::vector<int>{4, 1, 0}));
}

TEST_F(LibFtdiFakeTest, LooksAgainWhenTheCachedDeviceWentAway)
{
    ASSERT_EQ(Transfer(), FT_OK);
    // The cached token for the first device no longer matches anything attached, so its open fails
    // and a second lookup finds the new one.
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
    // The lookup still finds the device, so the status is "not opened" rather than "not found".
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
    // This failed open leaves `first` as it was, so the write below still tries the stale handle
    // while `second` is open.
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
    // An empty answer does not end a read: 7 + 10 + 8 reaches 25 across the zeros. Once the pieces
    // run out the fake answers 0 for good, so {10} ends with a short count and FT_OK, while an
    // error keeps the 6 bytes already received.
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

TEST_F(LibFtdiFakeTest, SynchronousWritesAreReadAlongAndTheFollowingReadsReturnTheirSamples)
{
    // A page frame of 12,384 pin bytes: more than the chip buffers.
    std::vector<std::uint8_t> frame(12384);
    // The step of 13 is odd, so any 256 neighbouring bytes all differ and a lost or shifted sample
    // shows up.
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

    // Read in two parts, as they come: the samples in order, no USB read.
    std::vector<std::uint8_t> got(frame.size());
    ASSERT_EQ(adapter->Read(h, got.data(), 100, &n), FT_OK);
    EXPECT_EQ(n, 100u);
    ASSERT_EQ(adapter->Read(h, got.data() + 100, static_cast<std::uint32_t>(frame.size() - 100), &n), FT_OK);
    EXPECT_EQ(n, frame.size() - 100);
    EXPECT_EQ(got[0], 0);
    // Each sample is the byte before it, so got[1] is frame[0], and the frame's last byte is never
    // sampled.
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
    EXPECT_EQ(fake.liveTransfers, 0);
}

TEST_F(LibFtdiFakeTest, AFailedSynchronousWriteCancelsItsReadAndKeepsNoSamples)
{
    const struct {
        const char* name;
        bool readSubmitFails, writeSubmitFails;
        int writeDone, readDone;
        std::vector<std::string> calls;
        std::uint32_t written;
    } rows[] = {
        {"read cannot be submitted", true, false, 0, 0, {"R25"}, 0},
        {"write cannot be submitted", false, true, 0, 0, {"R25", "W25", "cR"}, 0},
        {"write fails", false, false, -7, 0, {"R25", "W25", "dW", "cR"}, 0},
        {"write stops short", false, false, 12, 0, {"R25", "W25", "dW", "cR"}, 12},
        {"read fails", false, false, 0, -4, {"R25", "W25", "dW", "dR"}, 25},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The log and the injected results outlive a row, so each row sets them all afresh.
        fake.async.clear();
        fake.readSubmitFails = row.readSubmitFails;
        fake.writeSubmitFails = row.writeSubmitFails;
        fake.writeDoneResult = row.writeDone;
        fake.readDoneResult = row.readDone;
        FtHandle h = 0;
        ASSERT_EQ(adapter->Open(0, &h), FT_OK);
        ASSERT_EQ(adapter->SetBitMode(h, 0xC8, 4), FT_OK);
        std::uint8_t frame[25] = {1, 2, 3};
        std::uint32_t n = 99;
        EXPECT_EQ(adapter->Write(h, frame, 25, &n), FT_IO_ERROR);
        EXPECT_EQ(n, row.written);
        EXPECT_EQ(fake.async, row.calls);
        EXPECT_EQ(fake.liveTransfers, 0) << "every transfer waited for or cancelled";
        std::uint8_t in[25];
        // The fake has no read pieces queued, so any byte returned here could only be a sample
        // wrongly kept from the failed write.
        EXPECT_EQ(adapter->Read(h, in, 25, &n), FT_OK);
        EXPECT_EQ(n, 0u) << "no samples kept";
        EXPECT_EQ(adapter->Close(h), FT_OK);
    }
}

TEST_F(LibFtdiFakeTest, TheLatencyTimerIsSetOnceForEachDeviceFound)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Transfer(), FT_OK);
    // Three transfers reopen the device three times but leave one entry, so the setting goes with
    // the lookup and not with the open.
    EXPECT_EQ(fake.latencies, (std::vector<int>{1}));
    fake.attached = {&g_deviceB}; // replugged: its timer is back at 16 ms
    ASSERT_EQ(Transfer(), FT_OK);
    ASSERT_EQ(Transfer(), FT_OK);
    EXPECT_EQ(fake.latencies, (std::vector<int>{1, 1}));
}

} // namespace
