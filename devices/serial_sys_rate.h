// Rate calls through termios2. They live in a file of their own because
// <asm/termbits.h> and <termios.h> define the same names differently.
#pragma once

#include <cstdint>

namespace devices {

// TCGETS2, then TCSETS2 with BOTHER and the rate for input and output.
int SysSetArbitraryRate(int fd, std::uint32_t rate);
// TCGETS2: the output rate as the driver holds it.
int SysGetOutputRate(int fd, std::uint32_t& rate);

} // namespace devices
