/*
 * Changes a tty's rate by editing the termios2 state the kernel returns, so the other line
 * settings survive.
 */
#include "devices/serial_sys_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace devices {

int SysSetArbitraryRate(int fd, std::uint32_t rate) {
    termios2 state{};
    if (ioctl(fd, TCGETS2, &state) != 0) {
        return -1;
    }
    // Without clearing both rate fields first, bits of the old codes would mix with BOTHER.
    state.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    state.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    state.c_ispeed = rate;
    state.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &state);
}

int SysGetOutputRate(int fd, std::uint32_t& rate) {
    termios2 state{};
    if (ioctl(fd, TCGETS2, &state) != 0) {
        return -1;
    }
    rate = state.c_ospeed;
    return 0;
}

} // namespace devices
