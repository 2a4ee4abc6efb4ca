#include "sim/serial_bridge.h"

#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Raw bytes, no echo, no line editing: a wire.
void MakeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Writes `n` bytes and returns how many went. A side that takes nothing
// for 100 ms (nobody reads it) loses the rest, as a line with no listener
// does; `wake` ends the wait.
std::size_t WriteAll(int fd, int wake, const unsigned char* data, std::size_t n)
{
    std::size_t sent = 0;
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0 || p[1].revents != 0)
                return sent;
            continue;
        }
        if (w <= 0)
            return sent;
        data += w;
        n -= static_cast<std::size_t>(w);
        sent += static_cast<std::size_t>(w);
    }
    return sent;
}

} // namespace

SerialBridge::SerialBridge(UMockdevTestbed* testbed, const std::string& uartPath, const std::string& parentSysPath)
{
    const std::string devpath =
        parentSysPath.empty() ? "/devices/virtual/tty/ttyUSB0" : parentSysPath + "/ttyUSB0/tty/ttyUSB0";
    // A USB serial port's own major is 188, but umockdev's isatty() calls
    // only major 4 a terminal, and terminal programs check isatty() first:
    // the line takes a serial port's number there (ttyS0's, 4:64).
    const std::string description = "P: " + devpath + "\nN: ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\n"
                                    + "E: MAJOR=4\nE: MINOR=64\nA: dev=4:64\\n\n";
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &err)) {
        error_ = std::string("cannot add /dev/ttyUSB0: ") + (err ? err->message : "");
        g_clear_error(&err);
        return;
    }
    const int line = umockdev_testbed_get_dev_fd(testbed, "/dev/ttyUSB0");
    if (line < 0) {
        error_ = "the testbed gave no pseudo-terminal for /dev/ttyUSB0";
        return;
    }
    line_ = common::UniqueFd(fcntl(line, F_DUPFD_CLOEXEC, 0));
    uart_ = common::UniqueFd(open(uartPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    wake_ = common::UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (line_.Get() < 0 || uart_.Get() < 0 || wake_.Get() < 0) {
        error_ = "cannot open the UART's line " + uartPath + ": " + std::strerror(errno);
        return;
    }
    fcntl(line_.Get(), F_SETFL, fcntl(line_.Get(), F_GETFL) | O_NONBLOCK);
    MakeRaw(line_.Get());
    MakeRaw(uart_.Get());
    // Attached before the program starts, so that its first ioctl finds it.
    ioctls_ = std::make_unique<LineIoctls>(testbed, "/dev/ttyUSB0", line_.Get());
    if (!ioctls_->Ok()) {
        error_ = ioctls_->Error();
        return;
    }
    thread_ = std::thread([this] { Pump(); });
}

SerialBridge::~SerialBridge()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
}

std::vector<std::uint32_t> SerialBridge::Rates() const
{
    return ioctls_ ? ioctls_->Rates() : std::vector<std::uint32_t>{};
}

std::uint32_t SerialBridge::LastRate() const { return ioctls_ ? ioctls_->LastRate() : 0; }

void SerialBridge::Pump()
{
    unsigned char buffer[4096];
    for (;;) {
        pollfd fds[3] = {{line_.Get(), POLLIN, 0}, {uart_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        // A program that sets its rate through tcsetattr alone makes no
        // call we see: the rate is read back now and then.
        const int ready = poll(fds, 3, 100);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[2].revents != 0)
            return;
        ioctls_->Observe();
        if (ready == 0)
            continue;
        // A side with nobody on its far end reports a hang-up: wait a little
        // rather than spin until someone opens it.
        bool idle = true;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            idle = false;
            const int to = i == 0 ? uart_.Get() : line_.Get();
            // Only what reached the other side counts.
            (i == 0 ? toBoard_ : fromBoard_) += WriteAll(to, wake_.Get(), buffer, static_cast<std::size_t>(n));
        }
        if (idle) {
            pollfd w{wake_.Get(), POLLIN, 0};
            if (poll(&w, 1, 20) > 0)
                return;
        }
    }
}

} // namespace sim
