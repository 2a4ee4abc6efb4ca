// The usbfs front's inner state, shared by its parts: the client's
// connections, the URBs in flight and the reaps held (usbfs_transfers.cpp,
// usbfs_reaping.cpp) and the plugging (usbfs_front.cpp). All of it is
// touched with the state's mutex held, from umockdev's worker thread.
#pragma once

#include "sim/usb/usbfs_front.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <glib-object.h>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <umockdev.h>
#include <utility>
#include <vector>

namespace sim::usbfs {

using Clock = std::chrono::steady_clock;

// A reference to a GObject, given up when it goes.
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
    bool bulkIn = false;
    int capacity = 0;               // buffer_length
    std::vector<std::uint8_t> out;  // bulk OUT data
    std::size_t fed = 0;            // OUT bytes the device has taken
    bool idle = false;              // IN: waits for the latency timer
    int status = 0;
    int actual = 0;
    std::size_t copyOffset = 0;     // where `in` goes in the client's buffer
    std::vector<std::uint8_t> in;   // IN data or control data
    Clock::time_point due;
};
using UrbPtr = std::unique_ptr<Urb>;

// A client's ioctl answered later: a reap waiting for a completion, or a
// synchronous control transfer waiting for the device's deadline.
struct Hold {
    GObjectRef<UMockdevIoctlClient> client;
    enum class Kind { ReapNoDelay, Reap, Result } kind = Kind::ReapNoDelay;
    long result = 0;
    int error = 0;
    Clock::time_point until;
    SourcePtr timer;
};

// A client's open node, kept as its object data.
struct Conn {
    std::weak_ptr<UsbfsFront::State> state;
    UMockdevIoctlClient* client = nullptr; // not owned: this lives as its object data
    std::uint64_t generation = 0;          // the plugging it opened
    std::deque<UrbPtr> done;
    std::optional<Hold> hold;
};

inline Clock::time_point Now() { return Clock::now(); }

template <typename T>
GObjectRef<UMockdevIoctlData> Resolve(UMockdevIoctlData* parent, std::size_t offset = 0)
{
    return GObjectRef<UMockdevIoctlData>(umockdev_ioctl_data_resolve(parent, offset, sizeof(T), nullptr));
}

} // namespace sim::usbfs

namespace sim {

struct UsbfsFront::State {
    using Clock = usbfs::Clock;
    using Conn = usbfs::Conn;
    using UrbPtr = usbfs::UrbPtr;
    template <typename T>
    using GObjectRef = usbfs::GObjectRef<T>;

    std::recursive_mutex mutex;
    UMockdevTestbed* testbed = nullptr;
    UsbDevice* device = nullptr;
    UsbfsOptions options;
    GMainContext* worker = nullptr; // learned at the first callback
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
    UsbfsCounts counts;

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
    int Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in);
    int GetDescriptor(const std::uint8_t* setup, std::vector<std::uint8_t>* in) const;
    bool HasEndpoint(unsigned char endpoint) const;
    bool EnsureClaimed(Conn& c);
    void Progress();
    bool ServeOut();
    bool ServeIn(bool expireIdle);
    void Finish(UrbPtr u);
    void Deliver(UMockdevIoctlClient* client, UrbPtr u);
    void WakeHolds();
    void ArmHold(Conn& c);
    void EndHold(Conn& c);
    void UnplugNow();

    // umockdev's signal for each of the client's ioctls.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
};

} // namespace sim
