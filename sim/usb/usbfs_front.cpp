/*
 * Plugs a simulated USB device into a umockdev testbed and pulls it out again. Plug checks the
 * descriptors, takes a new device number and generation, attaches an ioctl handler to the node and
 * then adds the sysfs records built from the descriptors. Unplug hands the work to umockdev's
 * worker thread once that thread is known; UnplugNow then ends transfers, answers held calls and
 * removes the records. The handlers stay connected until the destructor, so clients of an earlier
 * plugging still get answers.
 */
#include "sim/usb/usbfs_state.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace sim {

using namespace usbfs;

// --- plugging ---

void UsbfsFront::State::UnplugNow()
{
    if (!plugged)
        return;
    // Cleared before anything is answered, so that later ioctls count as stale and DropConn does
    // not call Release on a device that is gone. The device learns of the pull from SetPresent
    // instead.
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
                // A result already decided but not yet due is lost with the device: one due 3 ms
                // from now turns into ESHUTDOWN with no bytes, while one due 1 ms ago keeps its
                // data.
                u->status = -ESHUTDOWN;
                u->actual = 0;
                u->in.clear();
                u->due = now;
            }
    device->SetPresent(false);
    WakeHolds();
    for (Conn* c : conns)
        if (c->hold && c->hold->kind == Hold::Kind::Result) {
            // The client reference is taken out before the hold goes, since resetting the hold
            // would drop it. The reset also destroys the hold's timer, so the timer cannot answer
            // the same ioctl a second time.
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

UsbfsFront::UsbfsFront(UMockdevTestbed* testbed, UsbDevice& device, UsbfsOptions options)
    : state_(std::make_shared<State>())
{
    state_->self = state_;
    state_->testbed = testbed;
    state_->device = &device;
    state_->options = std::move(options);
    // One below the first number because Plug increments before use: with firstDevnum 2 this
    // starts at 1 and the first plugging becomes 2.
    state_->devnum = state_->options.firstDevnum - 1;
}

UsbfsFront::~UsbfsFront()
{
    // Must run before the lock is taken, since it may wait for the worker thread, which needs the
    // same mutex to do the unplugging.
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
}

namespace {

std::string Formatted(unsigned value, const char* format)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The text of a string descriptor (its characters are ASCII here).
std::string TextOf(const std::vector<std::uint8_t>& descriptor)
{
    std::string text;
    // Starts after the length and type bytes and takes the low byte of each two-byte unit: 06 03
    // 41 00 42 00 gives AB. An empty descriptor gives an empty text.
    for (std::size_t at = 2; at + 1 < descriptor.size(); at += 2)
        text += static_cast<char>(descriptor[at]);
    return text;
}

// The device's record for the testbed: its node with the descriptors, its
// uevent properties and sysfs attributes, all as its descriptors tell.
std::string DeviceRecord(const UsbDevice& device, const std::string& devpath, const std::string& node, int bus,
                         int devnum)
{
    // The fixed offsets below are read without a check, so DescriptorsFit must have accepted the
    // device first.
    const std::vector<std::uint8_t> dd = device.DeviceDescriptor();
    const std::vector<std::uint8_t> config = device.ConfigurationDescriptor();
    std::string hex;
    for (const auto* part : {&dd, &config})
        for (const std::uint8_t b : *part)
            hex += Formatted(b, "%02X"); // the node's contents must be upper case
    const unsigned vendor = dd[8] | dd[9] << 8, product = dd[10] | dd[11] << 8, release = dd[12] | dd[13] << 8;
    const std::string serial = TextOf(device.StringDescriptor(dd[16]));
    const std::string busnum = Formatted(static_cast<unsigned>(bus), "%03u");
    const std::string devnumText = Formatted(static_cast<unsigned>(devnum), "%03u");
    // In the attribute lines the escaped newline becomes part of the attribute's value, while the
    // real one ends the record's line. PRODUCT has unpadded hex and idVendor four digits, so
    // 0x0042 appears as 42 in one and 0042 in the other.
    return "P: " + devpath + "\n" + "N: bus/usb/" + busnum + "/" + devnumText + "=" + hex + "\n"
           + "E: SUBSYSTEM=usb\n" + "E: DEVTYPE=usb_device\n" + "E: DEVNAME=" + node + "\n" + "E: BUSNUM=" + busnum
           + "\n" + "E: DEVNUM=" + devnumText + "\n" + "E: PRODUCT=" + Formatted(vendor, "%x") + "/" + Formatted(product, "%x")
           + "/" + Formatted(release, "%x") + "\n" + "E: ID_SERIAL_SHORT=" + serial + "\n" + "A: busnum="
           + std::to_string(bus) + "\\n\n" + "A: devnum=" + std::to_string(devnum) + "\\n\n"
           + "A: speed=" + SysfsSpeed(device.Speed()) + "\\n\n"
           + "A: bConfigurationValue=" + std::to_string(config[5]) + "\\n\n" + "A: bNumConfigurations="
           + std::to_string(dd[17]) + "\\n\n" + "A: idVendor=" + Formatted(vendor, "%04x") + "\\n\n"
           + "A: idProduct=" + Formatted(product, "%04x") + "\\n\n" + "A: bcdDevice=" + Formatted(release, "%04x")
           + "\\n\n" + "A: manufacturer=" + TextOf(device.StringDescriptor(dd[14])) + "\\n\n"
           + "A: product=" + TextOf(device.StringDescriptor(dd[15])) + "\\n\n" + "A: serial=" + serial
           + "\\n\n" + "H: descriptors=" + hex + "\n";
}

// The descriptors hold what the records read from them: a whole device
// descriptor, and a configuration with its interface's class.
bool DescriptorsFit(const UsbDevice& device)
{
    const std::vector<std::uint8_t> dd = device.DeviceDescriptor();
    const std::vector<std::uint8_t> config = device.ConfigurationDescriptor();
    // The last test covers InterfaceRecord, which reads the class five bytes into the descriptor
    // after the configuration's own: with a length of 9 that is index 14, so at least 15 bytes are
    // needed.
    return dd.size() >= 18 && dd[0] >= 18 && dd[1] == 0x01 && config.size() >= 9 && config[1] == 0x02
           && config[0] >= 9 && config.size() > std::size_t{config[0]} + 5;
}

// Its one interface (number 0, the one a client may claim), of the class
// the configuration tells.
std::string InterfaceRecord(const UsbDevice& device, const std::string& devpath, const std::string& name)
{
    const std::vector<std::uint8_t> config = device.ConfigurationDescriptor();
    return "P: " + devpath + "/" + name + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
           + "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=" + Formatted(config[config[0] + 5], "%02x") + "\\n\n";
}

} // namespace

bool MakeEmptyBus(const std::string& testbedDir, int bus)
{
    char folder[32];
    std::snprintf(folder, sizeof folder, "/dev/bus/usb/%03d", bus);
    std::error_code ec;
    std::filesystem::create_directories(testbedDir + folder, ec);
    const bool made = !ec;
    std::filesystem::create_directories(testbedDir + "/sys/bus/usb/devices", ec);
    return made && !ec;
}

bool UsbfsFront::Plug(std::string* error)
{
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.plugged)
        return true;
    if (!DescriptorsFit(*s.device)) {
        if (error)
            *error = "the device's descriptors are too short";
        return false;
    }
    // Both advance before the testbed can refuse anything, so a failed attempt uses up its number.
    // The new generation makes connections opened on an earlier plugging stale.
    ++s.devnum;
    ++s.generation;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", s.options.bus, s.devnum);
    s.devnode = node;
    const std::string name = std::to_string(s.options.bus) + "-" + s.options.port;
    const std::string devpath = "/devices/usb" + std::to_string(s.options.bus) + "/" + name;
    s.syspath = "/sys" + devpath;

    GObjectRef<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
    const gulong signal = g_signal_connect(handler.p, "handle-ioctl", G_CALLBACK(State::OnIoctl), &s);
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
    const std::string description = DeviceRecord(*s.device, devpath, node, s.options.bus, s.devnum);
    if (!umockdev_testbed_add_from_string(s.testbed, description.c_str(), &err)) {
        if (error)
            *error = err ? err->message : "cannot add the device";
        g_clear_error(&err);
        umockdev_testbed_detach_ioctl(s.testbed, node, nullptr);
        return false;
    }
    // Its one interface, where a serial driver's tty would hang.
    const std::string iface = InterfaceRecord(*s.device, devpath, name);
    if (!umockdev_testbed_add_from_string(s.testbed, iface.c_str(), &err))
        g_clear_error(&err); // libusb does not need it
    s.device->SetPresent(true);
    // The lock has been held since the start, so an ioctl that arrives as soon as the device
    // appears waits in OnIoctl and then finds it plugged.
    s.plugged = true;
    ++s.counts.plugs;
    return true;
}

namespace {

struct UnplugCall {
    UsbfsFront::State* state;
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
    // Notifying under the lock matters: the waiter cannot return and destroy the condition
    // variable until this function has let go of the mutex.
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->cv.notify_all();
    return G_SOURCE_REMOVE;
}

} // namespace

void UsbfsFront::Unplug()
{
    GMainContext* worker = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->plugged)
            return;
        worker = state_->worker;
        // With no worker known, no ioctl has come in yet and no client waits for an answer; on the
        // worker itself, waiting for it would deadlock. Both cases unplug right here.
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

bool UsbfsFront::Plugged() const
{
    std::lock_guard lock(state_->mutex);
    return state_->plugged;
}

std::string UsbfsFront::DevNode() const
{
    std::lock_guard lock(state_->mutex);
    return state_->plugged ? state_->devnode : std::string();
}

std::string UsbfsFront::SysPath() const
{
    // Unlike DevNode, this keeps the last path after a pull; it is empty until Plug first sets it.
    std::lock_guard lock(state_->mutex);
    return state_->syspath;
}

UsbfsCounts UsbfsFront::Counts() const
{
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

} // namespace sim

