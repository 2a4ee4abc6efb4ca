// A file the simulated board's programs start or preload (talven-core, the
// board window's program, the serial line's preload library): found beside
// the running program, so that programs installed or copied together find
// each other, else where this build put it.
#pragma once

#include <unistd.h>

#include <array>
#include <string>

namespace sim {

// `name` beside /proc/self/exe when `access(mode)` allows it there (X_OK
// for a program, R_OK for a library), else `built`.
inline std::string BesideProgram(const char* name, int mode, const char* built)
{
    std::array<char, 4096> exe{};
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n > 0) {
        std::string beside(exe.data(), static_cast<std::size_t>(n));
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (::access(beside.c_str(), mode) == 0)
            return beside;
    }
    return built;
}

} // namespace sim
