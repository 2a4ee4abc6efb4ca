// Any text as a serial descriptor: as typed whole, or as the baud box builds
// it ("COM<port>:" + the box's text + ",N,8,1"). The open goes to a stand-in
// of the system calls, which can refuse any of them. Checked:
//  - the only paths ever opened are the mapped ones, <folder>/COMn (when
//    that link exists) or /dev/ttyUSB<n-1>, for a descriptor that begins
//    with "COM<n>:" (n from 1 to 999, no leading zero): no name with '/',
//    '.', ':' or anything else maps to a path;
//  - the open gives 0 or 1, and every descriptor it opened is closed again
//    by the failed open or by the close that follows.
#include "devices/rscom.h"
#include "devices/serial_sys.h"
#include "tests/fuzz/fuzz_file.h"
#include "tests/support/scratch_dir.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using fuzzsupport::Fail;

// Call results chosen by the input: bit k set refuses call kind k.
enum Refuse : unsigned {
    kOpen = 1u << 0, kGetAttr = 1u << 1, kLock = 1u << 2, kSetAttr = 1u << 3,
    kSetRate = 1u << 4, kGetRate = 1u << 5, kModem = 1u << 6, kFrame = 1u << 7,
};

class FakeSys final : public devices::SerialSys {
public:
    unsigned refuse = 0;
    std::string opened;     // the path of the one open this input made
    int opens = 0;
    std::set<int> live;     // descriptors opened and not yet closed
    int next = 100;

    int Open(const std::string& path) override
    {
        ++opens;
        opened = path;
        if (refuse & kOpen)
            return Err(ENOENT);
        live.insert(next);
        return next++;
    }
    int Close(int fd) override
    {
        if (live.erase(fd) == 0)
            Fail("close of a descriptor that is not open");
        return 0;
    }
    int SetBlocking(int fd) override { return Known(fd); }
    int Lock(int fd) override { return Known(fd), (refuse & kLock) ? Err(EWOULDBLOCK) : 0; }
    int SetExclusive(int fd, bool) override { return Known(fd); }
    int GetAttr(int fd, termios& state) override
    {
        Known(fd);
        if (refuse & kGetAttr)
            return Err(ENOTTY);
        state = held_;
        if (refuse & kFrame)
            state.c_cflag ^= CSTOPB;  // the driver changed the frame
        return 0;
    }
    int SetAttr(int fd, const termios& state) override
    {
        Known(fd);
        if (refuse & kSetAttr)
            return Err(EINVAL);
        held_ = state;
        return 0;
    }
    int SetRate(int fd, std::uint32_t rate) override
    {
        Known(fd);
        if (refuse & kSetRate)
            return Err(EINVAL);
        rate_ = rate;
        return 0;
    }
    int GetRate(int fd, std::uint32_t& rate) override
    {
        Known(fd);
        if (refuse & kGetRate)
            return Err(EINVAL);
        rate = rate_;
        return 0;
    }
    int Poll(int fd, short, int, short& revents) override { return Known(fd), revents = 0, 0; }
    long Read(int fd, void*, std::size_t) override { return Known(fd), Err(EAGAIN); }
    long Write(int fd, const void*, std::size_t count) override { return Known(fd), static_cast<long>(count); }
    int RaiseModemLines(int fd, int) override { return Known(fd), (refuse & kModem) ? Err(EINVAL) : 0; }
    int LowerModemLines(int fd, int) override { return Known(fd), (refuse & kModem) ? Err(EINVAL) : 0; }
    int InputQueued(int fd, int& count) override { return Known(fd), count = 0, 0; }
    int Flush(int fd, int) override { return Known(fd); }

private:
    static int Err(int e) { errno = e; return -1; }
    int Known(int fd) const
    {
        if (live.count(fd) == 0)
            Fail("call on a descriptor that is not open");
        return 0;
    }
    termios held_{};
    std::uint32_t rate_ = 9600;
};

// A port folder with the links COM1, COM12 and COM123 (pointing nowhere:
// the stand-in never opens anything real).
class PortFolder {
public:
    PortFolder()
    {
        if (!dir_.Made())
            std::abort();
        for (const char* name : {"COM1", "COM12", "COM123"})
            std::filesystem::create_symlink("/nonexistent/talven-port", path_ + "/" + name);
    }
    const std::string& path() const { return path_; }
    bool HasLink(unsigned n) const { return n == 1 || n == 12 || n == 123; }

private:
    const testsupport::ScratchDir dir_{"talven-fuzz-ports", {.under = fuzzsupport::ScratchFolder()}};
    const std::string path_ = dir_.Path().string();
};

// The port number a descriptor names when it begins "COM<n>:", else 0.
unsigned NamedPort(const std::string& descriptor)
{
    if (descriptor.compare(0, 3, "COM") != 0 || descriptor.size() < 5 || descriptor[3] == '0')
        return 0;
    unsigned n = 0;
    std::size_t at = 3;
    for (; at < descriptor.size() && at < 6 && descriptor[at] >= '0' && descriptor[at] <= '9'; ++at)
        n = n * 10 + static_cast<unsigned>(descriptor[at] - '0');
    return at > 3 && at < descriptor.size() && descriptor[at] == ':' ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const PortFolder folder;
    static FakeSys sys;
    devices::SerialSetPortFolder(folder.path());
    devices::SerialSetSys(&sys);
    if (size < 2)
        return 0;

    sys.refuse = data[1];
    sys.opened.clear();
    sys.opens = 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string descriptor;
    if (data[0] & 1) {
        // As the baud box builds it; the port is the selected one, 0 to 9.
        descriptor = "COM" + std::to_string((data[0] >> 1) % 10) + ":" + text + ",N,8,1";
    } else {
        descriptor = text;
    }

    const std::int32_t result = devices::SerialOpen(descriptor.c_str());
    if (result != 0 && result != 1)
        Fail("open gave neither 0 nor 1");
    // What the program sees of the string ends at its first NUL.
    const std::string seen(descriptor.c_str());
    const unsigned n = NamedPort(seen);
    if (sys.opens > 1)
        Fail("more than one open for one descriptor");
    if (sys.opens == 1) {
        if (n == 0)
            Fail("a descriptor not beginning COM<n>: opened a path");
        const std::string link = folder.path() + "/COM" + std::to_string(n);
        const std::string device = "/dev/ttyUSB" + std::to_string(n - 1);
        if (sys.opened != (folder.HasLink(n) ? link : device))
            Fail("opened a path other than the mapped one");
    }
    // The port's calls after an open, as the terminal makes them.
    devices::SerialSetTimeouts(static_cast<std::int32_t>(data[0]) - 128);
    devices::SerialSetRts(data[0] & 2);
    devices::SerialWriteByte(data[0]);
    devices::SerialReadByte();
    devices::SerialRxCount();
    devices::SerialPurge();
    devices::SerialClose();
    if (!sys.live.empty())
        Fail("a descriptor stayed open");
    return 0;
}
