// What the runner and its core process say to each other over their
// socket pair (SOCK_SEQPACKET: one message per send, never split).
//
// Down, runner to core: a fixed header, for Start followed by the flash.
// Up, core to runner: fixed-size reports. Both ends are built from the same
// source tree, so plain structs are the wire format.
#pragma once

#include "common/unique_fd.h"
#include "sim/atmega32/gdb_remote.h"
#include "sim/base/serial_frame.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <type_traits>

namespace sim::core_link {

// The descriptors the core process finds open when it starts.
constexpr int kSocketFd = 3;
constexpr int kLineFd = 4;   // the UART's pseudo-terminal, master side (or absent)
constexpr int kCountsFd = 5; // the line's counters, shared memory (or absent)
constexpr int kPinsFd = 6;   // the pins' states (PinStates), shared memory (or absent)
constexpr int kTraceFd = 7;  // the board's trace (TraceShared), shared memory (or absent)

// The serial line's counters over every run, in memory the runner and its
// core processes share: the tool can count on them the moment a byte has
// passed, and they survive a core that dies.
struct LineCounts {
    std::atomic<std::uint64_t> out{0};     // UART to the line
    std::atomic<std::uint64_t> in{0};      // line into the UART
    std::atomic<std::uint64_t> dropped{0}; // arrived while nothing ran, or nobody read
    // The firmware's UART settings (PackFrame), 0 while no firmware runs
    // or its UART is not enabled.
    std::atomic<std::uint64_t> frame{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

// A UART's rate and frame in one word, so that the runner reads them
// together: the rate in milli-baud (bits 0-39), data bits (40-43), parity
// (44-45: 0 none, 1 even, 2 odd), two stop bits (46), and bit 63 set.
constexpr std::uint64_t kFrameKnown = std::uint64_t{1} << 63;

inline std::uint64_t PackFrame(const LineFrame& frame)
{
    constexpr double kMaxMilliBaud = static_cast<double>((std::uint64_t{1} << 40) - 1);
    const double milliBaud = frame.baud > 0.0 ? std::fmin(std::round(frame.baud * 1000.0), kMaxMilliBaud) : 0.0;
    const std::uint64_t parity = frame.parity == 'E' ? 1 : frame.parity == 'O' ? 2 : 0;
    return kFrameKnown | static_cast<std::uint64_t>(milliBaud) |
        (static_cast<std::uint64_t>(frame.dataBits & 0x0F) << 40) | (parity << 44) |
        (std::uint64_t{frame.stopBits == 2 ? 1u : 0u} << 46);
}

inline std::optional<LineFrame> UnpackFrame(std::uint64_t word)
{
    if ((word & kFrameKnown) == 0)
        return std::nullopt;
    LineFrame frame;
    frame.baud = static_cast<double>(word & ((std::uint64_t{1} << 40) - 1)) / 1000.0;
    frame.dataBits = static_cast<int>((word >> 40) & 0x0F);
    const auto parity = (word >> 44) & 3;
    frame.parity = parity == 1 ? 'E' : parity == 2 ? 'O' : 'N';
    frame.stopBits = ((word >> 46) & 1) != 0 ? 2 : 1;
    return frame;
}

enum class DownKind : std::uint32_t { Start = 1, Stop, RealTime, Sync, Speed, Debugger };

struct Down {
    DownKind kind = DownKind::Sync;
    std::uint32_t clockHz = 0;
    std::uint32_t flag = 0;      // Start, RealTime: paced to real time
    std::uint32_t reserved = 0;
    std::uint64_t ticket = 0;    // Sync: answered with Done
    // Start, Speed: board time per wall time (SpeedFactor); 0 holds the
    // core where it is.
    double speed = 1.0;
};

enum class UpKind : std::uint32_t { Stats = 1, State, Done, Debugger };

// CoreState and HaltReason as numbers.
enum class UpState : std::uint32_t { Stopped = 0, Running, Halted };
enum class UpHalt : std::uint32_t { None = 0, SleepWithInterruptsOff, Crashed };

struct Up {
    UpKind kind = UpKind::Stats;
    UpState state = UpState::Stopped;
    UpHalt halt = UpHalt::None;
    std::uint32_t reserved = 0;
    std::uint64_t ticket = 0;
    // Stats: this process's figures since it started.
    std::uint64_t cycles = 0;
    double simSeconds = 0.0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
};

// Debugger, after the header: the debugger's connection comes with it as
// the message's descriptor (none: no debugger is attached yet).
struct DebuggerDown {
    std::uint32_t hasSession = 0;    // 0: a debugger that has just connected
    std::uint32_t waitAtStart = 0;   // with no debugger attached, the firmware waits for one
    gdb::SessionState session{};
};

// Debugger, after the header: the session as it stands, sent whenever it
// changes. attached 0: the session is over, the runner lets the
// connection go. held 1: the debugger holds the part (stopped at a
// breakpoint, after a step, on attaching); any other value is not.
struct DebuggerUp {
    std::uint32_t attached = 0;
    std::uint32_t held = 0;
    gdb::SessionState session{};
};
static_assert(std::is_trivially_copyable_v<DebuggerUp>, "sent as bytes");

// Largest message down: the header and a whole flash.
constexpr std::size_t kMaxDown = sizeof(Down) + 32 * 1024;
// Largest message up.
constexpr std::size_t kMaxUp = sizeof(Up) + sizeof(DebuggerUp);

// The next message waiting on `socket`, into `buffer`, without blocking:
// its size, 0 when none is waiting, -1 when the other end has gone.
inline ssize_t ReceiveWaiting(int socket, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return got > 0 ? got : -1;
    }
}

// As ReceiveWaiting, and the descriptor the message brought, if any, in `fd`.
inline ssize_t ReceiveWaiting(int socket, void* buffer, std::size_t size, common::UniqueFd* fd)
{
    for (;;) {
        iovec data{buffer, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c), sizeof received);
                *fd = common::UniqueFd(received);
            }
        }
        return got > 0 ? got : -1;
    }
}

// Sends `size` bytes as one message, with `fd` (when >= 0) as its descriptor.
inline bool SendWithFd(int socket, const void* bytes, std::size_t size, int fd)
{
    iovec data{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = -1;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

} // namespace sim::core_link
