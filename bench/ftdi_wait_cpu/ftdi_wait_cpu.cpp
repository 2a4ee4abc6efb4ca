// What waiting for a synchronous frame costs the processor: libftdi1's own
// ftdi_transfer_data_done, which polls libusb with a zero time-out, against
// the backend's wait with a time-out (devices::AwaitLibusb). Both wait in a
// real libusb session for a transfer that completes after kFrame, the time
// a 12,384-byte frame takes at 38400 baud and 4 pin bytes a baud; a helper
// thread marks it complete and wakes libusb's event handling, as a finished
// URB would. No device is needed: on real hardware the wait is the same,
// poll() on the device's node instead of on libusb's own event.
//
// Prints the process's processor time as a share of the wall time for each
// way of waiting, and their ratio.
#include "devices/ftdi_libftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

namespace {

constexpr auto kFrame = std::chrono::milliseconds(81);
constexpr int kRounds = 12;

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Share {
    double wall = 0;
    double cpu = 0;
};

// Completes `*completed` after kFrame, from another thread, and wakes libusb.
std::thread CompleteLater(libusb_context* usb, int* completed)
{
    return std::thread([usb, completed] {
        std::this_thread::sleep_for(kFrame);
        __atomic_store_n(completed, 1, __ATOMIC_RELEASE);
        libusb_interrupt_event_handler(usb);
    });
}

template <typename Wait>
Share Measure(Wait wait)
{
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        wait();
    Share s;
    s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    s.cpu = ProcessCpuSeconds() - cpu0;
    return s;
}

struct ContextFree {
    void operator()(ftdi_context* ctx) const { ftdi_free(ctx); }
};

} // namespace

int main()
{
    // A libftdi1 context brings the libusb session both waits run in.
    const std::unique_ptr<ftdi_context, ContextFree> ftdi(ftdi_new());
    if (!ftdi || ftdi->usb_ctx == nullptr) {
        std::fprintf(stderr, "ftdi_wait_cpu: no libusb session\n");
        return 1;
    }
    libusb_context* const usb = ftdi->usb_ctx;

    const Share library = Measure([&] {
        // libftdi1 frees the control block with free() and the transfer
        // with libusb_free_transfer once it is done.
        auto* tc = static_cast<ftdi_transfer_control*>(std::calloc(1, sizeof(ftdi_transfer_control)));
        tc->ftdi = ftdi.get();
        tc->transfer = libusb_alloc_transfer(0);
        tc->transfer->status = LIBUSB_TRANSFER_COMPLETED;
        std::thread helper = CompleteLater(usb, &tc->completed);
        ftdi_transfer_data_done(tc);
        helper.join();
    });
    const Share backend = Measure([&] {
        int completed = 0;
        std::thread helper = CompleteLater(usb, &completed);
        devices::AwaitLibusb(usb, &completed, Clock::now() + kFrame * 10);
        helper.join();
    });

    std::printf("waiting for %d frames of %lld ms each\n", kRounds, static_cast<long long>(kFrame.count()));
    std::printf("  libftdi1's ftdi_transfer_data_done: wall %.3f s, processor %.3f s (%.1f %% of a core)\n",
                library.wall, library.cpu, 100 * library.cpu / library.wall);
    std::printf("  the backend's wait with a time-out: wall %.3f s, processor %.3f s (%.1f %% of a core)\n",
                backend.wall, backend.cpu, 100 * backend.cpu / backend.wall);
    std::printf("  processor time, backend / libftdi1: %.4fx\n", backend.cpu / library.cpu);
    return 0;
}
