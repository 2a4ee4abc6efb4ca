#include "sim/line_ioctls.h"

#include "common/unique_fd.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace sim {

struct LineIoctls::State {
    mutable std::mutex mutex;
    common::UniqueFd master;
    std::uint32_t seen = 0;  // the rate the line had when last read
    std::vector<std::uint32_t> rates;
    std::uint32_t last = 0;

    // The slave's settings as its far side sees them; a set with the rate
    // the line already had (`explicitSet`) counts too.
    void Observe(bool explicitSet)
    {
        termios2 t{};
        const std::lock_guard lock(mutex);
        if (ioctl(master.Get(), TCGETS2, &t) != 0)
            return;
        if (explicitSet || t.c_ospeed != seen) {
            last = t.c_ospeed;
            if (std::find(rates.begin(), rates.end(), last) == rates.end())
                rates.push_back(last);
        }
        seen = t.c_ospeed;
    }
};

namespace {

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

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    LineIoctls::State& state = **static_cast<std::shared_ptr<LineIoctls::State>*>(data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Run in the program's process on its descriptor: pointer arguments
    // point into its own memory there, whatever the request.
    gint error = 0;
    GError* failure = nullptr;
    const gint result = umockdev_ioctl_client_execute(client, &error, &failure);
    if (failure != nullptr) {
        g_error_free(failure);
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, result, error);
    state.Observe(result == 0 && SetsTheLine(request));
    return TRUE;
}

// The signal's data, freed with its closure.
void DropState(gpointer data, GClosure*)
{
    const std::unique_ptr<std::shared_ptr<LineIoctls::State>> owned(
        static_cast<std::shared_ptr<LineIoctls::State>*>(data));
}

} // namespace

LineIoctls::LineIoctls(UMockdevTestbed* testbed, const std::string& devnode, int masterFd)
    : state_(std::make_shared<State>())
{
    state_->master = common::UniqueFd(fcntl(masterFd, F_DUPFD_CLOEXEC, 0));
    termios2 t{};
    if (state_->master.Get() < 0 || ioctl(state_->master.Get(), TCGETS2, &t) != 0) {
        error_ = "cannot read the settings of " + devnode + ": " + std::strerror(errno);
        return;
    }
    state_->seen = t.c_ospeed;

    handler_ = umockdev_ioctl_base_new();
    // The handler (umockdev's worker thread) keeps the state alive as long
    // as it may run.
    auto data = std::make_unique<std::shared_ptr<State>>(state_);
    signal_ = g_signal_connect_data(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), data.release(), DropState,
                                    GConnectFlags{});
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler_, &err)) {
        error_ = "cannot attach the ioctl handler to " + devnode + ": " + (err ? err->message : "");
        g_clear_error(&err);
    }
}

LineIoctls::~LineIoctls()
{
    if (handler_ == nullptr)
        return;
    g_signal_handler_disconnect(handler_, signal_);
    g_object_unref(handler_);
}

void LineIoctls::Observe() { state_->Observe(false); }

// Both read the line once more first: a rate set through tcsetattr just
// before the program ended counts too.
std::vector<std::uint32_t> LineIoctls::Rates() const
{
    state_->Observe(false);
    const std::lock_guard lock(state_->mutex);
    return state_->rates;
}

std::uint32_t LineIoctls::LastRate() const
{
    state_->Observe(false);
    const std::lock_guard lock(state_->mutex);
    return state_->last;
}

} // namespace sim
