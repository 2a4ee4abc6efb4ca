// What the runner and its core process say to each other over their
// socket pair (SOCK_SEQPACKET: one message per send, never split).
//
// Down, runner to core: a fixed header, for Start followed by the flash.
// Up, core to runner: fixed-size reports. Both ends are built from the same
// source tree, so plain structs are the wire format.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace sim::core_link {

// The descriptors the core process finds open when it starts.
constexpr int kSocketFd = 3;
constexpr int kLineFd = 4;   // the UART's pseudo-terminal, master side (or absent)
constexpr int kCountsFd = 5; // the line's counters, shared memory (or absent)

// The serial line's counters over every run, in memory the runner and its
// core processes share: the tool can count on them the moment a byte has
// passed, and they survive a core that dies.
struct LineCounts {
    std::atomic<std::uint64_t> out{0};     // UART to the line
    std::atomic<std::uint64_t> in{0};      // line into the UART
    std::atomic<std::uint64_t> dropped{0}; // arrived while nothing ran, or nobody read
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

enum class DownKind : std::uint32_t { Start = 1, Stop, RealTime, Sync };

struct Down {
    DownKind kind = DownKind::Sync;
    std::uint32_t clockHz = 0;
    std::uint32_t flag = 0;      // Start, RealTime: paced to real time
    std::uint32_t reserved = 0;
    std::uint64_t ticket = 0;    // Sync: answered with Done
};

enum class UpKind : std::uint32_t { Stats = 1, State, Done };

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

// Largest message down: the header and a whole flash.
constexpr std::size_t kMaxDown = sizeof(Down) + 32 * 1024;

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

} // namespace sim::core_link
