// The adapter interface on libftdi1, for real FTDI adapters.
//
// Every transfer opens the device and closes it again, so the cost of an
// open matters: the libftdi context (and with it the libusb session) and
// the list of attached devices are made once and kept; only the USB open
// and close happen per transfer. A cached device that fails to open (it was
// unplugged or re-enumerated) makes the next attempt look the devices up
// again. Beyond the control transfers the six calls imply, one is sent per
// device found: the latency timer is set to 1 ms, so that the last short
// packet of each read leaves after 1 ms instead of the chip's 16.
//
// The adapter is the first FTDI chip found that carries no serial line in
// use: the board's serial line often runs through a chip of the same kind,
// and driving that one would put bit-bang outputs against the board's
// transmitter. A line is in use when it is the selected COM port, any port
// chosen before (the selection falls back to none when a later port fails
// to open, while the cable stays where it was), or a tty some process holds
// open. Which chip carries a tty comes from sysfs (devices/ftdi_port_owner.h),
// looked up again when the ports change and with every new device lookup;
// the held ttys are looked up again at an open once the last look is older
// than a set age, so that a run's many opens share one look.
//
// Synchronous bit-bang mode (4) gives one sample byte per byte written, but
// the chip buffers only 256 of them toward the host and stops the pins when
// that is full: a long frame written in one piece without reading would
// stall and fail at the USB time-out. So a Write in mode 4 keeps a read
// outstanding for all its samples while it writes (libftdi1's asynchronous
// transfers); the samples are kept, and the following Read returns them.
// Those transfers are waited for on libusb with a time-out, not through
// libftdi1's own wait, which polls with a zero time-out and keeps a core
// busy for the whole frame; a frame that does not finish within the read
// time-out plus its time at the slowest pace is cancelled.
//
// Opening detaches the kernel's serial driver (libftdi1's default); closing
// does not reattach it, because a rebind per transfer costs far more than
// the transfer. The adapter's serial device returns when it is replugged.
#pragma once

#include "devices/ftdi_port_owner.h"
#include "devices/ftdiadapter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct ftdi_context;
struct ftdi_device_list;
struct ftdi_transfer_control;
struct libusb_context;
struct libusb_device;

namespace devices {

// The libftdi1 calls whose results the backend maps to adapter statuses.
enum class LibFtdiCall {
    New,         // ftdi_new: 0 made, -1 failed
    FindAll,     // ftdi_usb_find_all: number of devices found, or < 0
    OpenDev,     // ftdi_usb_open_dev
    Close,       // ftdi_usb_close
    Read,        // ftdi_read_data: bytes read, or < 0
    Write,       // ftdi_write_data: bytes written, or < 0
    SetBaudRate, // ftdi_set_baudrate
    SetBitMode,  // ftdi_set_bitmode
    TransferDone, // ftdi_transfer_data_done: bytes moved, or < 0
};

// The status the vendor library would give for a libftdi1 result (the table
// is in ftdi_libftdi.cpp).
FtStatus LibFtdiStatus(LibFtdiCall call, int result);

// The rate to hand to ftdi_set_baudrate so that the chip gets the divisor
// the vendor library programs for `rate`. libftdi1 multiplies the rate by 4
// while bit-bang mode is on; the vendor library does not. 0 when no rate
// is left (libftdi1 then refuses it as impossible).
int LibFtdiRateArgument(std::uint32_t rate, bool bitbangOn);

// Handles libusb events until `*completed` is set or `deadline` passes,
// each wait with a time-out, so that the thread sleeps while the transfer
// runs (libftdi1's own wait polls with none). True when completed.
bool AwaitLibusb(libusb_context* usb, int* completed, std::chrono::steady_clock::time_point deadline);

class LibFtdiAdapter final : public FtdiAdapter {
public:
    struct Options {
        // A read waits at most this long, plus the time its bytes take at the
        // slowest pace the programmed rate allows, before it returns what came.
        std::chrono::milliseconds readTimeout{1000};
        // The COM port the user selected (1 to 9, 0 for none), asked at every
        // open; no function: none.
        std::function<int()> selectedPort;
        // The other COM ports whose lines may be in use (chosen since start,
        // named in the settings at start), asked at every open; no function: none.
        std::function<std::vector<int>()> usedPorts;
        // Whether the ttys processes hold open count (looked up in /proc), and
        // how old that look may be when an open comes.
        bool heldTtys = true;
        std::chrono::milliseconds heldTtysMaxAge{1000};
        // Where the port's device path and sysfs are looked up: "/" but in tests.
        std::filesystem::path root{"/"};
    };

    LibFtdiAdapter();
    explicit LibFtdiAdapter(Options options);
    ~LibFtdiAdapter() override;
    LibFtdiAdapter(const LibFtdiAdapter&) = delete;
    LibFtdiAdapter& operator=(const LibFtdiAdapter&) = delete;

    FtStatus Open(int index, FtHandle* handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* got) override;
    FtStatus Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                   std::uint32_t* written) override;
    FtStatus SetBaudRate(FtHandle handle, std::uint32_t rate) override;
    FtStatus SetBitMode(FtHandle handle, std::uint8_t mask, std::uint8_t mode) override;

private:
    struct ContextDeleter {
        void operator()(ftdi_context* ctx) const;
    };
    struct ListDeleter {
        void operator()(ftdi_device_list* list) const;
    };

    FtStatus EnsureContext();
    // The COM ports in use, 1 to 9, sorted, each once.
    std::vector<int> PortsInUse() const;
    FtStatus LookUpDevices(const std::vector<int>& ports);
    void LookUpPortOwners(const std::vector<int>& ports);
    void LookUpHeldTtys(bool always);
    bool CarriesALine(const UsbAddress& device) const;
    FtStatus OpenCached(int index);
    // A write in synchronous mode, its samples read along into samples_.
    FtStatus WriteReadingAlong(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written);
    bool OnLibusb() const;
    // Waits until `tc` is complete or `deadline` has passed; true when complete.
    bool Await(ftdi_transfer_control* tc, std::chrono::steady_clock::time_point deadline);
    // ftdi_transfer_data_done's result, or -1 for a transfer that did not
    // complete by `deadline` (it is cancelled; `*moved` says how far it got).
    int Finish(ftdi_transfer_control* tc, std::chrono::steady_clock::time_point deadline, int* moved);
    // Cancels a transfer and frees it; the bytes it moved.
    int Cancel(ftdi_transfer_control* tc);
    // The time `count` bytes take at the slowest pace the programmed rate
    // allows, plus the read time-out.
    std::chrono::steady_clock::duration Allowance(std::uint32_t count) const;
    bool IsOpen(FtHandle handle) const { return open_ && handle == handle_; }

    Options options_;
    // Declared before the list: the list's device references must be
    // released before the context ends the libusb session.
    std::unique_ptr<ftdi_context, ContextDeleter> ctx_;
    std::unique_ptr<ftdi_device_list, ListDeleter> devices_;
    bool open_ = false;
    FtHandle handle_ = 0;     // the handle of the current open; each open gets a new one
    bool bitbangOn_ = false;  // libftdi1's own bit-bang flag, as our calls left it
    std::uint32_t rate_ = 0;  // the rate last programmed, for the read time-out
    std::uint8_t mode_ = 0;   // the bit mode last set (the chip keeps it across opens)
    libusb_device* latencySet_ = nullptr; // the device found whose latency timer was set
    // The chips that carry the COM ports in use (looked up for ownerPorts_)
    // and the ttys held open (looked up at heldAt_).
    std::vector<int> ownerPorts_;
    std::vector<UsbAddress> portOwners_;
    std::vector<UsbAddress> heldOwners_;
    std::optional<std::chrono::steady_clock::time_point> heldAt_;
    // Samples of synchronous writes not yet read; dropped at close.
    std::vector<std::uint8_t> samples_;
    std::size_t samplesRead_ = 0;
};

} // namespace devices
