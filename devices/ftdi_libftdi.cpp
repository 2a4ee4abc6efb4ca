#include "devices/ftdi_libftdi.h"

#include "devices/rscom.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <sys/time.h>
#include <thread>

namespace devices {

using Clock = std::chrono::steady_clock;

// libftdi1 result -> adapter status. libftdi1 wraps libusb and reports its
// failures as small negative codes per function; the statuses are those the
// vendor library gives for the same situation.
//
//   call            result                                   status
//   ftdi_new        NULL (no memory, libusb would not start)  5 insufficient resources
//   find_all        > 0 devices                               0
//                   0 devices                                 2 device not found
//                   -3 out of memory                          5 insufficient resources
//                   other < 0 (device list, descriptor)       4 I/O error
//   open_dev        0                                         0
//                   -3 configure, -4 libusb_open (missing     3 device not opened
//                   permission, device gone), -5 claim (in
//                   use), -8 (configure or claim refused for
//                   want of permission; also a null context),
//                   -9/-10/-12 descriptors, -11 detach
//                   -6 reset, -7 initial rate (transfers)     4 I/O error
//   usb_close       -1 release interface (also: pulled out)   4 I/O error
//                   -3 context invalid                        1 invalid handle
//   read            >= 0 bytes read                           0
//                   -7 libusb time-out (the chip sent not     0 (a short read)
//                   even its status packets)
//                   -666 device unavailable (not open)        1 invalid handle
//                   other < 0: libusb's error (-4 pulled out) 4 I/O error
//   write           >= 0 bytes written                        0
//                   -666 device unavailable (not open)        1 invalid handle
//                   -1 bulk transfer failed (also pulled out) 4 I/O error
//   transfer done   >= 0 bytes moved                          0
//                   < 0 (transfer failed, libusb's error)     4 I/O error
//   set_baudrate    -1 rate the divisor cannot make (> 5 %)   7 invalid baud rate
//                   -2 control transfer failed                4 I/O error
//                   -3 device unavailable                     1 invalid handle
//   set_bitmode     -1 control transfer failed (pulled out)   4 I/O error
//                   -2 device unavailable                     1 invalid handle
//   anything else                                             17 other error
//
// A pulled-out adapter thus gives 4 from every transfer and from close, as
// the vendor library does, and 2 from the next open (the lookup no longer
// finds it). The backend itself gives 1 for a handle that is not the open
// one, 2 for an index past the attached devices (the chips that carry a
// serial line in use not counted), 3 for an open while the device is open, 6 for a
// missing buffer or a count beyond int, 7 for a rate that leaves nothing to
// pass, 4 when an asynchronous transfer cannot be submitted, does not
// finish in time, or a synchronous write brings back fewer samples than it
// wrote.
FtStatus LibFtdiStatus(LibFtdiCall call, int result)
{
    switch (call) {
    case LibFtdiCall::New:
        return result == 0 ? FT_OK : FT_INSUFFICIENT_RESOURCES;
    case LibFtdiCall::FindAll:
        if (result > 0)
            return FT_OK;
        if (result == 0)
            return FT_DEVICE_NOT_FOUND;
        return result == -3 ? FT_INSUFFICIENT_RESOURCES : FT_IO_ERROR;
    case LibFtdiCall::OpenDev:
        switch (result) {
        case 0:
            return FT_OK;
        case -3: case -4: case -5: case -8: case -9: case -10: case -11: case -12:
            return FT_DEVICE_NOT_OPENED;
        case -6: case -7:
            return FT_IO_ERROR;
        default:
            return FT_OTHER_ERROR;
        }
    case LibFtdiCall::Close:
        switch (result) {
        case 0: return FT_OK;
        case -1: return FT_IO_ERROR;
        case -3: return FT_INVALID_HANDLE;
        default: return FT_OTHER_ERROR;
        }
    case LibFtdiCall::Read:
        if (result >= 0 || result == LIBUSB_ERROR_TIMEOUT)
            return FT_OK;
        return result == -666 ? FT_INVALID_HANDLE : FT_IO_ERROR;
    case LibFtdiCall::Write:
        if (result >= 0)
            return FT_OK;
        return result == -666 ? FT_INVALID_HANDLE : FT_IO_ERROR;
    case LibFtdiCall::SetBaudRate:
        switch (result) {
        case 0: return FT_OK;
        case -1: return FT_INVALID_BAUD_RATE;
        case -2: return FT_IO_ERROR;
        case -3: return FT_INVALID_HANDLE;
        default: return FT_OTHER_ERROR;
        }
    case LibFtdiCall::SetBitMode:
        switch (result) {
        case 0: return FT_OK;
        case -1: return FT_IO_ERROR;
        case -2: return FT_INVALID_HANDLE;
        default: return FT_OTHER_ERROR;
        }
    case LibFtdiCall::TransferDone:
        return result >= 0 ? FT_OK : FT_IO_ERROR;
    }
    return FT_OTHER_ERROR;
}

// ftdi_set_baudrate multiplies its argument by 4 while bit-bang mode is on,
// then programs the divisor for the product; the vendor library programs
// the divisor for the rate as given. Handing libftdi1 a quarter of the rate
// (rounded to the nearest) thus programs the vendor's divisor, and the pins
// run at the pace the vendor library would give them.
int LibFtdiRateArgument(std::uint32_t rate, bool bitbangOn)
{
    const std::uint64_t arg = bitbangOn ? (std::uint64_t{rate} + 2) / 4 : rate;
    return arg > static_cast<std::uint64_t>(INT_MAX) ? 0 : static_cast<int>(arg);
}

// libftdi1 makes a libusb session for every context. A stand-in for the
// library without one (ftdi_transfer_control and the device list are then
// its own) is left to its own calls: no waiting on libusb, no addresses.
bool LibFtdiAdapter::OnLibusb() const { return ctx_ != nullptr && ctx_->usb_ctx != nullptr; }

void LibFtdiAdapter::ContextDeleter::operator()(ftdi_context* ctx) const { ftdi_free(ctx); }
void LibFtdiAdapter::ListDeleter::operator()(ftdi_device_list* list) const { ftdi_list_free2(list); }

LibFtdiAdapter::LibFtdiAdapter() : LibFtdiAdapter(Options{}) {}
LibFtdiAdapter::LibFtdiAdapter(Options options) : options_(options) {}

LibFtdiAdapter::~LibFtdiAdapter()
{
    if (open_)
        ftdi_usb_close(ctx_.get());
    devices_.reset();
    ctx_.reset();
}

FtStatus LibFtdiAdapter::EnsureContext()
{
    if (!ctx_)
        ctx_.reset(ftdi_new());
    return LibFtdiStatus(LibFtdiCall::New, ctx_ ? 0 : -1);
}

std::vector<int> LibFtdiAdapter::PortsInUse() const
{
    std::vector<int> ports = options_.usedPorts ? options_.usedPorts() : std::vector<int>{};
    if (options_.selectedPort)
        ports.push_back(options_.selectedPort());
    std::erase_if(ports, [](int p) { return p < 1 || p > 9; });
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// Vendor 0 and product 0 make libftdi1 list the FTDI chips it knows by
// default (0x0403 with 0x6001, 0x6010, 0x6011, 0x6014, 0x6015), in bus order.
FtStatus LibFtdiAdapter::LookUpDevices(const std::vector<int>& ports)
{
    devices_.reset();
    latencySet_ = nullptr;
    ftdi_device_list* list = nullptr;
    const int found = ftdi_usb_find_all(ctx_.get(), &list, 0, 0);
    devices_.reset(list); // owns whatever was built, also after a failure
    const FtStatus st = LibFtdiStatus(LibFtdiCall::FindAll, found);
    if (st != FT_OK)
        devices_.reset();
    // The serial chips may have been replugged too.
    LookUpPortOwners(ports);
    LookUpHeldTtys(true);
    return st;
}

void LibFtdiAdapter::LookUpPortOwners(const std::vector<int>& ports)
{
    ownerPorts_ = ports;
    portOwners_.clear();
    for (const int port : ports)
        if (const auto owner = UsbDeviceOfTty(SerialDevicePath(static_cast<unsigned>(port)), options_.root))
            portOwners_.push_back(*owner);
}

void LibFtdiAdapter::LookUpHeldTtys(bool always)
{
    if (!options_.heldTtys)
        return;
    const auto now = Clock::now();
    if (!always && heldAt_ && now - *heldAt_ <= options_.heldTtysMaxAge)
        return;
    heldOwners_ = UsbDevicesOfHeldTtys(options_.root);
    heldAt_ = now;
}

bool LibFtdiAdapter::CarriesALine(const UsbAddress& device) const
{
    return std::find(portOwners_.begin(), portOwners_.end(), device) != portOwners_.end()
           || std::find(heldOwners_.begin(), heldOwners_.end(), device) != heldOwners_.end();
}

// Device `index` among those found, the chips that carry a line in use skipped.
FtStatus LibFtdiAdapter::OpenCached(int index)
{
    ftdi_device_list* node = devices_.get();
    for (int left = index; node != nullptr; node = node->next) {
        if (OnLibusb()
            && CarriesALine(UsbAddress{libusb_get_bus_number(node->dev), libusb_get_device_address(node->dev)}))
            continue;
        if (left-- == 0)
            break;
    }
    if (node == nullptr)
        return FT_DEVICE_NOT_FOUND;
    const int r = ftdi_usb_open_dev(ctx_.get(), node->dev);
    // Some failures (descriptors, configuration) leave libusb's handle open.
    if (r != 0 && ctx_->usb_dev != nullptr)
        ftdi_usb_close(ctx_.get());
    const FtStatus st = LibFtdiStatus(LibFtdiCall::OpenDev, r);
    // The chip keeps its latency timer until it loses power, and a device
    // plugged in again is found by a new lookup; a failure here only costs
    // time, and the transfers that follow report a device that went away.
    if (st == FT_OK && latencySet_ != node->dev && ftdi_set_latency_timer(ctx_.get(), 1) == 0)
        latencySet_ = node->dev;
    return st;
}

FtStatus LibFtdiAdapter::Open(int index, FtHandle* handle)
{
    if (index < 0 || handle == nullptr)
        return index < 0 ? FT_DEVICE_NOT_FOUND : FT_INVALID_PARAMETER;
    if (open_)
        return FT_DEVICE_NOT_OPENED; // one open at a time, as with the vendor library
    if (const FtStatus st = EnsureContext(); st != FT_OK)
        return st;

    const std::vector<int> ports = PortsInUse();
    bool fresh = false;
    if (!devices_) {
        if (const FtStatus st = LookUpDevices(ports); st != FT_OK)
            return st;
        fresh = true;
    } else {
        if (ports != ownerPorts_)
            LookUpPortOwners(ports);
        LookUpHeldTtys(false);
    }
    FtStatus st = OpenCached(index);
    if (st != FT_OK && !fresh) {
        // The cached device may have gone away or come back under a new
        // address: look again once.
        if (const FtStatus lookup = LookUpDevices(ports); lookup != FT_OK)
            return lookup;
        st = OpenCached(index);
    }
    if (st != FT_OK)
        return st;

    samples_.clear();
    samplesRead_ = 0;
    open_ = true;
    *handle = ++handle_;
    return FT_OK;
}

FtStatus LibFtdiAdapter::Close(FtHandle handle)
{
    if (!IsOpen(handle))
        return FT_INVALID_HANDLE;
    open_ = false; // libftdi1 lets go of the device even when the release fails
    samples_.clear();
    samplesRead_ = 0;
    return LibFtdiStatus(LibFtdiCall::Close, ftdi_usb_close(ctx_.get()));
}

// libftdi1 returns what has arrived so far, possibly nothing; in synchronous
// bit-bang the samples follow the written bytes, so wait for them, but never
// past a bound: an adapter that stops answering must not hang the caller.
FtStatus LibFtdiAdapter::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* got)
{
    if (got == nullptr)
        return FT_INVALID_PARAMETER;
    *got = 0;
    if (!IsOpen(handle))
        return FT_INVALID_HANDLE;
    if (count == 0)
        return FT_OK;
    if (buffer == nullptr)
        return FT_INVALID_PARAMETER;

    // Samples of synchronous writes first: they were read while written.
    std::uint32_t total = 0;
    const std::size_t kept = samples_.size() - samplesRead_;
    if (kept > 0) {
        total = static_cast<std::uint32_t>(std::min<std::size_t>(kept, count));
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(samplesRead_), total, buffer);
        samplesRead_ += total;
        if (samplesRead_ == samples_.size()) {
            samples_.clear();
            samplesRead_ = 0;
        }
        if (total == count) {
            *got = total;
            return FT_OK;
        }
    }

    const auto deadline = Clock::now() + Allowance(count);
    while (total < count) {
        const int want = static_cast<int>(std::min<std::uint32_t>(count - total, INT_MAX));
        const int r = ftdi_read_data(ctx_.get(), buffer + total, want);
        if (r < 0) {
            *got = total;
            return LibFtdiStatus(LibFtdiCall::Read, r);
        }
        total += static_cast<std::uint32_t>(std::min(r, want));
        if (total >= count || Clock::now() >= deadline)
            break;
        if (r == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    *got = total;
    return FT_OK; // like the vendor library: a time-out is a short read, not a failure
}

FtStatus LibFtdiAdapter::Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                               std::uint32_t* written)
{
    if (written == nullptr)
        return FT_INVALID_PARAMETER;
    *written = 0;
    if (!IsOpen(handle))
        return FT_INVALID_HANDLE;
    if (count == 0)
        return FT_OK;
    if (buffer == nullptr || count > static_cast<std::uint32_t>(INT_MAX))
        return FT_INVALID_PARAMETER;
    if (mode_ == 4)
        return WriteReadingAlong(buffer, count, written);
    const int r = ftdi_write_data(ctx_.get(), buffer, static_cast<int>(count));
    if (r > 0)
        *written = std::min(static_cast<std::uint32_t>(r), count);
    return LibFtdiStatus(LibFtdiCall::Write, r);
}

// The read is submitted first, so that it is outstanding before the first
// sample is made; libftdi1 resubmits it until it has all `count` samples,
// and in synchronous mode each byte written makes exactly one. The write
// and then the read are waited for, together within the frame's allowance
// (libftdi1 would resubmit both after each USB time-out for ever). A write
// that fails or stops short leaves samples that will never come: the read
// is cancelled then, not waited for.
FtStatus LibFtdiAdapter::WriteReadingAlong(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written)
{
    const auto deadline = Clock::now() + Allowance(count);
    const std::size_t base = samples_.size();
    samples_.resize(base + count);
    ftdi_transfer_control* const read = ftdi_read_data_submit(ctx_.get(), samples_.data() + base, static_cast<int>(count));
    if (read == nullptr) {
        samples_.resize(base);
        return FT_IO_ERROR;
    }
    // libftdi1 takes the data without const; it only reads them.
    ftdi_transfer_control* const write =
        ftdi_write_data_submit(ctx_.get(), const_cast<std::uint8_t*>(buffer), static_cast<int>(count));
    int moved = 0;
    const int w = write != nullptr ? Finish(write, deadline, &moved) : -1;
    if (w != static_cast<int>(count)) {
        Cancel(read);
        samples_.resize(base);
        *written = static_cast<std::uint32_t>(std::clamp(w >= 0 ? w : moved, 0, static_cast<int>(count)));
        return FT_IO_ERROR;
    }
    *written = count;
    const int r = Finish(read, deadline, &moved);
    if (r != static_cast<int>(count)) {
        // The samples that came are kept, in order; the caller sees the
        // rest missing from its read.
        samples_.resize(base + static_cast<std::size_t>(std::clamp(r >= 0 ? r : moved, 0, static_cast<int>(count))));
        return FT_IO_ERROR;
    }
    return FT_OK;
}

std::chrono::steady_clock::duration LibFtdiAdapter::Allowance(std::uint32_t count) const
{
    const std::uint32_t pace = rate_ != 0 ? rate_ : 9600; // libftdi1 opens at 9600
    return options_.readTimeout + std::chrono::milliseconds(std::uint64_t{count} * 1000 / pace);
}

bool AwaitLibusb(libusb_context* usb, int* completed, Clock::time_point deadline)
{
    // At most this long per wait, so that the deadline is noticed.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    // Events are handled at least once, without waiting when the deadline
    // has passed: a transfer that finished while this thread was not
    // running still counts.
    while (*completed == 0) {
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(std::min<Clock::duration>(left, kSlice));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
        const int r = libusb_handle_events_timeout_completed(usb, &tv, completed);
        if (*completed != 0)
            break;
        if (left == Clock::duration::zero())
            return false;
        // A failed event wait (rare: poll itself failed) is tried again a
        // little later; only the deadline ends the wait.
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool LibFtdiAdapter::Await(ftdi_transfer_control* tc, Clock::time_point deadline)
{
    return AwaitLibusb(ctx_->usb_ctx, &tc->completed, deadline);
}

int LibFtdiAdapter::Finish(ftdi_transfer_control* tc, Clock::time_point deadline, int* moved)
{
    *moved = 0;
    if (!OnLibusb())
        return ftdi_transfer_data_done(tc);
    if (Await(tc, deadline)) {
        *moved = tc->offset;
        // Complete: libftdi1 only collects the result, without polling.
        return ftdi_transfer_data_done(tc);
    }
    *moved = Cancel(tc);
    return -1;
}

int LibFtdiAdapter::Cancel(ftdi_transfer_control* tc)
{
    // libusb hands a cancelled transfer back through its callback; the
    // kernel gives it back at once, even for a device that went away.
    constexpr auto kCancelWait = std::chrono::seconds(1);
    if (!OnLibusb()) {
        ftdi_transfer_data_cancel(tc, nullptr);
        return 0;
    }
    if (tc->completed == 0 && tc->transfer != nullptr) {
        libusb_cancel_transfer(tc->transfer);
        if (!Await(tc, Clock::now() + kCancelWait)) {
            // Never seen; freeing it while libusb still holds it would be
            // worse than losing it. Stop it from filling the buffer further.
            tc->size = tc->offset;
            return tc->offset;
        }
    }
    const int moved = tc->offset;
    ftdi_transfer_data_cancel(tc, nullptr); // complete now: only frees it
    return moved;
}

FtStatus LibFtdiAdapter::SetBaudRate(FtHandle handle, std::uint32_t rate)
{
    if (!IsOpen(handle))
        return FT_INVALID_HANDLE;
    const int arg = LibFtdiRateArgument(rate, bitbangOn_);
    if (arg <= 0)
        return FT_INVALID_BAUD_RATE;
    const FtStatus st = LibFtdiStatus(LibFtdiCall::SetBaudRate, ftdi_set_baudrate(ctx_.get(), arg));
    if (st == FT_OK)
        rate_ = rate;
    return st;
}

// The vendor's bit modes (0 reset, 1 asynchronous, 4 synchronous bit-bang, ...)
// have the same values as libftdi1's.
FtStatus LibFtdiAdapter::SetBitMode(FtHandle handle, std::uint8_t mask, std::uint8_t mode)
{
    if (!IsOpen(handle))
        return FT_INVALID_HANDLE;
    const FtStatus st = LibFtdiStatus(LibFtdiCall::SetBitMode, ftdi_set_bitmode(ctx_.get(), mask, mode));
    // libftdi1 changes its flag only when the request went through; the flag
    // lives in the context and so outlasts close and open.
    if (st == FT_OK) {
        bitbangOn_ = mode != 0;
        mode_ = mode;
    }
    return st;
}

} // namespace devices
