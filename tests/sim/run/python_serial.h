// The Python the serial client scripts run under, and whether its serial
// module is there.
#pragma once

#include <cstdlib>
#include <string>

namespace simrun {

constexpr const char* kPython = "/usr/bin/python3"; // Debian's, with python3-serial

inline bool HavePyserial()
{
    return std::system((std::string(kPython) + " -c 'import serial' 2>/dev/null").c_str()) == 0;
}

} // namespace simrun
