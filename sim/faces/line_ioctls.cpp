/*
 * Answers the ioctls a program makes on the testbed's tty, imitating a cable where the
 * pseudo-terminal falls short, and records what was set. umockdev's signal enters through OnIoctl
 * into State::Handle, which answers modem lines and held breaks itself, queues requests that must
 * wait for the line, and runs the rest in the program through Execute. A worker thread takes the
 * queue in order, calls the blocking hooks and completes the requests. Handler, worker and the
 * public getters share State under one mutex, which is released before a hook is called.
 */
#include "sim/faces/line_ioctls.h"

#include "common/unique_fd.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace sim {

namespace {

// The c_cflag bits kept on our side in State::frameBits; the rate and the other flags come from
// the pseudo-terminal.
constexpr unsigned kFrameBits = CSIZE | PARENB | PARODD | CSTOPB;
// c_iflag and c_oflag, four bytes each, come first, so this is 8, and resolving 8 + 4 = 12 bytes
// reaches just to the end of c_cflag.
constexpr std::size_t kCflagOffset = 2 * sizeof(tcflag_t); // the same in termios and termios2
constexpr double kDefaultBreakSeconds = 0.25;               // the tty layer's break for TCSBRK 0
// Our preload library asks whether umockdev forwards a descriptor.
constexpr unsigned long kPing = 0x54F7;
constexpr long kPong = 0x5441;

// PARODD counts only together with PARENB. For example CS7 | PARENB gives 7 data bits, 'E' and 1
// stop bit, which ShapeName writes as "7E1". A rate of 0 (B0) is passed on as it is.
LineFrame FrameOf(std::uint32_t rate, unsigned cflag)
{
    LineFrame f;
    f.baud = rate;
    switch (cflag & CSIZE) {
    case CS5: f.dataBits = 5; break;
    case CS6: f.dataBits = 6; break;
    case CS7: f.dataBits = 7; break;
    default: f.dataBits = 8; break;
    }
    f.parity = (cflag & PARENB) == 0 ? 'N' : (cflag & PARODD) != 0 ? 'O' : 'E';
    f.stopBits = (cflag & CSTOPB) != 0 ? 2 : 1;
    return f;
}

bool SetsTheLine(unsigned long request)
{
    switch (request) {
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2:
        return true;
    default:
        return false;
    }
}

// The forms that let written output go out before the settings change. Plain TCSETS and TCSETS2
// are not among them and run at once on umockdev's thread.
bool WaitsForTheLine(unsigned long request)
{
    return request == TCSETSW || request == TCSETSF || request == TCSETSW2 || request == TCSETSF2;
}

bool GetsTheLine(unsigned long request) { return request == TCGETS || request == TCGETS2; }

bool IsModemRequest(unsigned long request)
{
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

// The int a pointer argument points to, in the program's memory (null: none).
UMockdevIoctlData* IntArgument(UMockdevIoctlClient* client)
{
    GError* err = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &err);
    // A failed resolve is reported through the null result alone, which Modem turns into EFAULT.
    if (err != nullptr)
        g_error_free(err);
    return data;
}

// For requests whose argument is a number, not a pointer. Copies no more bytes than the argument
// has; the rest of the value stays zero.
unsigned long ValueArgument(UMockdevIoctlClient* client)
{
    unsigned long value = 0;
    const UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::memcpy(&value, arg->data, std::min<std::size_t>(sizeof value, static_cast<std::size_t>(arg->data_len)));
    return value;
}

} // namespace

std::string ShapeName(const LineFrame& frame)
{
    return std::to_string(frame.dataBits) + frame.parity + std::to_string(frame.stopBits);
}

// Owned jointly by LineIoctls and the signal's closure. The master descriptor and the hooks are
// set before the worker starts and are then used without being replaced; the fields that change
// later are guarded by the mutex.
struct LineIoctls::State {
    mutable std::mutex mutex;
    common::UniqueFd master;
    LineHooks hooks;
    std::uint32_t seen = 0;  // the rate the line had when last read
    unsigned frameBits = CS8; // what the program set, where the pty keeps 8N
    std::vector<std::uint32_t> rates;
    // Stays 0 until a set is noted; the rate found at construction goes into `seen` instead.
    std::uint32_t last = 0;
    std::vector<std::string> frames;
    std::string lastFrame;
    ModemLines modem;
    std::uint64_t breaks = 0;
    bool breakHeld = false;

    // Requests that wait for the line, run one at a time on their own thread.
    std::condition_variable queued;
    std::deque<UMockdevIoctlClient*> waiting; // each holds a reference
    bool stopping = false;
    std::thread worker;

    // The slave's settings as its far side sees them; a set with the rate
    // the line already had (`explicitSet`) counts too. Under `mutex`.
    void ObserveLocked(bool explicitSet)
    {
        termios2 t{};
        if (ioctl(master.Get(), TCGETS2, &t) != 0)
            return;
        // Kept because `seen` is overwritten at the end, and the B0 test needs both sides of the
        // change: 9600 to 0 drops DTR and RTS, 0 to 9600 raises them, 9600 to 19200 leaves them
        // alone.
        const std::uint32_t before = seen;
        if (explicitSet || t.c_ospeed != seen) {
            last = t.c_ospeed;
            // The list holds distinct rates while `last` follows repeats: 115200, 9600, 115200
            // leaves two entries and `last` at 115200.
            if (std::find(rates.begin(), rates.end(), last) == rates.end())
                rates.push_back(last);
        }
        // Frames are noted just for sets seen by the handler, since reading the pseudo-terminal
        // back would not show the frame asked for.
        if (explicitSet) {
            const std::string name = ShapeName(FrameOf(t.c_ospeed, frameBits));
            lastFrame = name;
            if (std::find(frames.begin(), frames.end(), name) == frames.end())
                frames.push_back(name);
            // B0 hangs the line up; leaving it raises DTR and RTS again.
            if ((before == 0) != (t.c_ospeed == 0))
                SetModemLocked(t.c_ospeed != 0, t.c_ospeed != 0);
        }
        seen = t.c_ospeed;
    }
    void Observe(bool explicitSet)
    {
        const std::lock_guard lock(mutex);
        ObserveLocked(explicitSet);
    }

    // Counts real changes, not requests: raising DTR when it is already up adds nothing. The
    // caller holds the mutex.
    void SetModemLocked(bool dtr, bool rts)
    {
        modem.dtrChanges += modem.dtr != dtr ? 1 : 0;
        modem.rtsChanges += modem.rts != rts ? 1 : 0;
        modem.dtr = dtr;
        modem.rts = rts;
    }

    // TIOCMGET/SET/BIS/BIC: the outputs as set, no input active.
    void Modem(UMockdevIoctlClient* client, unsigned long request)
    {
        UMockdevIoctlData* data = IntArgument(client);
        if (data == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        int bits = 0;
        std::memcpy(&bits, data->data, sizeof bits);
        {
            const std::lock_guard lock(mutex);
            const bool dtr = (bits & TIOCM_DTR) != 0;
            const bool rts = (bits & TIOCM_RTS) != 0;
            if (request == TIOCMGET) {
                bits = (modem.dtr ? TIOCM_DTR : 0) | (modem.rts ? TIOCM_RTS : 0);
                std::memcpy(data->data, &bits, sizeof bits);
            } else if (request == TIOCMSET) {
                SetModemLocked(dtr, rts);
            } else if (request == TIOCMBIS) {
                SetModemLocked(modem.dtr || dtr, modem.rts || rts);
            } else {
                // TIOCMBIC: a named line goes low, the other keeps its state. With bits =
                // TIOCM_RTS, DTR stays as it was and RTS drops.
                SetModemLocked(modem.dtr && !dtr, modem.rts && !rts);
            }
        }
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Runs the request in the program; a set notes the frame it asked for,
    // a get reads back the frame that was set.
    void Execute(UMockdevIoctlClient* client, unsigned long request)
    {
        unsigned asked = 0;
        const bool sets = SetsTheLine(request);
        if (sets) {
            GError* err = nullptr;
            // The frame asked for is read from the program's memory first, but stored only after
            // the request has succeeded, so a refused set leaves the old frame in force.
            UMockdevIoctlData* t =
                umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, kCflagOffset + 4, &err);
            if (err != nullptr)
                g_error_free(err);
            if (t != nullptr)
                std::memcpy(&asked, t->data + kCflagOffset, sizeof asked);
        }
        gint error = 0;
        GError* failure = nullptr;
        const gint result = umockdev_ioctl_client_execute(client, &error, &failure);
        // This means the request could not be run in the program at all. A request that ran and
        // failed comes back through `result` and `error` and is passed on unchanged.
        if (failure != nullptr) {
            g_error_free(failure);
            umockdev_ioctl_client_complete(client, -1, EIO);
            return;
        }
        if (result == 0 && GetsTheLine(request)) {
            GError* err = nullptr;
            UMockdevIoctlData* t =
                umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, kCflagOffset + 4, &err);
            if (err != nullptr)
                g_error_free(err);
            if (t != nullptr) {
                unsigned cflag = 0;
                std::memcpy(&cflag, t->data + kCflagOffset, sizeof cflag);
                {
                    const std::lock_guard lock(mutex);
                    // After a set of 7E1 the pseudo-terminal still reports CS8 without parity;
                    // clearing the frame bits and putting CS7 | PARENB back makes the program read
                    // what it set.
                    cflag = (cflag & ~kFrameBits) | frameBits;
                }
                std::memcpy(t->data + kCflagOffset, &cflag, sizeof cflag);
            }
        }
        {
            // frameBits must change before ObserveLocked, which builds the noted frame's name from
            // it. Requests that set nothing still have the rate read back here.
            const std::lock_guard lock(mutex);
            if (result == 0 && sets)
                frameBits = asked & kFrameBits;
            ObserveLocked(result == 0 && sets);
        }
        // Completed last, so that once the program's call returns, its rate and frame are already
        // noted.
        umockdev_ioctl_client_complete(client, result, error);
    }

    // On the worker: the requests that wait for the line.
    void Wait(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        const unsigned long arg = ValueArgument(client);
        if (request == TCSBRK || request == TCSBRKP) {
            hooks.drain();
            // TCSBRK with a nonzero argument is tcdrain: it waits for the output and sends no
            // break.
            if (request == TCSBRK && arg != 0) {
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
            {
                const std::lock_guard lock(mutex);
                ++breaks;
            }
            // TCSBRKP counts in tenths of a second, so 5 gives 0.5 s; an argument of 0 gives the
            // default 0.25 s for either request. The mutex is free here because the hook may block
            // for the whole break.
            hooks.sendBreak(request == TCSBRKP && arg != 0 ? 0.1 * static_cast<double>(arg) : kDefaultBreakSeconds);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        // Draining before the change lets bytes already written leave at the old rate and frame.
        hooks.drain(); // TCSETSW, TCSETSF and their termios2 forms
        Execute(client, request);
    }

    void Work()
    {
        for (;;) {
            UMockdevIoctlClient* client = nullptr;
            {
                std::unique_lock lock(mutex);
                queued.wait(lock, [this] { return stopping || !waiting.empty(); });
                // The wait ends with an empty queue only when stopping, so the worker leaves once
                // the remaining requests have been answered.
                if (waiting.empty())
                    return;
                client = waiting.front();
                waiting.pop_front();
                if (stopping) {
                    // The run is over: nothing goes out any more.
                    lock.unlock();
                    umockdev_ioctl_client_complete(client, -1, EIO);
                    g_object_unref(client);
                    continue;
                }
            }
            // Called without the mutex: the hooks may block, and Execute locks it itself.
            Wait(client);
            g_object_unref(client);
        }
    }

    void Handle(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        if (request == kPing) {
            // The pong is the ioctl's return value. A descriptor umockdev does not forward does
            // not reach this handler, which is how LineFd in line_preload.c tells the two apart.
            umockdev_ioctl_client_complete(client, kPong, 0);
            return;
        }
        if (IsModemRequest(request)) {
            Modem(client, request);
            return;
        }
        if (request == TIOCSBRK || request == TIOCCBRK) {
            const bool on = request == TIOCSBRK;
            bool changed = false;
            {
                const std::lock_guard lock(mutex);
                // A second TIOCSBRK in a row, or a TIOCCBRK with no break held, still succeeds but
                // is neither counted nor passed to the hook.
                changed = breakHeld != on;
                breakHeld = on;
                breaks += changed && on ? 1 : 0;
            }
            if (changed)
                hooks.holdBreak(on);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        if (request == TCSBRK || request == TCSBRKP || WaitsForTheLine(request)) {
            std::unique_lock lock(mutex);
            // Checked under the mutex that guards the queue, so no request can be added after the
            // worker has emptied it and left; the program would wait for its answer forever.
            if (stopping) {
                lock.unlock();
                umockdev_ioctl_client_complete(client, -1, EIO);
                return;
            }
            // The request outlives this call, so it needs its own reference; Work drops it after
            // completing the request.
            g_object_ref(client);
            waiting.push_back(client);
            queued.notify_one();
            return;
        }
        // Flushing input must also discard what the cable still holds for the program. TCOFLUSH
        // skips the hook, and in each case the request then runs on the pseudo-terminal too.
        if (request == TCFLSH && (ValueArgument(client) == TCIFLUSH || ValueArgument(client) == TCIOFLUSH))
            hooks.flushInput();
        Execute(client, request);
    }
};

namespace {

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    LineIoctls::State& state = **static_cast<std::shared_ptr<LineIoctls::State>*>(data);
    state.Handle(client);
    // Tells umockdev the request is taken care of, which also holds for a queued one that the
    // worker completes later.
    return TRUE;
}

// The signal's data, freed with its closure.
void DropState(gpointer data, GClosure*)
{
    const std::unique_ptr<std::shared_ptr<LineIoctls::State>> owned(
        static_cast<std::shared_ptr<LineIoctls::State>*>(data));
}

} // namespace

LineIoctls::LineIoctls(UMockdevTestbed* testbed, const std::string& devnode, int masterFd, LineHooks hooks)
    : state_(std::make_shared<State>())
{
    state_->hooks = std::move(hooks);
    // Our own duplicate, so the caller's descriptor may be closed independently; close-on-exec
    // keeps it out of programs started later.
    state_->master = common::UniqueFd(fcntl(masterFd, F_DUPFD_CLOEXEC, 0));
    termios2 t{};
    if (state_->master.Get() < 0 || ioctl(state_->master.Get(), TCGETS2, &t) != 0) {
        error_ = "cannot read the settings of " + devnode + ": " + std::strerror(errno);
        return;
    }
    // Starting from the line's present rate keeps that rate out of Rates() until the program sets
    // it. LastFrame() likewise starts with the line's own shape while Frames() stays empty.
    state_->seen = t.c_ospeed;
    state_->frameBits = t.c_cflag & kFrameBits;
    state_->lastFrame = ShapeName(FrameOf(t.c_ospeed, state_->frameBits));
    // The thread holds a plain pointer, so the destructor must join it before letting go of the
    // state.
    state_->worker = std::thread([state = state_.get()] { state->Work(); });

    handler_ = umockdev_ioctl_base_new();
    // The handler (umockdev's worker thread) keeps the state alive as long
    // as it may run.
    auto data = std::make_unique<std::shared_ptr<State>>(state_);
    // The closure takes over the released pointer, and DropState frees it.
    signal_ = g_signal_connect_data(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), data.release(), DropState,
                                    GConnectFlags{});
    GError* err = nullptr;
    // A failure here leaves the worker running and the handler allocated; the destructor cleans up
    // both.
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler_, &err)) {
        error_ = "cannot attach the ioctl handler to " + devnode + ": " + (err ? err->message : "");
        g_clear_error(&err);
    }
}

LineIoctls::~LineIoctls()
{
    // Not joinable when the constructor gave up before starting the worker; handler_ is then null
    // as well.
    if (state_->worker.joinable()) {
        {
            const std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->queued.notify_all();
        // Returns only after a hook in progress has returned, so the hooks' owner must end its
        // waits first, as SerialBridge does by setting stopping_ before it destroys this object.
        state_->worker.join();
    }
    if (handler_ == nullptr)
        return;
    g_signal_handler_disconnect(handler_, signal_);
    g_object_unref(handler_);
}

void LineIoctls::Observe() { state_->Observe(false); }

LineFrame LineIoctls::HostFrame() const
{
    termios2 t{};
    const std::lock_guard lock(state_->mutex);
    // The rate is read live, falling back to the last one seen if the read fails, while the frame
    // comes from frameBits. Nothing is noted here.
    const std::uint32_t rate = ioctl(state_->master.Get(), TCGETS2, &t) == 0 ? t.c_ospeed : state_->seen;
    return FrameOf(rate, state_->frameBits);
}

// Both read the line once more first: a rate set through tcsetattr just
// before the program ended counts too.
std::vector<std::uint32_t> LineIoctls::Rates() const
{
    const std::lock_guard lock(state_->mutex);
    state_->ObserveLocked(false);
    return state_->rates;
}

std::uint32_t LineIoctls::LastRate() const
{
    const std::lock_guard lock(state_->mutex);
    state_->ObserveLocked(false);
    return state_->last;
}

std::vector<std::string> LineIoctls::Frames() const
{
    // No fresh read of the line, unlike Rates(): new frames are noted only in Execute.
    const std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::string LineIoctls::LastFrame() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->lastFrame;
}

ModemLines LineIoctls::Modem() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->modem;
}

std::uint64_t LineIoctls::Breaks() const
{
    // Counts timed breaks and held ones alike, each when it begins.
    const std::lock_guard lock(state_->mutex);
    return state_->breaks;
}

} // namespace sim
