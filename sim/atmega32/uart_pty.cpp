/*
 * Sets up a raw pseudo-terminal, whose descriptors go into the members only once the pair and its
 * path name are both in hand, and empties its master side when no core reads it.
 */
#include "sim/atmega32/uart_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace sim {

UartPty::UartPty()
{
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return;
    common::UniqueFd masterFd(master);
    common::UniqueFd slaveFd(slave);
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0)
        return;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = std::move(masterFd);
    slave_ = std::move(slaveFd);
    slavePath_ = name.data();
}

void UartPty::Drain()
{
    std::array<char, 256> buffer{};
    ssize_t got = 0;
    // The master is non-blocking, so an empty line ends the loop with -1 instead of stalling the
    // caller.
    while (Ok() && (got = ::read(master_.Get(), buffer.data(), buffer.size())) > 0)
        counts_->dropped += static_cast<std::uint64_t>(got);
}

} // namespace sim
