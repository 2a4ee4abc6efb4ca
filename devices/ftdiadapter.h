// The narrow interface behind the USB programming adapter: the six library
// calls the adapter layer makes, with the adapter library's statuses as
// results (0 success, 1 invalid handle, 2 device not found, 3 device not
// opened, 4 I/O error, 5 insufficient resources, 6 invalid parameter,
// 7 invalid baud rate, ... 17 other error).
//
// Implementations only move bytes: libftdi1 for real adapters
// (devices/ftdi_libftdi.h), a recording stand-in for tests and the
// simulated board (sim/).
#pragma once

#include <cstdint>

namespace devices {

using FtStatus = std::uint32_t;
using FtHandle = std::uintptr_t;

enum : FtStatus {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_OTHER_ERROR = 17,
};

class FtdiAdapter {
public:
    virtual ~FtdiAdapter() = default;
    // Opens device `index` and writes its handle.
    virtual FtStatus Open(int index, FtHandle* handle) = 0;
    virtual FtStatus Close(FtHandle handle) = 0;
    // Reads up to `count` bytes into `buffer`; `*got` is how many came.
    virtual FtStatus Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* got) = 0;
    virtual FtStatus Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* written) = 0;
    // The rate as the vendor library takes it (the pins' pace follows from it).
    virtual FtStatus SetBaudRate(FtHandle handle, std::uint32_t rate) = 0;
    // mask: 1 = output bit; mode 0 reset, 1 asynchronous, 4 synchronous bit-bang.
    virtual FtStatus SetBitMode(FtHandle handle, std::uint8_t mask, std::uint8_t mode) = 0;
};

} // namespace devices
