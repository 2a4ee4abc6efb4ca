/*
 * Sets up the line's counters and the pseudo-terminal in the constructor, each able to fail
 * without the other. Without shared memory, counting stays in ownCounts_; without a terminal,
 * master_ stays empty and Drain reads nothing.
 */
#include "sim/atmega32/uart_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <new>
#include <utility>

namespace sim {

void UartPty::Unmap::operator()(core_link::LineCounts* counts) const
{
    counts->~LineCounts();
    ::munmap(counts, sizeof *counts);
}

UartPty::UartPty()
{
    countsFd_ = common::UniqueFd(::memfd_create("talven-line-counts", MFD_CLOEXEC));
    if (countsFd_.Get() >= 0 && ::ftruncate(countsFd_.Get(), sizeof(core_link::LineCounts)) == 0) {
        void* page = ::mmap(nullptr, sizeof(core_link::LineCounts), PROT_READ | PROT_WRITE, MAP_SHARED,
                            countsFd_.Get(), 0);
        if (page != MAP_FAILED) {
            // Starts the counters at zero in the mapped page; Unmap must therefore destroy them by
            // hand before unmapping.
            shared_.reset(new (page) core_link::LineCounts);
            counts_ = shared_.get();
        }
    }
    if (shared_ == nullptr)
        countsFd_.Reset();

    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return;
    // Owned from here on, so the early return below closes both ends.
    common::UniqueFd masterFd(master);
    common::UniqueFd slaveFd(slave);
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0)
        return;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Stored only once every step that is checked has succeeded, since Ok() looks at master_
    // alone.
    master_ = std::move(masterFd);
    slave_ = std::move(slaveFd);
    slavePath_ = name.data();
}

void UartPty::Drain()
{
    std::array<char, 256> buffer{};
    ssize_t got = 0;
    // The master is non-blocking, so an empty line gives -1 and ends the loop instead of waiting.
    while (Ok() && (got = ::read(master_.Get(), buffer.data(), buffer.size())) > 0)
        counts_->dropped += static_cast<std::uint64_t>(got);
}

} // namespace sim
