/*
 * Turns the port operations into Linux system calls on a descriptor that the caller keeps and
 * passes back in. Nothing is stored between calls and nothing is retried, so an interrupted call
 * (EINTR) comes back as -1 for the caller to handle. Rates take a separate path, through the
 * termios2 helpers.
 */
#include "devices/serial_sys.h"

#include "devices/serial_sys_rate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace devices {
namespace {

class Posix final : public SerialSys {
public:
    int Open(const std::string& path) override {
        return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    int Close(int fd) override { return ::close(fd); }
    int SetBlocking(int fd) override {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) {
            return -1;
        }
        // Writing back the flags just read, less one bit, leaves the other status flags as they
        // were.
        return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    int Lock(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
    int SetExclusive(int fd, bool on) override {
        return ::ioctl(fd, on ? TIOCEXCL : TIOCNXCL);
    }
    int GetAttr(int fd, termios& state) override { return ::tcgetattr(fd, &state); }
    int SetAttr(int fd, const termios& state) override {
        // TCSANOW does not wait for queued output to drain. tcsetattr reports success if any of
        // the changes took effect, so only GetAttr shows whether all did.
        return ::tcsetattr(fd, TCSANOW, &state);
    }
    int SetRate(int fd, std::uint32_t rate) override {
        return SysSetArbitraryRate(fd, rate);
    }
    int GetRate(int fd, std::uint32_t& rate) override { return SysGetOutputRate(fd, rate); }
    int Poll(int fd, short events, int timeout_ms, short& revents) override {
        pollfd entry{fd, events, 0};
        // A timeout gives 0 with revents 0; POLLERR and POLLHUP can be reported without being
        // requested.
        const int result = ::poll(&entry, 1, timeout_ms);
        revents = entry.revents;
        return result;
    }
    long Read(int fd, void* buffer, std::size_t count) override {
        return ::read(fd, buffer, count);
    }
    long Write(int fd, const void* buffer, std::size_t count) override {
        return ::write(fd, buffer, count);
    }
    // Lines whose bit is 0 in the mask keep their state.
    int RaiseModemLines(int fd, int bits) override { return ::ioctl(fd, TIOCMBIS, &bits); }
    int LowerModemLines(int fd, int bits) override { return ::ioctl(fd, TIOCMBIC, &bits); }
    int InputQueued(int fd, int& count) override { return ::ioctl(fd, TIOCINQ, &count); }
    int Flush(int fd, int queue) override { return ::tcflush(fd, queue); }
};

} // namespace

SerialSys& PosixSerialSys() {
    static Posix sys;
    return sys;
}

} // namespace devices
