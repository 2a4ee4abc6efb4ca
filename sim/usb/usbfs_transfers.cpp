/*
 * Answers the usbfs ioctls of umockdev clients and moves their bulk data to and from the simulated
 * device, under the state's mutex. OnIoctl passes a call to HandleIoctl, which finds the client's
 * connection and dispatches the request. A submitted control URB gets its result at once and goes
 * to the connection's done queue; bulk URBs wait in ins and outs until Progress has the device
 * take or supply data, and then go there too. Synchronous control transfers bypass the queues and
 * are answered directly or held until the device's deadline.
 */
#include "sim/usb/usbfs_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace sim {

using namespace usbfs;

namespace {

// Runs as the client object's destroy notice and owns the connection from here. When the front is
// already gone the weak state does not lock and the connection is just deleted.
void ConnDestroyed(gpointer data)
{
    std::unique_ptr<Conn> c(static_cast<Conn*>(data));
    if (auto s = c->state.lock()) {
        std::lock_guard lock(s->mutex);
        s->DropConn(*c);
    }
}

} // namespace

gboolean UsbfsFront::State::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* s = static_cast<UsbfsFront::State*>(data);
    std::lock_guard lock(s->mutex);
    // The first ioctl is where the worker thread's context is learned; Unplug needs it to hand its
    // work over. The reference taken here is dropped in the front's destructor.
    if (s->worker == nullptr)
        s->worker = g_main_context_ref_thread_default();
    s->HandleIoctl(client);
    return TRUE;
}

// --- connections ---

Conn& UsbfsFront::State::ConnOf(UMockdevIoctlClient* client)
{
    auto* c = static_cast<Conn*>(g_object_get_data(G_OBJECT(client), "talven-usb-conn"));
    if (c == nullptr) {
        auto owned = std::make_unique<Conn>();
        owned->state = self;
        owned->client = client;
        owned->generation = generation;
        c = owned.release();
        // The client object owns the connection from here; conns keeps a plain pointer, which
        // DropConn removes when the client is destroyed.
        g_object_set_data_full(G_OBJECT(client), "talven-usb-conn", c, ConnDestroyed);
        conns.push_back(c);
    }
    return *c;
}

void UsbfsFront::State::DropConn(Conn& c)
{
    EndHold(c);
    c.done.clear();
    // URBs carry a plain pointer to their connection, which Finish follows, so none may stay in
    // flight once the connection goes.
    std::erase_if(ins, [&](const UrbPtr& u) { return u->conn == &c; });
    std::erase_if(outs, [&](const UrbPtr& u) { return u->conn == &c; });
    conns.remove(&c);
    if (claimedBy == &c) {
        // Closed without releasing: the kernel releases the interface.
        claimedBy = nullptr;
        if (plugged)
            device->Release();
    }
}

bool UsbfsFront::State::EnsureClaimed(Conn& c)
{
    // Transfers come through here too, so a client that never claimed the interface gets it with
    // its first one. While another connection holds it, the answer is no.
    if (claimedBy == &c)
        return true;
    if (claimedBy != nullptr)
        return false;
    if (!device->Claim())
        return false;
    claimedBy = &c;
    ++counts.claims;
    return true;
}

// --- the ioctls ---

void UsbfsFront::State::HandleIoctl(UMockdevIoctlClient* client)
{
    Conn& c = ConnOf(client);
    ++counts.ioctls;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A node opened before a pull stays stale after plugging back in: opened in generation 1, it
    // gets ENODEV in generation 2 although a device is plugged.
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
            device->Release();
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
        // The wrapped driver attach and detach requests answer ENODATA, as GETDRIVER does, since
        // no driver is bound; other wrapped codes are unknown here.
        const bool driverCall = io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)
                                || io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT);
        umockdev_ioctl_client_complete(client, -1, driverCall ? ENODATA : ENOTTY);
        return;
    }
    case USBDEVFS_CONNECTINFO: {
        auto d = Resolve<usbdevfs_connectinfo>(arg);
        usbdevfs_connectinfo ci{};
        ci.devnum = static_cast<unsigned>(devnum);
        ci.slow = device->Speed() == UsbSpeed::Low ? 1 : 0;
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

bool UsbfsFront::State::CountTransfer()
{
    const long n = transfers++;
    // With pullAfter 3, transfers 0, 1 and 2 go ahead and the fourth pulls the device out instead.
    // The setting is then cleared, because transfers keeps counting across pluggings and would
    // otherwise pull the device again at once.
    if (options.pullAfter >= 0 && n >= options.pullAfter) {
        options.pullAfter = -1;
        UnplugNow();
        return false;
    }
    return true;
}

// A transfer counts toward the pull-out and claims the device for its
// connection; when it cannot go ahead, the client's ioctl is answered here.
bool UsbfsFront::State::AdmitTransfer(UMockdevIoctlClient* client, Conn& c)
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

void UsbfsFront::State::SubmitUrb(UMockdevIoctlClient* client, Conn& c)
{
    auto ud = Resolve<usbdevfs_urb>(umockdev_ioctl_client_get_arg(client));
    usbdevfs_urb k{};
    std::memcpy(&k, ud.p->data, sizeof k);
    const bool control = k.type == USBDEVFS_URB_TYPE_CONTROL && k.buffer_length >= 8;
    const bool bulk = k.type == USBDEVFS_URB_TYPE_BULK && HasEndpoint(k.endpoint);
    const bool bulkOut = bulk && (k.endpoint & 0x80) == 0;
    const bool bulkIn = bulk && (k.endpoint & 0x80) != 0;
    // Checked before AdmitTransfer, so a malformed URB neither counts toward the pull-out nor
    // claims the interface. A control URB needs at least its 8 setup bytes.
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
    u->bulkIn = bulkIn;
    u->capacity = k.buffer_length;
    // An IN transfer's buffer is only written, when it is reaped.
    auto buffer = k.buffer_length > 0 && !bulkIn
                      ? GObjectRef<UMockdevIoctlData>(umockdev_ioctl_data_resolve(
                            ud.p, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(k.buffer_length), nullptr))
                      : GObjectRef<UMockdevIoctlData>();
    u->ud = std::move(ud);
    // Submitting succeeds whatever becomes of the transfer; stalls and errors show up in the
    // reaped URB, as with the kernel's usbfs.
    umockdev_ioctl_client_complete(client, 0, 0);

    if (control) {
        const std::uint8_t* setup = buffer.p->data;
        const int status = Control(setup, &u->in);
        const int wLength = setup[6] | setup[7] << 8;
        u->status = status;
        u->copyOffset = 8;
        // The setup packet is not counted: an IN request reports the bytes returned, an OUT
        // request its wLength, a stall 0. The copyOffset of 8 puts IN data behind the setup bytes
        // in the client's buffer.
        u->actual = status < 0 ? 0 : (setup[0] & 0x80) ? static_cast<int>(u->in.size()) : wLength;
        u->due = device->Deadline();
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

// The answer to a control request; the IN data go to `in`, no more than
// the request asks for. Returns 0 or -EPIPE (a stall).
int UsbfsFront::State::Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in)
{
    ++counts.controlTransfers;
    const bool getDescriptor = setup[0] == 0x80 && setup[1] == 0x06;
    const int status = getDescriptor ? GetDescriptor(setup, in) : device->Control(setup, in);
    if (status < 0) {
        ++counts.stalls;
        in->clear();
        return -EPIPE;
    }
    // A host that asks for 9 bytes of a 32-byte configuration gets the first 9; a shorter answer
    // stays short. SyncControl relies on this limit when it copies into the client's buffer.
    const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
    if (in->size() > length)
        in->resize(length);
    return 0;
}

int UsbfsFront::State::GetDescriptor(const std::uint8_t* setup, std::vector<std::uint8_t>* in) const
{
    // These are the high and low bytes of wValue. A kind not handled below leaves the vector as it
    // came, empty from both callers, and so ends as a stall.
    const std::uint8_t kind = setup[3], index = setup[2];
    if (kind == 1)
        *in = device->DeviceDescriptor();
    else if (kind == 2 && index == 0)
        *in = device->ConfigurationDescriptor();
    else if (kind == 3)
        *in = device->StringDescriptor(index);
    return in->empty() ? -EPIPE : 0;
}

// The bulk endpoints the configuration lists.
bool UsbfsFront::State::HasEndpoint(unsigned char endpoint) const
{
    const std::vector<std::uint8_t> config = device->ConfigurationDescriptor();
    // A length below 2 ends the walk, which would otherwise stand still on a zero, and the test on
    // at + 4 keeps the reads inside the configuration. The bytes 07 05 81 02 match endpoint 0x81:
    // type 5, with bulk in the low two attribute bits.
    for (std::size_t at = 0; at + 4 <= config.size() && config[at] >= 2; at += config[at])
        if (config[at + 1] == 0x05 && config[at + 2] == endpoint && (config[at + 3] & 3) == 2)
            return true;
    return false;
}

// libusb-0.1's synchronous control transfer: answered at the device's deadline.
void UsbfsFront::State::SyncControl(UMockdevIoctlClient* client, Conn& c)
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
    // Rebuilds the little-endian setup packet so that both kinds of control transfer go through
    // Control: wValue 0x0100 becomes 00 01.
    const std::uint8_t setup[8] = {ct.bRequestType, ct.bRequest, static_cast<std::uint8_t>(ct.wValue),
                                   static_cast<std::uint8_t>(ct.wValue >> 8), static_cast<std::uint8_t>(ct.wIndex),
                                   static_cast<std::uint8_t>(ct.wIndex >> 8), static_cast<std::uint8_t>(ct.wLength),
                                   static_cast<std::uint8_t>(ct.wLength >> 8)};
    std::vector<std::uint8_t> in;
    const int status = Control(setup, &in);
    long result = ct.wLength;
    if (status == 0 && (ct.bRequestType & 0x80)) {
        if (!in.empty())
            std::memcpy(data.p->data, in.data(), in.size());
        result = static_cast<long>(in.size());
    }
    Hold h;
    h.client = GObjectRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    h.kind = Hold::Kind::Result;
    h.result = status < 0 ? -1 : result;
    h.error = status < 0 ? -status : 0;
    h.until = device->Deadline();
    // A connection has room for one hold, so a transfer that finds it taken is answered at once,
    // deadline or not.
    if (h.until <= Now() || c.hold) {
        umockdev_ioctl_client_complete(client, h.result, h.error);
        return;
    }
    c.hold = std::move(h);
    ArmHold(c);
}

// --- bulk transfers against the device ---

void UsbfsFront::State::Progress()
{
    // Each side may make room or data for the other.
    for (int rounds = 0; rounds < 64; ++rounds) {
        // Both sides run in each round, and the loop ends when neither moved. The limit of 64
        // rounds keeps a device that always has something to move from holding the worker thread
        // and the mutex for good.
        const bool out = ServeOut();
        const bool in = ServeIn(false);
        if (!out && !in)
            break;
    }
}

// Feeds waiting OUT data to the device as far as it takes them; the rest
// waits in the transfer (for a read to make room).
bool UsbfsFront::State::ServeOut()
{
    bool moved = false;
    while (!outs.empty()) {
        Urb& u = *outs.front();
        std::size_t taken = 0;
        // Resumes where the last call stopped: of 100 bytes with 62 taken, the remaining 38 are
        // offered next time. The URB stays at the front meanwhile, so later OUT data cannot
        // overtake it.
        const int status = device->BulkOut(u.out.data() + u.fed, u.out.size() - u.fed, !ins.empty(), &taken);
        u.fed += taken;
        counts.bytesOut += taken;
        moved = moved || taken > 0;
        if (status < 0) {
            u.status = status;
        } else if (u.fed < u.out.size()) {
            break;
        }
        UrbPtr done = std::move(outs.front());
        outs.pop_front();
        done->actual = static_cast<int>(done->fed);
        done->due = device->Deadline();
        Finish(std::move(done));
        moved = true;
    }
    return moved;
}

// Serves IN transfers in order, as far as the device has something to
// send. An IN transfer it has nothing for yet waits until the host waits
// for it (`expireIdle`), so that an OUT transfer submitted meanwhile still
// streams into it.
bool UsbfsFront::State::ServeIn(bool expireIdle)
{
    bool moved = false;
    while (!ins.empty()) {
        Urb& u = *ins.front();
        int status = 0;
        if (!device->BulkIn(static_cast<std::size_t>(u.capacity), expireIdle, !outs.empty(), &u.in, &status))
            break;
        u.status = status;
        u.actual = static_cast<int>(u.in.size());
        u.due = device->Deadline();
        UrbPtr done = std::move(ins.front());
        ins.pop_front();
        Finish(std::move(done));
        moved = true;
        expireIdle = false; // later transfers wait for their own turn
    }
    return moved;
}

void UsbfsFront::State::Finish(UrbPtr u)
{
    // The pointer is read first because the move empties u. A URB queued here has its result but
    // may not be due yet, and until then UnplugNow can still turn it into an error.
    Conn* c = u->conn;
    c->done.push_back(std::move(u));
}

} // namespace sim
