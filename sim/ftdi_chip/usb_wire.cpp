#include "sim/ftdi_chip/usb_wire.h"

#include "sim/ftdi_chip/usb_requests.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/usbdevice_fs.h>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <umockdev.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Modem status and line status at the head of every IN packet: the low
// nibble of the first reads 0001; the transmitter is empty (THRE, TEMT).
constexpr std::uint8_t kModemStatus = 0x01;
constexpr std::uint8_t kLineStatus = 0x60;

template <typename T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* owned) : p(owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& o) noexcept
    {
        if (this != &o) {
            reset();
            p = std::exchange(o.p, nullptr);
        }
        return *this;
    }
    ~GObjectRef() { reset(); }
    void reset()
    {
        if (p)
            g_object_unref(p);
        p = nullptr;
    }
    T* release() { return std::exchange(p, nullptr); }
    explicit operator bool() const { return p != nullptr; }
};

struct SourceDeleter {
    void operator()(GSource* s) const
    {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDeleter>;

struct Conn;

// An URB the client submitted: its struct lives in the client's memory
// (`ud`, resolved); what it returns is kept here until it is reaped.
struct Urb {
    GObjectRef<UMockdevIoctlData> ud;
    Conn* conn = nullptr;
    unsigned char type = 0;
    unsigned char endpoint = 0;
    int capacity = 0;               // buffer_length
    std::vector<std::uint8_t> out;  // bulk OUT data
    std::size_t fed = 0;            // OUT bytes the chip has taken
    bool idle = false;              // IN: waits for the latency timer
    int status = 0;
    int actual = 0;
    std::size_t copyOffset = 0;     // where `in` goes in the client's buffer
    std::vector<std::uint8_t> in;   // IN data (with status bytes) or control data
    Clock::time_point due;
};
using UrbPtr = std::unique_ptr<Urb>;

// A client's ioctl answered later: a reap waiting for a completion, or a
// synchronous control transfer waiting for the chip's deadline.
struct Hold {
    GObjectRef<UMockdevIoctlClient> client;
    enum class Kind { ReapNoDelay, Reap, Result } kind = Kind::ReapNoDelay;
    long result = 0;
    int error = 0;
    Clock::time_point until;
    Clock::time_point armed; // when the client's call reached us
    SourcePtr timer;
};

} // namespace

struct UsbWire::State {
    std::recursive_mutex mutex;
    UMockdevTestbed* testbed = nullptr;
    Board* board = nullptr;
    WireOptions options;
    GMainContext* worker = nullptr; // learned at the first callback
    // The simulation's own time while the chip is idle: handling the
    // client's calls (copying from and to its memory through umockdev) and
    // handing completions over after they were due. It is not the
    // client's, so the chip's next call starts that much earlier.
    Clock::time_point callArrived;  // when the ioctl being handled reached us
    Clock::duration simOwned{};     // such time since the chip's last call
    Clock::time_point countedUntil; // simOwned covers time up to here
    std::weak_ptr<State> self;

    bool plugged = false;
    int devnum = 0;
    std::uint64_t generation = 0;
    // One handler per plugging: a node of an earlier plugging keeps
    // answering its clients (ENODEV).
    std::vector<std::pair<GObjectRef<UMockdevIoctlBase>, gulong>> handlers;
    std::string devnode;
    std::string syspath;

    std::list<Conn*> conns;
    Conn* claimedBy = nullptr;
    std::deque<UrbPtr> ins;  // bulk IN in flight, in submission order
    std::deque<UrbPtr> outs; // bulk OUT in flight
    long transfers = 0;
    WireCounts counts;

    // --- worker-thread operations (mutex held) ---
    void HandleIoctl(UMockdevIoctlClient* client);
    Conn& ConnOf(UMockdevIoctlClient* client);
    void DropConn(Conn& c);
    bool CountTransfer(); // false: pulled out now
    bool AdmitTransfer(UMockdevIoctlClient* client, Conn& c);
    void SubmitUrb(UMockdevIoctlClient* client, Conn& c);
    void Reap(UMockdevIoctlClient* client, Conn& c, bool block);
    void Discard(UMockdevIoctlClient* client, Conn& c);
    void SyncControl(UMockdevIoctlClient* client, Conn& c);
    int Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in, const std::uint8_t* outData);
    bool EnsureClaimed(Conn& c);
    void Progress();
    bool ServeOut();
    bool ServeIn(bool expireIdle);
    void Finish(UrbPtr u);
    void Deliver(UMockdevIoctlClient* client, UrbPtr u);
    void WakeHolds();
    void CountSimTime(Clock::time_point from);
    void StartChipCall();
    void EndIoctl();
    void ArmHold(Conn& c);
    void EndHold(Conn& c);
    void UnplugNow();
    // The chip's calls that the wire makes more than once.
    std::chrono::steady_clock::time_point Deadline() const
    {
        return board->Inspect([](const FtdiChip& chip) { return chip.Deadline(); });
    }
    ChipStatus Purge(FtdiChip::Buffer buffer)
    {
        return board->Drive([&](FtdiChip& chip, PinPeer&) { return chip.Purge(buffer); });
    }
    ChipStatus ControlTransfer()
    {
        return board->Drive([](FtdiChip& chip, PinPeer&) { return chip.ControlTransfer(); });
    }
    void TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets)
    {
        board->Drive([&](FtdiChip& chip, PinPeer&) { chip.TakePackets(maxPackets, data, packets); });
    }
};

namespace {

struct Conn {
    std::weak_ptr<UsbWire::State> state;
    UMockdevIoctlClient* client = nullptr; // not owned: this lives as its object data
    std::uint64_t generation = 0;          // the plugging it opened
    std::deque<UrbPtr> done;
    std::optional<Hold> hold;
};

Clock::time_point Now() { return Clock::now(); }

void ConnDestroyed(gpointer data)
{
    std::unique_ptr<Conn> c(static_cast<Conn*>(data));
    if (auto s = c->state.lock()) {
        std::lock_guard lock(s->mutex);
        s->DropConn(*c);
    }
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    const auto arrived = Clock::now();
    auto* s = static_cast<UsbWire::State*>(data);
    std::lock_guard lock(s->mutex);
    s->callArrived = arrived;
    if (s->worker == nullptr)
        s->worker = g_main_context_ref_thread_default();
    s->HandleIoctl(client);
    s->EndIoctl();
    return TRUE;
}

// A source that fires once at a steady-clock time, in the worker's context.
// GLib's own timers wake in whole milliseconds (it rounds a ready time up
// to the next one), late by up to 1 ms on every transfer the chip completes
// from a timer; a timerfd wakes the worker's poll to the microsecond.
struct TimerSource {
    GSource base;
    int fd;
};

SourcePtr TimerAt(GMainContext* ctx, Clock::time_point at, GSourceFunc fn, gpointer data)
{
    static GSourceFuncs funcs = {nullptr, nullptr,
                                 [](GSource*, GSourceFunc cb, gpointer d) -> gboolean { return cb(d); },
                                 [](GSource* s) {
                                     if (const int fd = reinterpret_cast<TimerSource*>(s)->fd; fd >= 0)
                                         close(fd);
                                 }, nullptr, nullptr};
    GSource* s = g_source_new(&funcs, sizeof(TimerSource));
    auto* t = reinterpret_cast<TimerSource*>(s);
    // steady_clock is CLOCK_MONOTONIC.
    t->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (t->fd < 0 || ns <= 0 || timerfd_settime(t->fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        // No timerfd: GLib's timer, late by up to a millisecond.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - Now()).count();
        g_source_set_ready_time(s, g_get_monotonic_time() + std::max<std::int64_t>(us, 0));
    } else {
        g_source_add_unix_fd(s, t->fd, G_IO_IN);
    }
    g_source_set_callback(s, fn, data, nullptr);
    g_source_attach(s, ctx);
    return SourcePtr(s);
}

template <typename T>
GObjectRef<UMockdevIoctlData> Resolve(UMockdevIoctlData* parent, std::size_t offset = 0)
{
    return GObjectRef<UMockdevIoctlData>(umockdev_ioctl_data_resolve(parent, offset, sizeof(T), nullptr));
}

} // namespace

// --- connections ---

Conn& UsbWire::State::ConnOf(UMockdevIoctlClient* client)
{
    auto* c = static_cast<Conn*>(g_object_get_data(G_OBJECT(client), "talven-usb-conn"));
    if (c == nullptr) {
        auto owned = std::make_unique<Conn>();
        owned->state = self;
        owned->client = client;
        owned->generation = generation;
        c = owned.release();
        g_object_set_data_full(G_OBJECT(client), "talven-usb-conn", c, ConnDestroyed);
        conns.push_back(c);
    }
    return *c;
}

void UsbWire::State::DropConn(Conn& c)
{
    EndHold(c);
    c.done.clear();
    std::erase_if(ins, [&](const UrbPtr& u) { return u->conn == &c; });
    std::erase_if(outs, [&](const UrbPtr& u) { return u->conn == &c; });
    conns.remove(&c);
    if (claimedBy == &c) {
        // Closed without releasing: the kernel releases the interface.
        claimedBy = nullptr;
        if (plugged)
            board->Close();
    }
}

bool UsbWire::State::EnsureClaimed(Conn& c)
{
    if (claimedBy == &c)
        return true;
    if (claimedBy != nullptr)
        return false;
    if (board->Open(0, 0) != ChipStatus::Ok)
        return false;
    claimedBy = &c;
    ++counts.claims;
    return true;
}

// --- the ioctls ---

void UsbWire::State::HandleIoctl(UMockdevIoctlClient* client)
{
    Conn& c = ConnOf(client);
    ++counts.ioctls;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const bool stale = !plugged || c.generation != generation;

    switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // Completions of a device pulled out are still handed back.
        Reap(client, c, request == USBDEVFS_REAPURB);
        return;
    case USBDEVFS_DISCARDURB:
        Discard(client, c);
        return;
    default:
        break;
    }
    if (stale) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_SUBMITURB:
        SubmitUrb(client, c);
        return;
    case USBDEVFS_CONTROL:
        SyncControl(client, c);
        return;
    case USBDEVFS_GET_CAPABILITIES: {
        auto d = Resolve<std::uint32_t>(arg);
        const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
                                   | USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(d.p->data, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        auto d = Resolve<std::uint32_t>(arg);
        std::uint32_t iface = 0;
        std::memcpy(&iface, d.p->data, sizeof iface);
        if (iface != 0)
            umockdev_ioctl_client_complete(client, -1, ENOENT);
        else if (EnsureClaimed(c))
            umockdev_ioctl_client_complete(client, 0, 0);
        else
            umockdev_ioctl_client_complete(client, -1, EBUSY);
        return;
    }
    case USBDEVFS_RELEASEINTERFACE:
        if (claimedBy == &c) {
            claimedBy = nullptr;
            board->Close(); // the board file is written when its memories changed
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    case USBDEVFS_GETDRIVER:
        // No kernel driver bound (the serial driver was detached).
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return;
    case USBDEVFS_IOCTL: {
        auto d = Resolve<usbdevfs_ioctl>(arg);
        usbdevfs_ioctl io{};
        std::memcpy(&io, d.p->data, sizeof io);
        const bool driverCall = io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)
                                || io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT);
        umockdev_ioctl_client_complete(client, -1, driverCall ? ENODATA : ENOTTY);
        return;
    }
    case USBDEVFS_CONNECTINFO: {
        auto d = Resolve<usbdevfs_connectinfo>(arg);
        usbdevfs_connectinfo ci{};
        ci.devnum = static_cast<unsigned>(devnum);
        ci.slow = 0;
        std::memcpy(d.p->data, &ci, sizeof ci);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return;
    }
}

bool UsbWire::State::CountTransfer()
{
    const long n = transfers++;
    if (options.pullAfter >= 0 && n >= options.pullAfter) {
        options.pullAfter = -1;
        UnplugNow();
        return false;
    }
    return true;
}

// A transfer counts toward --pull-after and claims the chip for its
// connection; when it cannot go ahead, the client's ioctl is answered here.
bool UsbWire::State::AdmitTransfer(UMockdevIoctlClient* client, Conn& c)
{
    if (!CountTransfer()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return false;
    }
    if (!EnsureClaimed(c)) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return false;
    }
    return true;
}

void UsbWire::State::SubmitUrb(UMockdevIoctlClient* client, Conn& c)
{
    auto ud = Resolve<usbdevfs_urb>(umockdev_ioctl_client_get_arg(client));
    usbdevfs_urb k{};
    std::memcpy(&k, ud.p->data, sizeof k);
    const bool control = k.type == USBDEVFS_URB_TYPE_CONTROL && k.buffer_length >= 8;
    const bool bulkOut = k.type == USBDEVFS_URB_TYPE_BULK && k.endpoint == usb::kEndpointOut;
    const bool bulkIn = k.type == USBDEVFS_URB_TYPE_BULK && k.endpoint == usb::kEndpointIn;
    if ((!control && !bulkOut && !bulkIn) || k.buffer_length < 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (!AdmitTransfer(client, c))
        return;
    auto u = std::make_unique<Urb>();
    u->conn = &c;
    u->type = k.type;
    u->endpoint = k.endpoint;
    u->capacity = k.buffer_length;
    // An IN transfer's buffer is only written, when it is reaped.
    auto buffer = k.buffer_length > 0 && !bulkIn
                      ? GObjectRef<UMockdevIoctlData>(umockdev_ioctl_data_resolve(
                            ud.p, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(k.buffer_length), nullptr))
                      : GObjectRef<UMockdevIoctlData>();
    u->ud = std::move(ud);
    umockdev_ioctl_client_complete(client, 0, 0);

    StartChipCall();
    if (control) {
        const std::uint8_t* setup = buffer.p->data;
        const int status = Control(setup, &u->in, setup + 8);
        const int wLength = setup[6] | setup[7] << 8;
        u->status = status;
        u->copyOffset = 8;
        u->actual = status < 0 ? 0 : (setup[0] & 0x80) ? static_cast<int>(u->in.size()) : wLength;
        u->due = Deadline();
        Finish(std::move(u));
    } else if (bulkOut) {
        ++counts.bulkOut;
        u->out.assign(buffer.p->data, buffer.p->data + k.buffer_length);
        outs.push_back(std::move(u));
    } else {
        ++counts.bulkIn;
        ins.push_back(std::move(u));
    }
    Progress();
    WakeHolds();
}

// The chip's answer to a control request; the IN data go to `in`.
// Returns 0 or -EPIPE (a stall).
int UsbWire::State::Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in, const std::uint8_t* outData)
{
    (void)outData;
    ++counts.controlTransfers;
    const std::uint8_t type = setup[0], request = setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
    auto answer = [&](std::vector<std::uint8_t> bytes) {
        bytes.resize(std::min(bytes.size(), length));
        *in = std::move(bytes);
        return 0;
    };
    auto stall = [&] {
        ++counts.stalls;
        return -EPIPE;
    };
    auto ok = [](ChipStatus st) { return st == ChipStatus::Ok; };

    if (type == 0x80 && request == 0x06) { // GET_DESCRIPTOR
        const std::uint8_t kind = value >> 8, i = value & 0xFF;
        if (kind == 1)
            return answer(usb::DeviceDescriptor());
        if (kind == 2 && i == 0)
            return answer(usb::ConfigurationDescriptor());
        if (kind == 3) {
            auto d = usb::StringDescriptor(i, options.serial);
            return d.empty() ? stall() : answer(std::move(d));
        }
        return stall();
    }
    if (type == 0x40) {
        switch (request) {
        case usb::kReset:
            if (value == 0)
                return ok(Purge(FtdiChip::Buffer::ToHost)) && ok(Purge(FtdiChip::Buffer::FromHost)) ? 0
                                                                                                                 : stall();
            if (value == 1)
                return ok(Purge(FtdiChip::Buffer::FromHost)) ? 0 : stall();
            if (value == 2)
                return ok(Purge(FtdiChip::Buffer::ToHost)) ? 0 : stall();
            return stall();
        case usb::kModemControl:
        case usb::kFlowControl:
        case usb::kDataCharacteristics:
        case usb::kEventChar:
        case usb::kErrorChar:
            return ok(ControlTransfer()) ? 0 : stall();
        case usb::kBaudRate: {
            const double divisor = usb::DecodeDivisor(value, index);
            const double baud = usb::BaudFromDivisor(divisor);
            counts.rates.push_back({value, index, divisor, baud});
            return ok(board->Drive([&](FtdiChip& chip, PinPeer&) { return chip.SetDividerBaud(baud); })) ? 0 : stall();
        }
        case usb::kSetLatency:
            if (!ok(board->Drive([&](FtdiChip& chip, PinPeer&) { return chip.SetLatencyTimer(value); })))
                return stall();
            counts.latencies.push_back(value);
            return 0;
        case usb::kSetBitMode:
            return ok(board->Drive([&](FtdiChip& chip, PinPeer& pins) { return chip.SetBitMode(value & 0xFF, value >> 8, pins); })) ? 0 : stall();
        default:
            return stall();
        }
    }
    if (type == 0xC0) {
        switch (request) {
        case usb::kPollModemStatus:
            return ok(ControlTransfer()) ? answer({kModemStatus, kLineStatus}) : stall();
        case usb::kGetLatency:
            return ok(ControlTransfer()) ? answer({static_cast<std::uint8_t>(board->Chip().latencyMs)}) : stall();
        case usb::kReadPins: {
            std::uint8_t pins = 0;
            return ok(board->Drive([&](FtdiChip& chip, PinPeer& peer) { return chip.ReadPins(&pins, peer); })) ? answer({pins}) : stall();
        }
        case usb::kReadEeprom:
            return ok(ControlTransfer()) ? answer({0xFF, 0xFF}) : stall(); // a blank EEPROM
        default:
            return stall();
        }
    }
    return stall();
}

// libusb-0.1's synchronous control transfer: answered at the chip's deadline.
void UsbWire::State::SyncControl(UMockdevIoctlClient* client, Conn& c)
{
    auto d = Resolve<usbdevfs_ctrltransfer>(umockdev_ioctl_client_get_arg(client));
    usbdevfs_ctrltransfer ct{};
    std::memcpy(&ct, d.p->data, sizeof ct);
    if (!AdmitTransfer(client, c))
        return;
    GObjectRef<UMockdevIoctlData> data;
    if (ct.wLength > 0)
        data = GObjectRef<UMockdevIoctlData>(
            umockdev_ioctl_data_resolve(d.p, offsetof(usbdevfs_ctrltransfer, data), ct.wLength, nullptr));
    const std::uint8_t setup[8] = {ct.bRequestType, ct.bRequest, static_cast<std::uint8_t>(ct.wValue),
                                   static_cast<std::uint8_t>(ct.wValue >> 8), static_cast<std::uint8_t>(ct.wIndex),
                                   static_cast<std::uint8_t>(ct.wIndex >> 8), static_cast<std::uint8_t>(ct.wLength),
                                   static_cast<std::uint8_t>(ct.wLength >> 8)};
    std::vector<std::uint8_t> in;
    StartChipCall();
    const int status = Control(setup, &in, data ? data.p->data : nullptr);
    long result = ct.wLength;
    if (status == 0 && (ct.bRequestType & 0x80)) {
        if (!in.empty())
            std::memcpy(data.p->data, in.data(), in.size());
        result = static_cast<long>(in.size());
    }
    Hold h;
    h.client = GObjectRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    h.kind = Hold::Kind::Result;
    h.armed = callArrived;
    h.result = status < 0 ? -1 : result;
    h.error = status < 0 ? -status : 0;
    h.until = Deadline();
    if (h.until <= Now() || c.hold) {
        umockdev_ioctl_client_complete(client, h.result, h.error);
        return;
    }
    c.hold = std::move(h);
    ArmHold(c);
}

// --- bulk transfers against the chip ---

void UsbWire::State::Progress()
{
    // Each side may make room or data for the other.
    for (int rounds = 0; rounds < 64; ++rounds) {
        const bool out = ServeOut();
        const bool in = ServeIn(false);
        if (!out && !in)
            break;
    }
}

// Feeds waiting OUT data to the chip as far as it takes them. In
// synchronous bit-bang with no IN transfer outstanding, the chip takes
// only what fits in its two buffers (the pins stop when the one toward the
// host is full); the rest waits in the transfer for a read to make room.
bool UsbWire::State::ServeOut()
{
    bool moved = false;
    while (!outs.empty()) {
        Urb& u = *outs.front();
        const std::size_t remaining = u.out.size() - u.fed;
        const ChipInfo chip = board->Chip();
        const ChipSettings settings = board->Settings();
        const bool sync = chip.mode == 4;
        const bool reading = !ins.empty();
        std::size_t take = remaining;
        if (sync && !reading) {
            const std::size_t rxRoom = settings.rxFifoBytes > chip.rxFill ? settings.rxFifoBytes - chip.rxFill : 0;
            const std::size_t txRoom = settings.txFifoBytes > chip.txFill ? settings.txFifoBytes - chip.txFill : 0;
            take = std::min(remaining, rxRoom + txRoom);
        }
        if (take == 0 && remaining > 0)
            break;
        std::size_t written = 0;
        ChipStatus st = ChipStatus::Ok;
        if (take > 0)
            st = board->Drive([&](FtdiChip& chip, PinPeer& pins) {
                return chip.Write(u.out.data() + u.fed, take, &written, pins,
                                  sync && reading ? HostReads::Outstanding : HostReads::None);
            });
        u.fed += written;
        counts.bytesOut += written;
        moved = moved || written > 0;
        if (st != ChipStatus::Ok && st != ChipStatus::TimedOut) {
            u.status = -EPROTO;
        } else if (u.fed < u.out.size()) {
            break;
        }
        UrbPtr done = std::move(outs.front());
        outs.pop_front();
        done->actual = static_cast<int>(done->fed);
        done->due = Deadline();
        Finish(std::move(done));
        moved = true;
    }
    return moved;
}

// Serves IN transfers from the packets that have reached the host, or
// from what the chip holds. An IN transfer with nothing to come waits for
// the latency timer: it runs out when the host waits for the transfer
// (`expireIdle`), so that an OUT transfer submitted meanwhile still
// streams its samples into it.
bool UsbWire::State::ServeIn(bool expireIdle)
{
    bool moved = false;
    while (!ins.empty()) {
        Urb& u = *ins.front();
        const std::size_t maxPackets = std::max<std::size_t>(1, static_cast<std::size_t>(u.capacity) / usb::kPacketBytes);
        std::vector<std::uint8_t> data;
        std::vector<std::size_t> packets;
        TakePackets(maxPackets, &data, &packets);
        if (packets.empty()) {
            const bool chipHasData = board->Inspect([](const FtdiChip& chip) { return chip.Pending(); }) > 0;
            if (!chipHasData && !expireIdle)
                break;
            if (!chipHasData && !outs.empty())
                break; // samples are still to come from the OUT transfer
            std::size_t got = 0;
            const ChipStatus st = board->Drive([&](FtdiChip& chip, PinPeer& pins) {
                return chip.ReadTransfer(static_cast<std::size_t>(u.capacity), &got, pins);
            });
            if (st != ChipStatus::Ok) {
                u.status = -EPROTO;
            } else {
                TakePackets(maxPackets, &data, &packets);
            }
        }
        // Lay the packets out as on the wire: 2 status bytes and the data.
        std::size_t at = 0;
        for (const std::size_t n : packets) {
            u.in.push_back(kModemStatus);
            u.in.push_back(kLineStatus);
            u.in.insert(u.in.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        const bool endedShort = !packets.empty() && packets.back() < usb::kPacketBytes - 2;
        std::size_t sent = packets.size();
        if (u.status == 0 && !endedShort && sent < maxPackets) {
            // Nothing more by the time the timer ran out: a status-only packet.
            u.in.push_back(kModemStatus);
            u.in.push_back(kLineStatus);
            ++sent;
        }
        counts.packetsIn += sent;
        counts.dataBytesIn += data.size();
        u.actual = static_cast<int>(u.in.size());
        u.due = Deadline();
        UrbPtr done = std::move(ins.front());
        ins.pop_front();
        Finish(std::move(done));
        moved = true;
        expireIdle = false; // later transfers wait for their own turn
    }
    return moved;
}

void UsbWire::State::Finish(UrbPtr u)
{
    Conn* c = u->conn;
    c->done.push_back(std::move(u));
}

// --- reaping ---

void UsbWire::State::Deliver(UMockdevIoctlClient* client, UrbPtr u)
{
    auto* k = reinterpret_cast<usbdevfs_urb*>(u->ud.p->data);
    if (!u->in.empty()) {
        const std::size_t room = static_cast<std::size_t>(std::max(u->capacity, 0));
        const std::size_t n = std::min(u->in.size(), room > u->copyOffset ? room - u->copyOffset : 0);
        if (n < u->in.size() && u->type == USBDEVFS_URB_TYPE_BULK) {
            // A packet larger than the buffer: the host controller's babble.
            u->status = -EOVERFLOW;
            u->actual = static_cast<int>(n);
        }
        if (n > 0) {
            GObjectRef<UMockdevIoctlData> b(umockdev_ioctl_data_resolve(u->ud.p, offsetof(usbdevfs_urb, buffer),
                                                                         u->copyOffset + n, nullptr));
            std::memcpy(b.p->data + u->copyOffset, u->in.data(), n);
        }
    }
    k->actual_length = u->actual;
    k->status = u->status;
    GObjectRef<UMockdevIoctlData> ptr(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr));
    umockdev_ioctl_data_set_ptr(ptr.p, 0, u->ud.p);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbWire::State::Reap(UMockdevIoctlClient* client, Conn& c, bool block)
{
    const auto now = Now();
    auto ready = [&] { return !c.done.empty() && c.done.front()->due <= now; };
    if (!ready() && plugged && c.generation == generation) {
        // The host waits: an IN transfer with nothing to come gets its
        // latency packet now.
        bool mine = false;
        for (const auto& u : ins)
            mine = mine || u->conn == &c;
        if (mine && c.done.empty()) {
            ServeIn(true);
            Progress();
        }
    }
    if (ready()) {
        UrbPtr u = std::move(c.done.front());
        c.done.pop_front();
        Deliver(client, std::move(u));
        return;
    }
    const bool pending = !c.done.empty() || std::any_of(ins.begin(), ins.end(), [&](const UrbPtr& u) {
        return u->conn == &c;
    }) || std::any_of(outs.begin(), outs.end(), [&](const UrbPtr& u) { return u->conn == &c; });
    if (!pending || c.hold) {
        umockdev_ioctl_client_complete(client, -1, (plugged && c.generation == generation) ? EAGAIN : ENODEV);
        return;
    }
    Hold h;
    h.client = GObjectRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    h.kind = block ? Hold::Kind::Reap : Hold::Kind::ReapNoDelay;
    h.armed = callArrived;
    h.until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.holdReapSeconds));
    if (!c.done.empty())
        h.until = block ? c.done.front()->due : std::min(h.until, c.done.front()->due);
    else if (block)
        h.until = now + std::chrono::hours(24);
    ++counts.reapsHeld;
    c.hold = std::move(h);
    ArmHold(c);
}

void UsbWire::State::Discard(UMockdevIoctlClient* client, Conn& c)
{
    // The argument is the URB's address in the client.
    const gulong addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(umockdev_ioctl_client_get_arg(client)->data));
    for (auto* queue : {&ins, &outs}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if ((*it)->conn != &c || (*it)->ud.p->client_addr != addr)
                continue;
            UrbPtr u = std::move(*it);
            queue->erase(it);
            u->status = -ENOENT;
            u->actual = u->endpoint == usb::kEndpointOut ? static_cast<int>(u->fed) : 0;
            u->in.clear();
            u->due = Now();
            Finish(std::move(u));
            umockdev_ioctl_client_complete(client, 0, 0);
            Progress();
            WakeHolds();
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL); // already completed
}

namespace {

gboolean HoldExpired(gpointer data)
{
    auto* c = static_cast<Conn*>(data);
    auto s = c->state.lock();
    if (!s)
        return G_SOURCE_REMOVE;
    std::lock_guard lock(s->mutex);
    if (!c->hold)
        return G_SOURCE_REMOVE;
    // The source is being dispatched: let GLib finish it, drop our reference.
    GSource* src = c->hold->timer.release();
    if (src != nullptr)
        g_source_unref(src);
    s->WakeHolds();
    if (c->hold && !c->hold->timer) {
        Hold& h = *c->hold;
        if (h.kind == Hold::Kind::Result) {
            auto client = std::move(h.client);
            const long result = h.result;
            const int error = h.error;
            const auto armed = h.armed;
            c->hold.reset();
            umockdev_ioctl_client_complete(client.p, result, error);
            s->CountSimTime(armed);
        } else if (h.kind == Hold::Kind::ReapNoDelay || (h.kind == Hold::Kind::Reap && !s->plugged)) {
            auto client = std::move(h.client);
            c->hold.reset();
            umockdev_ioctl_client_complete(client.p, -1, s->plugged ? EAGAIN : ENODEV);
        } else {
            s->ArmHold(*c); // a blocking reap waits on
        }
    }
    return G_SOURCE_REMOVE;
}

} // namespace

// Counts the part of [from, now] after the chip went idle that no other
// span counted yet.
void UsbWire::State::CountSimTime(Clock::time_point from)
{
    const auto now = Clock::now();
    from = std::max({from, Deadline(), countedUntil});
    if (now > from)
        simOwned += now - from;
    countedUntil = std::max(countedUntil, now);
}

// The chip's next call starts the simulation's time earlier (its handling
// of this call so far included), never before its previous call ended.
void UsbWire::State::StartChipCall()
{
    CountSimTime(callArrived);
    board->StartEarlier(simOwned);
    counts.simOwnSeconds += std::chrono::duration<double>(simOwned).count();
    simOwned = {};
}

void UsbWire::State::EndIoctl()
{
    CountSimTime(callArrived);
    // Calls that no client call starts (timers) start on time.
    board->StartEarlier({});
}

void UsbWire::State::ArmHold(Conn& c)
{
    if (!c.hold || worker == nullptr)
        return;
    c.hold->timer = TimerAt(worker, c.hold->until, HoldExpired, &c);
}

void UsbWire::State::EndHold(Conn& c)
{
    if (!c.hold)
        return;
    auto client = std::move(c.hold->client);
    c.hold.reset(); // destroys its timer
    if (client)
        umockdev_ioctl_client_complete(client.p, -1, plugged ? EAGAIN : ENODEV);
}

// Answers held reaps whose transfer is now due or whose device is gone.
void UsbWire::State::WakeHolds()
{
    const auto now = Now();
    const std::vector<Conn*> snapshot(conns.begin(), conns.end());
    for (Conn* c : snapshot) {
        if (!c->hold || c->hold->kind == Hold::Kind::Result)
            continue;
        if (!c->done.empty() && c->done.front()->due <= now) {
            auto client = std::move(c->hold->client);
            const auto armed = c->hold->armed;
            c->hold.reset();
            UrbPtr u = std::move(c->done.front());
            c->done.pop_front();
            Deliver(client.p, std::move(u));
            CountSimTime(armed);
        } else if (!c->done.empty() && c->hold->until > c->done.front()->due) {
            c->hold->until = c->done.front()->due;
            c->hold->timer.reset();
            ArmHold(*c);
        }
    }
}

// --- plugging ---

void UsbWire::State::UnplugNow()
{
    if (!plugged)
        return;
    plugged = false;
    claimedBy = nullptr;
    const auto now = Now();
    // Transfers in flight end as the kernel ends them on a disconnect.
    for (auto* queue : {&ins, &outs}) {
        while (!queue->empty()) {
            UrbPtr u = std::move(queue->front());
            queue->pop_front();
            u->status = -ESHUTDOWN;
            u->actual = 0;
            u->in.clear();
            u->due = now;
            Finish(std::move(u));
        }
    }
    for (Conn* c : conns)
        for (auto& u : c->done)
            if (u->due > now) { // still on its way to the host
                u->status = -ESHUTDOWN;
                u->actual = 0;
                u->in.clear();
                u->due = now;
            }
    board->SetAdapterAbsent(true);
    WakeHolds();
    for (Conn* c : conns)
        if (c->hold && c->hold->kind == Hold::Kind::Result) {
            auto client = std::move(c->hold->client);
            c->hold.reset();
            umockdev_ioctl_client_complete(client.p, -1, ENODEV);
        }
    // The interface first: its link on the bus goes only with it.
    const std::string iface = syspath + "/" + syspath.substr(syspath.rfind('/') + 1) + ":1.0";
    umockdev_testbed_uevent(testbed, iface.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, iface.c_str());
    umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath.c_str());
}

UsbWire::UsbWire(UMockdevTestbed* testbed, Board& board, WireOptions options) : state_(std::make_shared<State>())
{
    state_->self = state_;
    state_->testbed = testbed;
    state_->board = &board;
    state_->options = std::move(options);
    state_->devnum = state_->options.firstDevnum - 1;
    board.SetPacedByCaller(true);
}

UsbWire::~UsbWire()
{
    Unplug();
    std::lock_guard lock(state_->mutex);
    for (Conn* c : state_->conns) {
        c->hold.reset();
        c->done.clear();
    }
    state_->ins.clear();
    state_->outs.clear();
    for (auto& [handler, signal] : state_->handlers)
        g_signal_handler_disconnect(handler.p, signal);
    state_->handlers.clear();
    if (state_->worker != nullptr)
        g_main_context_unref(state_->worker);
    state_->board->SetPacedByCaller(false);
}

bool UsbWire::Plug(std::string* error)
{
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.plugged)
        return true;
    ++s.devnum;
    ++s.generation;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", s.options.bus, s.devnum);
    s.devnode = node;
    const std::string name = std::to_string(s.options.bus) + "-" + s.options.port;
    const std::string devpath = "/devices/usb" + std::to_string(s.options.bus) + "/" + name;
    s.syspath = "/sys" + devpath;

    GObjectRef<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
    const gulong signal = g_signal_connect(handler.p, "handle-ioctl", G_CALLBACK(OnIoctl), &s);
    UMockdevIoctlBase* const h = handler.p;
    s.handlers.emplace_back(std::move(handler), signal);
    GError* err = nullptr;
    // Attached before the device exists, so that no client sees it first.
    if (!umockdev_testbed_attach_ioctl(s.testbed, node, h, &err)) {
        if (error)
            *error = err ? err->message : "cannot attach the ioctl handler";
        g_clear_error(&err);
        return false;
    }
    std::string hex;
    char byte[3];
    for (const auto& part : {usb::DeviceDescriptor(), usb::ConfigurationDescriptor()})
        for (const std::uint8_t b : part) {
            std::snprintf(byte, sizeof byte, "%02X", b); // the node's contents must be upper case
            hex += byte;
        }
    char busdev[32];
    std::snprintf(busdev, sizeof busdev, "%03d/%03d", s.options.bus, s.devnum);
    const std::string description =
        "P: " + devpath + "\n" + "N: bus/usb/" + busdev + "=" + hex + "\n" + "E: SUBSYSTEM=usb\n"
        + "E: DEVTYPE=usb_device\n" + "E: DEVNAME=" + node + "\n" + "E: BUSNUM=" + std::string(busdev, 3) + "\n"
        + "E: DEVNUM=" + std::string(busdev + 4, 3) + "\n" + "E: PRODUCT=403/6001/600\n" + "E: ID_SERIAL_SHORT="
        + s.options.serial + "\n" + "A: busnum=" + std::to_string(s.options.bus) + "\\n\n" + "A: devnum="
        + std::to_string(s.devnum) + "\\n\n" + "A: speed=12\\n\n" + "A: bConfigurationValue=1\\n\n"
        + "A: bNumConfigurations=1\\n\n" + "A: idVendor=0403\\n\n" + "A: idProduct=6001\\n\n"
        + "A: bcdDevice=0600\\n\n" + "A: manufacturer=FTDI\\n\n" + "A: product=FT232R USB UART\\n\n"
        + "A: serial=" + s.options.serial + "\\n\n" + "H: descriptors=" + hex + "\n";
    if (!umockdev_testbed_add_from_string(s.testbed, description.c_str(), &err)) {
        if (error)
            *error = err ? err->message : "cannot add the device";
        g_clear_error(&err);
        umockdev_testbed_detach_ioctl(s.testbed, node, nullptr);
        return false;
    }
    // Its one interface, where a serial driver's tty would hang.
    const std::string iface = "P: " + devpath + "/" + name + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                              + "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=ff\\n\n";
    if (!umockdev_testbed_add_from_string(s.testbed, iface.c_str(), &err))
        g_clear_error(&err); // libusb does not need it
    s.board->SetAdapterAbsent(false);
    s.plugged = true;
    ++s.counts.plugs;
    return true;
}

namespace {

struct UnplugCall {
    UsbWire::State* state;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

gboolean UnplugInWorker(gpointer data)
{
    auto* call = static_cast<UnplugCall*>(data);
    {
        std::lock_guard lock(call->state->mutex);
        call->state->UnplugNow();
    }
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->cv.notify_all();
    return G_SOURCE_REMOVE;
}

} // namespace

void UsbWire::Unplug()
{
    GMainContext* worker = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->plugged)
            return;
        worker = state_->worker;
        if (worker == nullptr || g_main_context_is_owner(worker)) {
            state_->UnplugNow();
            return;
        }
    }
    // Clients are answered from umockdev's worker thread only.
    UnplugCall call{state_.get(), {}, {}, false};
    g_main_context_invoke(worker, UnplugInWorker, &call);
    std::unique_lock lock(call.mutex);
    call.cv.wait(lock, [&] { return call.done; });
}

bool UsbWire::Plugged() const
{
    std::lock_guard lock(state_->mutex);
    return state_->plugged;
}

std::string UsbWire::DevNode() const
{
    std::lock_guard lock(state_->mutex);
    return state_->plugged ? state_->devnode : std::string();
}

std::string UsbWire::SysPath() const
{
    std::lock_guard lock(state_->mutex);
    return state_->syspath;
}

WireCounts UsbWire::Counts() const
{
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

} // namespace sim
