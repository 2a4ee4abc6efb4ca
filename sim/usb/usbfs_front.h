// A USB device behind Linux's usbfs as umockdev emulates it, so that an
// unmodified libusb (libusb-1.0 or libusb-0.1) drives it: what any device
// emulation under umockdev needs, whatever the device.
//
// The device appears in a umockdev testbed with the sysfs attributes its
// descriptors and its bus speed tell (the front has no facts of any device
// of its own) and its node /dev/bus/usb/BBB/DDD. The front runs in
// umockdev's worker thread: it takes the client's URBs and synchronous
// control transfers, answers GET_DESCRIPTOR itself and hands every other
// control request and the bulk data to the device (UsbDevice). Transfers
// complete at the device's deadline; a reap that finds nothing done is held
// until something completes. Pulled out, transfers in flight end with
// ESHUTDOWN and every later call gets ENODEV; plugged back it is a new
// device.
#pragma once

#include "sim/usb/usb_speed.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

// The device behind the front. Every call comes from umockdev's worker
// thread (or the thread that plugs) with the front's lock held.
class UsbDevice {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~UsbDevice() = default;

    // The 18 bytes of the device descriptor: the front takes the ids, the
    // release and the string indices from it.
    virtual std::vector<std::uint8_t> DeviceDescriptor() const = 0;
    // The whole configuration: interface and endpoint descriptors included.
    virtual std::vector<std::uint8_t> ConfigurationDescriptor() const = 0;
    // String `index` (0: the language list); empty when there is none.
    virtual std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const = 0;
    // The speed the device runs the bus at (no descriptor tells it).
    virtual UsbSpeed Speed() const = 0;

    // A connection claims the interface (false: it cannot be had) and
    // releases it; one connection holds it at a time.
    virtual bool Claim() = 0;
    virtual void Release() = 0;
    // The device is plugged in (true) or pulled out.
    virtual void SetPresent(bool present) = 0;

    // A control request other than GET_DESCRIPTOR (`setup`: its 8 bytes):
    // 0 with the IN data in `in`, or -EPIPE for a stall.
    virtual int Control(const std::uint8_t* setup, std::vector<std::uint8_t>* in) = 0;
    // Bulk OUT: takes what it can of `count` bytes now (`*taken`); the rest
    // waits in the transfer. `inPending`: IN transfers are outstanding.
    // 0, or a negative errno that ends the transfer.
    virtual int BulkOut(const std::uint8_t* data, std::size_t count, bool inPending, std::size_t* taken) = 0;
    // Bulk IN of up to `capacity` bytes: false while there is nothing to
    // send yet, else the transfer's bytes in `in` and 0 or a negative errno
    // in `status`. `hostWaits`: the host is waiting for it (reaping);
    // `outPending`: OUT data are still waiting in transfers.
    virtual bool BulkIn(std::size_t capacity, bool hostWaits, bool outPending, std::vector<std::uint8_t>* in,
                        int* status) = 0;

    // When the device is done with what it was given: transfers complete then.
    virtual Clock::time_point Deadline() const = 0;
};

struct UsbfsOptions {
    int bus = 1;
    std::string port = "1";       // sysfs name of the port: 1-<port>
    int firstDevnum = 2;          // each plugging in takes the next number
    // A REAPURBNDELAY that finds nothing done is answered after at most
    // this long (or when something completes), so polling clients sleep.
    double holdReapSeconds = 0.002;
    // Pulled out before transfer N (control and bulk, counted from 0) when
    // not negative.
    long pullAfter = -1;
};

struct UsbfsCounts {
    std::uint64_t controlTransfers = 0;
    std::uint64_t bulkOut = 0;
    std::uint64_t bulkIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t stalls = 0;
    std::uint64_t ioctls = 0;
    std::uint64_t reapsHeld = 0;
    std::uint64_t plugs = 0;
    std::uint64_t claims = 0;
};

class UsbfsFront {
public:
    // The testbed and the device must outlive the front. Nothing appears
    // until Plug().
    UsbfsFront(UMockdevTestbed* testbed, UsbDevice& device, UsbfsOptions options = {});
    ~UsbfsFront();
    UsbfsFront(const UsbfsFront&) = delete;
    UsbfsFront& operator=(const UsbfsFront&) = delete;

    // The device appears (a new device number each time); false, with
    // the reason in `error`, when it cannot (descriptors too short for
    // what they must tell, or the testbed refuses it).
    bool Plug(std::string* error = nullptr);
    // The device is pulled out (from any thread).
    void Unplug();
    bool Plugged() const;
    std::string DevNode() const;   // /dev/bus/usb/BBB/DDD while plugged
    std::string SysPath() const;   // /sys/devices/... of the USB device
    UsbfsCounts Counts() const;

    struct State; // the handler's side (usbfs_front.cpp)

private:
    std::shared_ptr<State> state_;
};

// Bus `bus` with nothing on it in the testbed at `testbedDir`: its folder
// /dev/bus/usb/BBB and sysfs's /sys/bus/usb/devices, as on a machine with
// no device plugged in. libusb-0.1 fails to list the buses without the
// first, where it should find no device; plugging in later keeps them.
bool MakeEmptyBus(const std::string& testbedDir, int bus);

} // namespace sim
