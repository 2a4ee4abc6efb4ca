// libtalven-ftdisim.so: the libftdi API over the simulated board. Put in
// place of the real library with LD_PRELOAD, it lets an unmodified program
// (avrdude, built on libftdi 0.20; our libftdi1 backend) drive the board.
//
// Both library generations pass a context pointer to every call, but their
// context structs differ and a 0.20 caller allocates its own; so no field of
// the struct is touched: the state of each context lives here, keyed by the
// pointer. The board is one per process (the process-wide state below is
// the seam), bound to the file named by TALVEN_SIM_BOARD (an in-memory
// factory-fresh board when unset). Further settings for test tooling:
//   TALVEN_SIM_PACING=real      sleep to the deadlines the charged time sets, absorbing oversleep (default: instant)
//   TALVEN_SIM_SAMPLING=after   the opposite sampling model (for a negative test)
//   TALVEN_SIM_PIN_RATE=16      pin bytes per divider baud (default 4)
//   TALVEN_SIM_REPORT=FILE      write chip figures and violations there on
//                               each close and at exit
//   TALVEN_SIM_ADAPTER=absent   no adapter attached
//   TALVEN_SIM_BOARD_ABSENT=1   adapter without a board behind it
// and the fault switches of ftdisim_switches.h (worn flash cells, stuck
// fuses, the adapter pulled out after N calls).
#include "sim/board.h"
#include "sim/ftdi_chip/ftdisim_switches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ftdi_context;
struct ftdi_transfer_control;

// The list node both library generations define: next, then the device.
struct ftdi_device_list {
    ftdi_device_list* next;
    void* dev;
};

namespace {

constexpr int kVendor = 0x0403;
constexpr int kProduct = 0x6001;
constexpr const char* kDescription = "FT232R USB UART";
constexpr const char* kSerial = "TALVEN01";
// libftdi1's context is a few hundred bytes; callers of ftdi_new get this
// much zeroed storage, which we never use ourselves.
constexpr std::size_t kContextStorage = 1024;

// An asynchronous transfer (libftdi1's ftdi_transfer_control, ours).
struct Transfer {
    ftdi_context* ctx = nullptr;
    bool read = false;
    unsigned char* buf = nullptr; // the caller's
    const unsigned char* data = nullptr;
    int size = 0;
    bool ran = false;  // a write that reached the chip
    int result = 0;    // a write's bytes, or < 0
};

struct Context {
    std::unique_ptr<unsigned char[]> storage; // set when ftdi_new made it
    bool open = false;
    bool bitbang = false;       // libftdi's flag: rates are scaled while it is on
    int writeChunk = 4096;
    int readChunk = 4096;       // one bulk read transfer, status bytes included
    Transfer* read = nullptr;   // the read outstanding (libftdi1 has one buffer for it)
    std::vector<Transfer*> writes; // submitted, not yet run
    std::string error;
};

struct Process {
    std::mutex mutex;
    std::unique_ptr<sim::Board> board;
    std::map<const void*, Context> contexts;
    std::map<const void*, std::unique_ptr<ftdi_device_list>> nodes;
    std::map<const void*, std::unique_ptr<Transfer>> transfers;
    std::string reportPath;
    sim::Divider lastDivider;

    ~Process() { WriteReport(); }

    sim::Board& Board()
    {
        if (!board) {
            sim::ChipSettings settings;
            if (const char* pacing = std::getenv("TALVEN_SIM_PACING"); pacing && std::strcmp(pacing, "real") == 0)
                settings.pacing = sim::Pacing::Real;
            if (const char* s = std::getenv("TALVEN_SIM_SAMPLING"); s && std::strcmp(s, "after") == 0)
                settings.sampling = sim::Sampling::AfterApply;
            if (const char* f = std::getenv("TALVEN_SIM_PIN_RATE")) {
                // Pin bytes per divider baud: 4 (measured on R chips) or 16 (the data sheet's figure).
                const double factor = std::strtod(f, nullptr);
                if (factor >= 1.0 && factor <= 64.0)
                    settings.pinBytesPerDividerBaud = factor;
            }
            board = std::make_unique<sim::Board>(settings);
            if (const char* path = std::getenv("TALVEN_SIM_BOARD"); path && *path) {
                std::string error;
                if (!board->AttachFile(path, &error))
                    std::fprintf(stderr, "libtalven-ftdisim: %s\n", error.c_str());
            }
            if (const char* a = std::getenv("TALVEN_SIM_ADAPTER"); a && std::strcmp(a, "absent") == 0)
                board->SetAdapterAbsent(true);
            if (const char* b = std::getenv("TALVEN_SIM_BOARD_ABSENT"); b && std::strcmp(b, "1") == 0)
                board->SetBoardAbsent(true);
            std::string problems;
            sim::ApplyFaultSwitches(sim::ReadFaultSwitches(std::getenv, &problems), *board);
            if (!problems.empty())
                std::fprintf(stderr, "libtalven-ftdisim: %s", problems.c_str());
            if (const char* r = std::getenv("TALVEN_SIM_REPORT"))
                reportPath = r;
        }
        return *board;
    }

    void WriteReport()
    {
        if (!board || reportPath.empty())
            return;
        std::ofstream out(reportPath, std::ios::trunc);
        const sim::ChipInfo chip = board->Chip();
        out << "divider_baud=" << chip.dividerBaud << "\n"
            << "divisor=" << lastDivider.encoded << "\n"
            << "opens=" << chip.opens << "\n"
            << "device_calls=" << chip.deviceCalls << "\n"
            << "bytes_written=" << chip.bytesWritten << "\n"
            << "charged_seconds=" << chip.chargedSeconds << "\n"
            << "violations=" << board->ViolationCount() << "\n";
        for (const sim::Violation& v : board->Violations())
            out << "violation " << sim::ViolationName(v.kind) << " at " << v.time << " s: " << v.detail << "\n";
    }
};

Process& P()
{
    static Process process;
    return process;
}

// Looks up a context; unknown pointers (never initialised) get none.
Context* Find(ftdi_context* ctx)
{
    auto it = P().contexts.find(ctx);
    return it == P().contexts.end() ? nullptr : &it->second;
}

int Fail(Context& c, int code, const char* text)
{
    c.error = text;
    return code;
}

// The shared part of opening: the one device, at index 0.
int OpenDevice(Context& c, int controlTransfers)
{
    sim::Board& board = P().Board();
    if (c.open)
        return Fail(c, -5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
    const sim::ChipStatus st = board.Open(0, controlTransfers);
    if (st == sim::ChipStatus::NotFound)
        return Fail(c, -3, "device not found");
    if (st == sim::ChipStatus::Busy)
        return Fail(c, -5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
    if (st != sim::ChipStatus::Ok)
        return Fail(c, -6, "ftdi_usb_reset failed");
    c.open = true;
    // libftdi sets 9600 baud on open, scaled like any other rate.
    const sim::Divider d = sim::FtdiDivider(c.bitbang ? 9600.0 * 4 : 9600.0);
    P().lastDivider = d;
    if (board.SetDividerBaud(d.baud) != sim::ChipStatus::Ok)
        return Fail(c, -7, "set baudrate failed");
    return 0;
}

// A transfer to an adapter that was pulled out fails as libusb's does; the
// context stays open until the caller closes it, as with libftdi.
int GoneOrClosed(Context& c, int gone, const char* goneText, int closed)
{
    if (!c.open)
        return Fail(c, closed, "USB device unavailable");
    return Fail(c, gone, goneText);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int ftdi_init(ftdi_context* ctx)
{
    if (ctx == nullptr)
        return -1;
    std::lock_guard lock(P().mutex);
    Context& c = P().contexts[ctx];
    c.open = false;
    c.bitbang = false;
    c.error.clear();
    return 0;
}

__attribute__((visibility("default"))) ftdi_context* ftdi_new(void)
{
    std::lock_guard lock(P().mutex);
    auto storage = std::make_unique<unsigned char[]>(kContextStorage);
    auto* ctx = reinterpret_cast<ftdi_context*>(storage.get());
    Context& c = P().contexts[ctx];
    c.storage = std::move(storage);
    return ctx;
}

__attribute__((visibility("default"))) void ftdi_deinit(ftdi_context* ctx)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return;
    if (c->open) {
        P().Board().Close();
        c->open = false;
    }
    if (!c->storage)
        P().contexts.erase(ctx);
}

__attribute__((visibility("default"))) void ftdi_free(ftdi_context* ctx)
{
    ftdi_deinit(ctx);
    std::lock_guard lock(P().mutex);
    P().contexts.erase(ctx);
}

__attribute__((visibility("default"))) int ftdi_set_interface(ftdi_context* ctx, int interface)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return -2;
    // The board's chip has one interface; ANY and A name it.
    if (interface < 0 || interface > 4)
        return Fail(*c, -1, "Unknown interface");
    if (interface > 1)
        return Fail(*c, -1, "Interface does not exist on this chip");
    return 0;
}

__attribute__((visibility("default"))) int ftdi_usb_find_all(ftdi_context* ctx, ftdi_device_list** devlist,
                                                             int vendor, int product)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (devlist == nullptr)
        return -1;
    *devlist = nullptr;
    if (c == nullptr)
        return -4;
    const bool ours = (vendor == 0 && product == 0) || (vendor == kVendor && product == kProduct);
    if (!ours || !P().Board().AdapterPresent())
        return 0;
    auto node = std::make_unique<ftdi_device_list>();
    node->next = nullptr;
    node->dev = &P(); // a token the open call recognises
    *devlist = node.get();
    P().nodes[node.get()] = std::move(node);
    return 1;
}

__attribute__((visibility("default"))) void ftdi_list_free2(ftdi_device_list* devlist)
{
    std::lock_guard lock(P().mutex);
    while (devlist != nullptr) {
        ftdi_device_list* next = devlist->next;
        P().nodes.erase(devlist);
        devlist = next;
    }
}

__attribute__((visibility("default"))) void ftdi_list_free(ftdi_device_list** devlist)
{
    if (devlist == nullptr)
        return;
    ftdi_list_free2(*devlist);
    *devlist = nullptr;
}

__attribute__((visibility("default"))) int ftdi_usb_open_dev(ftdi_context* ctx, void* dev)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return -8;
    if (dev != &P())
        return Fail(*c, -4, "libusb_open() failed");
    // A device that went away since the list was made fails to open.
    const int r = OpenDevice(*c, 1); // the reset; the rate follows
    return r == -3 ? Fail(*c, -4, "libusb_open() failed") : r;
}

__attribute__((visibility("default"))) int ftdi_usb_open_desc_index(ftdi_context* ctx, int vendor, int product,
                                                                    const char* description, const char* serial,
                                                                    unsigned int index)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return -11;
    const bool match = vendor == kVendor && product == kProduct && index == 0 &&
                       (description == nullptr || std::strcmp(description, kDescription) == 0) &&
                       (serial == nullptr || std::strcmp(serial, kSerial) == 0);
    if (!match || !P().Board().AdapterPresent())
        return Fail(*c, -3, "device not found");
    // Each string compared is a descriptor read, then the reset.
    const int transfers = 1 + (description ? 1 : 0) + (serial ? 1 : 0);
    return OpenDevice(*c, transfers);
}

__attribute__((visibility("default"))) int ftdi_usb_open_desc(ftdi_context* ctx, int vendor, int product,
                                                              const char* description, const char* serial)
{
    return ftdi_usb_open_desc_index(ctx, vendor, product, description, serial, 0);
}

__attribute__((visibility("default"))) int ftdi_usb_open(ftdi_context* ctx, int vendor, int product)
{
    return ftdi_usb_open_desc_index(ctx, vendor, product, nullptr, nullptr, 0);
}

__attribute__((visibility("default"))) int ftdi_usb_close(ftdi_context* ctx)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return -3;
    if (!c->open)
        return 0;
    c->open = false;
    const sim::ChipStatus st = P().Board().Close();
    P().WriteReport();
    return st == sim::ChipStatus::Ok ? 0 : Fail(*c, -1, "usb_release failed");
}

__attribute__((visibility("default"))) int ftdi_set_bitmode(ftdi_context* ctx, unsigned char bitmask,
                                                            unsigned char mode)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -2, "USB device unavailable") : -2;
    const sim::ChipStatus st = P().Board().SetBitMode(bitmask, mode);
    if (st == sim::ChipStatus::Gone)
        return GoneOrClosed(*c, -1, "unable to enter bitbang mode. Perhaps not a BM type chip?", -2);
    if (st != sim::ChipStatus::Ok)
        return Fail(*c, -1, "unable to enter bitbang mode. Perhaps not a BM type chip?");
    c->bitbang = mode != 0;
    return 0;
}

__attribute__((visibility("default"))) int ftdi_disable_bitbang(ftdi_context* ctx)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -2, "USB device unavailable") : -2;
    const sim::ChipStatus st = P().Board().SetBitMode(0, 0);
    if (st != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -1, "unable to leave bitbang mode. Perhaps not a BM type chip?", -2);
    c->bitbang = false;
    return 0;
}

__attribute__((visibility("default"))) int ftdi_set_baudrate(ftdi_context* ctx, int baudrate)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -3, "USB device unavailable") : -3;
    // libftdi's quirk: while bit-bang is on, the rate is taken four times.
    const double requested = c->bitbang ? 4.0 * baudrate : static_cast<double>(baudrate);
    if (baudrate <= 0)
        return Fail(*c, -1, "Silly baudrate <= 0.");
    const sim::Divider d = sim::FtdiDivider(requested);
    if (d.baud < requested * 0.95 || d.baud > requested * 1.05)
        return Fail(*c, -1, "Unsupported baudrate. Note: bitbang baudrates are automatically multiplied by 4");
    const sim::ChipStatus st = P().Board().SetDividerBaud(d.baud);
    if (st != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -2, "Setting new baudrate failed", -3);
    P().lastDivider = d;
    return 0;
}

__attribute__((visibility("default"))) int ftdi_set_latency_timer(ftdi_context* ctx, unsigned char latency)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr)
        return -3;
    if (latency < 1)
        return Fail(*c, -1, "latency out of range. Only valid for 1-255");
    if (!c->open)
        return Fail(*c, -3, "USB device unavailable");
    if (P().Board().SetLatencyTimer(latency) != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -2, "unable to set latency timer", -3);
    return 0;
}

__attribute__((visibility("default"))) int ftdi_get_latency_timer(ftdi_context* ctx, unsigned char* latency)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -2, "USB device unavailable") : -2;
    if (P().Board().ControlTransfer() != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -1, "reading latency timer failed", -2);
    if (latency)
        *latency = static_cast<unsigned char>(P().Board().Chip().latencyMs);
    return 0;
}

__attribute__((visibility("default"))) int ftdi_write_data(ftdi_context* ctx, const unsigned char* buf, int size)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -666, "USB device unavailable") : -666;
    if (buf == nullptr && size > 0)
        return Fail(*c, -1, "usb bulk write failed");
    // libftdi sends in chunks; each chunk is a bulk transfer of its own.
    int offset = 0;
    while (offset < size) {
        const int chunk = std::min(c->writeChunk, size - offset);
        std::size_t written = 0;
        const sim::ChipStatus st = P().Board().Write(buf + offset, static_cast<std::size_t>(chunk), &written);
        if (st == sim::ChipStatus::TimedOut)
            return Fail(*c, -1, "usb bulk write failed"); // libusb's time-out; the device stays open
        if (st != sim::ChipStatus::Ok)
            return GoneOrClosed(*c, -1, "usb bulk write failed", -666);
        offset += static_cast<int>(written);
    }
    return offset;
}

__attribute__((visibility("default"))) int ftdi_read_data(ftdi_context* ctx, unsigned char* buf, int size)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -666, "USB device unavailable") : -666;
    if (size <= 0 || buf == nullptr)
        return 0; // nothing asked: libftdi answers from its buffer, no transfer
    // libftdi's loop: what an earlier transfer left in its buffer, then
    // bulk transfers until the request is met or one brings status bytes
    // only.
    sim::Board& board = P().Board();
    const auto want = static_cast<std::size_t>(size);
    std::size_t offset = board.TakeReceived(buf, want);
    while (offset < want) {
        std::size_t got = 0;
        const sim::ChipStatus st = board.ReadTransfer(static_cast<std::size_t>(c->readChunk), &got);
        if (st != sim::ChipStatus::Ok)
            return GoneOrClosed(*c, -1, "usb bulk read failed", -666);
        if (got == 0)
            break;
        offset += board.TakeReceived(buf + offset, want - offset);
    }
    return static_cast<int>(offset);
}

__attribute__((visibility("default"))) int ftdi_read_pins(ftdi_context* ctx, unsigned char* pins)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -2, "USB device unavailable") : -2;
    std::uint8_t value = 0;
    if (P().Board().ReadPins(&value) != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -1, "read pins failed", -2);
    if (pins)
        *pins = value;
    return 0;
}

__attribute__((visibility("default"))) int ftdi_usb_purge_buffers(ftdi_context* ctx)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open)
        return c ? Fail(*c, -3, "USB device unavailable") : -3;
    if (P().Board().Purge() != sim::ChipStatus::Ok)
        return GoneOrClosed(*c, -1, "FTDI purge of RX buffer failed", -3);
    return 0;
}

__attribute__((visibility("default"))) int ftdi_tcioflush(ftdi_context* ctx) { return ftdi_usb_purge_buffers(ctx); }

__attribute__((visibility("default"))) int ftdi_read_data_set_chunksize(ftdi_context* ctx, unsigned int chunksize)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || chunksize == 0 || chunksize > 1u << 20)
        return -1;
    c->readChunk = static_cast<int>(chunksize);
    return 0;
}

__attribute__((visibility("default"))) int ftdi_read_data_get_chunksize(ftdi_context* ctx, unsigned int* chunksize)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || chunksize == nullptr)
        return -1;
    *chunksize = static_cast<unsigned int>(c->readChunk);
    return 0;
}

__attribute__((visibility("default"))) int ftdi_write_data_get_chunksize(ftdi_context* ctx, unsigned int* chunksize)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || chunksize == nullptr)
        return -1;
    *chunksize = static_cast<unsigned int>(c->writeChunk);
    return 0;
}

// --- asynchronous transfers (libftdi1) ---
//
// A write submitted while a read is outstanding runs at once with the read
// draining the chip as the pins fill it (the read takes its samples from
// the host's buffer when it is done); a write submitted before any read
// waits for the read's submit, or runs alone (and may stall) when it is
// done first. Both the submit that runs a write and the done of a read
// wait out the chip's time under real pacing; between them the caller does
// nothing in our uses, so the time is the same as libusb's.

__attribute__((visibility("default"))) ftdi_transfer_control* ftdi_read_data_submit(ftdi_context* ctx,
                                                                                   unsigned char* buf, int size);

namespace {

Transfer* NewTransfer(ftdi_context* ctx, bool read, int size)
{
    auto t = std::make_unique<Transfer>();
    t->ctx = ctx;
    t->read = read;
    t->size = size;
    Transfer* raw = t.get();
    P().transfers[raw] = std::move(t);
    return raw;
}

// Runs a submitted write; with a read outstanding its samples stream to it.
void RunWrite(Context& c, Transfer& w)
{
    w.ran = true;
    sim::Board& board = P().Board();
    std::size_t written = 0;
    sim::ChipStatus st;
    if (c.read != nullptr) {
        const std::size_t wants = static_cast<std::size_t>(c.read->size);
        const std::size_t have = std::min(wants, board.Received());
        st = board.WriteReadingAlong(w.data, static_cast<std::size_t>(w.size), &written, wants - have);
    } else {
        st = board.Write(w.data, static_cast<std::size_t>(w.size), &written);
    }
    if (st == sim::ChipStatus::Ok)
        w.result = static_cast<int>(written);
    else
        w.result = st == sim::ChipStatus::TimedOut || c.open ? Fail(c, -1, "usb bulk write failed") : -666;
}

void Forget(Transfer* t)
{
    if (Context* c = Find(t->ctx)) {
        if (c->read == t)
            c->read = nullptr;
        std::erase(c->writes, t);
    }
    P().transfers.erase(t);
}

} // namespace

__attribute__((visibility("default"))) ftdi_transfer_control* ftdi_write_data_submit(ftdi_context* ctx,
                                                                                    unsigned char* buf, int size)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open || (buf == nullptr && size > 0) || size < 0)
        return nullptr;
    Transfer* w = NewTransfer(ctx, false, size);
    w->data = buf;
    if (c->read != nullptr)
        RunWrite(*c, *w);
    else
        c->writes.push_back(w);
    return reinterpret_cast<ftdi_transfer_control*>(w);
}

__attribute__((visibility("default"))) ftdi_transfer_control* ftdi_read_data_submit(ftdi_context* ctx,
                                                                                   unsigned char* buf, int size)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || !c->open || buf == nullptr || size <= 0 || c->read != nullptr)
        return nullptr;
    Transfer* r = NewTransfer(ctx, true, size);
    r->buf = buf;
    c->read = r;
    // Writes submitted just before run now, the read draining them.
    std::vector<Transfer*> writes;
    writes.swap(c->writes);
    for (Transfer* w : writes)
        RunWrite(*c, *w);
    return reinterpret_cast<ftdi_transfer_control*>(r);
}

__attribute__((visibility("default"))) int ftdi_transfer_data_done(ftdi_transfer_control* tc)
{
    std::lock_guard lock(P().mutex);
    auto it = P().transfers.find(tc);
    if (it == P().transfers.end())
        return -1;
    Transfer* t = it->second.get();
    Context* c = Find(t->ctx);
    int result = -1;
    if (c != nullptr && !t->read) {
        if (!t->ran && c->open)
            RunWrite(*c, *t);
        result = t->ran ? t->result : -1;
    } else if (c != nullptr && c->open) {
        // libftdi1 resubmits the read until it has its size: what arrived,
        // then transfers while the chip has samples to give. A read that
        // can never be met would wait for ever there; here it fails at the
        // read time-out, so that a wrong count shows as an error.
        sim::Board& board = P().Board();
        const auto want = static_cast<std::size_t>(t->size);
        std::size_t offset = board.TakeReceived(t->buf, want);
        bool failed = false;
        while (offset < want && board.PendingInChip() > 0) {
            std::size_t got = 0;
            if (board.ReadTransfer(static_cast<std::size_t>(c->readChunk), &got) != sim::ChipStatus::Ok) {
                failed = true;
                break;
            }
            offset += board.TakeReceived(t->buf + offset, want - offset);
        }
        if (!failed && offset < want) {
            if (board.AdapterPresent())
                board.WaitFor(board.Settings().usbReadTimeoutSeconds);
            failed = true; // pulled out: libusb's transfer fails at once
        }
        result = failed ? Fail(*c, -1, "usb bulk read failed") : static_cast<int>(offset);
    }
    Forget(t);
    return result;
}

__attribute__((visibility("default"))) void ftdi_transfer_data_cancel(ftdi_transfer_control* tc, void* /*timeout*/)
{
    std::lock_guard lock(P().mutex);
    auto it = P().transfers.find(tc);
    if (it != P().transfers.end())
        Forget(it->second.get());
}

__attribute__((visibility("default"))) int ftdi_write_data_set_chunksize(ftdi_context* ctx, unsigned int chunksize)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    if (c == nullptr || chunksize == 0 || chunksize > 1u << 20)
        return -1;
    c->writeChunk = static_cast<int>(chunksize);
    return 0;
}

__attribute__((visibility("default"))) const char* ftdi_get_error_string(ftdi_context* ctx)
{
    std::lock_guard lock(P().mutex);
    Context* c = Find(ctx);
    return c ? c->error.c_str() : "";
}

// --- inspection and control for test tooling ---

__attribute__((visibility("default"))) double talven_sim_divider_baud(void)
{
    std::lock_guard lock(P().mutex);
    return P().Board().Chip().dividerBaud;
}

__attribute__((visibility("default"))) unsigned talven_sim_divisor(void)
{
    std::lock_guard lock(P().mutex);
    return P().lastDivider.encoded;
}

__attribute__((visibility("default"))) int talven_sim_device_open(void)
{
    std::lock_guard lock(P().mutex);
    return P().Board().Chip().open ? 1 : 0;
}

__attribute__((visibility("default"))) unsigned long talven_sim_open_count(void)
{
    std::lock_guard lock(P().mutex);
    return static_cast<unsigned long>(P().Board().Chip().opens);
}

__attribute__((visibility("default"))) double talven_sim_charged_seconds(void)
{
    std::lock_guard lock(P().mutex);
    return P().Board().Chip().chargedSeconds;
}

__attribute__((visibility("default"))) unsigned long talven_sim_violation_count(void)
{
    std::lock_guard lock(P().mutex);
    return static_cast<unsigned long>(P().Board().ViolationCount());
}

__attribute__((visibility("default"))) void talven_sim_set_adapter_absent(int absent)
{
    std::lock_guard lock(P().mutex);
    P().Board().SetAdapterAbsent(absent != 0);
}

__attribute__((visibility("default"))) void talven_sim_pull_out_after(int calls)
{
    std::lock_guard lock(P().mutex);
    P().Board().PullOutAfter(calls);
}

__attribute__((visibility("default"))) void talven_sim_set_board_absent(int absent)
{
    std::lock_guard lock(P().mutex);
    P().Board().SetBoardAbsent(absent != 0);
}

__attribute__((visibility("default"))) void talven_sim_set_real_pacing(int real)
{
    std::lock_guard lock(P().mutex);
    sim::ChipSettings s = P().Board().Settings();
    s.pacing = real ? sim::Pacing::Real : sim::Pacing::Instant;
    P().Board().SetSettings(s);
}

} // extern "C"
