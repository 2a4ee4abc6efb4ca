/*
 * Hands finished transfers back to clients and keeps reaps waiting when nothing is finished. Reap
 * delivers the front of a connection's done queue once it is due, or else parks the client in the
 * connection's single hold with a timer on the worker's context. WakeHolds answers or re-times
 * held reaps after the queues change, and HoldExpired does so when the timer fires. Whoever
 * answers a held client first takes it out of the hold, so that it is answered once.
 */
#include "sim/usb/usbfs_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace sim {

using namespace usbfs;

namespace {

// A source that fires once at a steady-clock time, in the worker's context.
// GLib's own timers wake in whole milliseconds (it rounds a ready time up
// to the next one), late by up to 1 ms on every transfer the device completes
// from a timer; a timerfd wakes the worker's poll to the microsecond.
struct TimerSource {
    // Must stay the first member: GLib allocates the whole struct and hands it back as a GSource,
    // which is cast to this type.
    GSource base;
    int fd;
};

// The returned pointer owns the timer: dropping it destroys the source and so cancels the
// callback.
SourcePtr TimerAt(GMainContext* ctx, Clock::time_point at, GSourceFunc fn, gpointer data)
{
    static GSourceFuncs funcs = {nullptr, nullptr,
                                 [](GSource*, GSourceFunc cb, gpointer d) -> gboolean { return cb(d); },
                                 [](GSource* s) {
                                     // Runs when the last reference goes, so the descriptor stays
                                     // open for as long as GLib may still poll it.
                                     if (const int fd = reinterpret_cast<TimerSource*>(s)->fd; fd >= 0)
                                         close(fd);
                                 }, nullptr, nullptr};
    GSource* s = g_source_new(&funcs, sizeof(TimerSource));
    auto* t = reinterpret_cast<TimerSource*>(s);
    // steady_clock is CLOCK_MONOTONIC.
    t->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when{};
    // An absolute time is split for the kernel: 5250000000 ns becomes 5 s and 250000000 ns.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // A time of zero would disarm a timerfd instead of firing it, so it takes the fallback too.
    if (t->fd < 0 || ns <= 0 || timerfd_settime(t->fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        // No timerfd: GLib's timer, late by up to a millisecond.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - Now()).count();
        // A time already past is clamped to no delay, so the source fires on the worker's next
        // turn.
        g_source_set_ready_time(s, g_get_monotonic_time() + std::max<std::int64_t>(us, 0));
    } else {
        g_source_add_unix_fd(s, t->fd, G_IO_IN);
    }
    g_source_set_callback(s, fn, data, nullptr);
    g_source_attach(s, ctx);
    return SourcePtr(s);
}

} // namespace

// --- reaping ---

void UsbfsFront::State::Deliver(UMockdevIoctlClient* client, UrbPtr u)
{
    auto* k = reinterpret_cast<usbdevfs_urb*>(u->ud.p->data);
    if (!u->in.empty()) {
        const std::size_t room = static_cast<std::size_t>(std::max(u->capacity, 0));
        // Space left behind the offset, without wrapping below zero: a control buffer of 72 bytes
        // with offset 8 has room for 64, and one smaller than the offset has room for 0.
        const std::size_t n = std::min(u->in.size(), room > u->copyOffset ? room - u->copyOffset : 0);
        if (n < u->in.size() && u->type == USBDEVFS_URB_TYPE_BULK) {
            // A packet larger than the buffer: the host controller's babble.
            u->status = -EOVERFLOW;
            // With 100 bytes for a 64-byte buffer the client gets the first 64, an actual length
            // of 64 and EOVERFLOW.
            u->actual = static_cast<int>(n);
        }
        if (n > 0) {
            // Resolved up to the end of the copied bytes, counted from the buffer's start, so that
            // a control transfer's data land after its setup packet.
            GObjectRef<UMockdevIoctlData> b(umockdev_ioctl_data_resolve(u->ud.p, offsetof(usbdevfs_urb, buffer),
                                                                         u->copyOffset + n, nullptr));
            std::memcpy(b.p->data + u->copyOffset, u->in.data(), n);
        }
    }
    k->actual_length = u->actual;
    k->status = u->status;
    GObjectRef<UMockdevIoctlData> ptr(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr));
    // The reap's argument points to a pointer, which receives the address of the client's own URB.
    umockdev_ioctl_data_set_ptr(ptr.p, 0, u->ud.p);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsFront::State::Reap(UMockdevIoctlClient* client, Conn& c, bool block)
{
    const auto now = Now();
    // Only the front counts, so completions come back in the order they were finished, even if a
    // later one is due sooner.
    auto ready = [&] { return !c.done.empty() && c.done.front()->due <= now; };
    if (!ready() && plugged && c.generation == generation) {
        // The host waits: an IN transfer with nothing to come gets its
        // latency packet now.
        bool mine = false;
        for (const auto& u : ins)
            mine = mine || u->conn == &c;
        // With a completion already queued, even one not yet due, the device is not pressed for a
        // packet; the reap waits for that completion.
        if (mine && c.done.empty()) {
            ServeIn(true);
            // Data taken by the IN transfer may have made room for OUT data still waiting.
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
    // Nothing could ever end this wait, or the connection's one hold is taken, so the client is
    // answered at once.
    if (!pending || c.hold) {
        umockdev_ioctl_client_complete(client, -1, (plugged && c.generation == generation) ? EAGAIN : ENODEV);
        return;
    }
    Hold h;
    // An extra reference keeps the client object alive until the late answer.
    h.client = GObjectRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    h.kind = block ? Hold::Kind::Reap : Hold::Kind::ReapNoDelay;
    h.until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.holdReapSeconds));
    // With a limit of 2 ms, a polling reap waits 0.5 ms for a completion due then, but 2 ms for
    // one due in 5 ms. A blocking reap waits for the due time itself; with nothing completed yet
    // it gets 24 hours, which WakeHolds shortens when a completion is queued.
    if (!c.done.empty())
        h.until = block ? c.done.front()->due : std::min(h.until, c.done.front()->due);
    else if (block)
        h.until = now + std::chrono::hours(24);
    ++counts.reapsHeld;
    c.hold = std::move(h);
    // The hold must already be in the connection, since the timer is stored in it and its callback
    // looks for it there.
    ArmHold(c);
}

void UsbfsFront::State::Discard(UMockdevIoctlClient* client, Conn& c)
{
    // The argument is the URB's address in the client.
    const gulong addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(umockdev_ioctl_client_get_arg(client)->data));
    for (auto* queue : {&ins, &outs}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            // The client names the URB by its address in its own memory, which is only meaningful
            // together with the connection.
            if ((*it)->conn != &c || (*it)->ud.p->client_addr != addr)
                continue;
            UrbPtr u = std::move(*it);
            queue->erase(it);
            u->status = -ENOENT;
            // An OUT transfer reports what the device already took: 64 if 64 of 100 bytes were
            // fed.
            u->actual = u->bulkIn ? 0 : static_cast<int>(u->fed);
            u->in.clear();
            u->due = Now();
            // A discarded URB is still reaped by the client, now with ENOENT.
            Finish(std::move(u));
            umockdev_ioctl_client_complete(client, 0, 0);
            // With this transfer out of the way, those queued behind it may move; WakeHolds then
            // gives the results to a held reap.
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
    // The hold may have been answered between the timer's firing and our getting the lock.
    if (!c->hold)
        return G_SOURCE_REMOVE;
    // The source is being dispatched: let GLib finish it, drop our reference.
    GSource* src = c->hold->timer.release();
    // Only the reference is dropped, without destroying the source; returning G_SOURCE_REMOVE does
    // that.
    if (src != nullptr)
        g_source_unref(src);
    s->WakeHolds();
    // WakeHolds may have answered the hold or re-armed it for an earlier time. A timer present
    // here is a new one, and the hold is then left to it.
    if (c->hold && !c->hold->timer) {
        Hold& h = *c->hold;
        if (h.kind == Hold::Kind::Result) {
            auto client = std::move(h.client);
            // Copied out because h refers into the hold, which is reset before the answer.
            const long result = h.result;
            const int error = h.error;
            c->hold.reset();
            umockdev_ioctl_client_complete(client.p, result, error);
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

void UsbfsFront::State::ArmHold(Conn& c)
{
    if (!c.hold || worker == nullptr)
        return;
    // Any earlier timer is destroyed by the assignment, so a hold has one timer at most.
    c.hold->timer = TimerAt(worker, c.hold->until, HoldExpired, &c);
}

void UsbfsFront::State::EndHold(Conn& c)
{
    if (!c.hold)
        return;
    auto client = std::move(c.hold->client);
    c.hold.reset(); // destroys its timer
    if (client)
        umockdev_ioctl_client_complete(client.p, -1, plugged ? EAGAIN : ENODEV);
}

// Answers held reaps whose transfer is now due or whose device is gone.
void UsbfsFront::State::WakeHolds()
{
    const auto now = Now();
    // The loop walks a copy, because DropConn edits the list when a client goes.
    const std::vector<Conn*> snapshot(conns.begin(), conns.end());
    for (Conn* c : snapshot) {
        // A control transfer's result waits for its own timer or the pull-out, not for the done
        // queue.
        if (!c->hold || c->hold->kind == Hold::Kind::Result)
            continue;
        if (!c->done.empty() && c->done.front()->due <= now) {
            auto client = std::move(c->hold->client);
            c->hold.reset();
            UrbPtr u = std::move(c->done.front());
            c->done.pop_front();
            Deliver(client.p, std::move(u));
        } else if (!c->done.empty() && c->hold->until > c->done.front()->due) {
            // The wait is only ever moved forward: a blocking reap set to 24 hours is re-armed for
            // 1 ms when a transfer due then is queued.
            c->hold->until = c->done.front()->due;
            c->hold->timer.reset();
            ArmHold(*c);
        }
    }
}

} // namespace sim
