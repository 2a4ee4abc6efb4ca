// The system calls behind the serial port, one method each, so that tests
// can watch what a pseudo-terminal cannot show (the modem lines) through a
// recording stand-in. Results follow the calls: -1 on failure with errno set.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace devices {

class SerialSys {
public:
    virtual ~SerialSys() = default;

    // open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC): no waiting for
    // carrier, never the controlling terminal.
    virtual int Open(const std::string& path) = 0;
    virtual int Close(int fd) = 0;
    // Clears O_NONBLOCK once the line is configured.
    virtual int SetBlocking(int fd) = 0;
    // flock(LOCK_EX | LOCK_NB): fails while another program holds the port.
    virtual int Lock(int fd) = 0;
    // TIOCEXCL / TIOCNXCL: refuse (or allow again) further opens of the tty.
    virtual int SetExclusive(int fd, bool on) = 0;

    virtual int GetAttr(int fd, termios& state) = 0;
    virtual int SetAttr(int fd, const termios& state) = 0;
    // Any rate through the kernel's arbitrary-rate interface (BOTHER).
    virtual int SetRate(int fd, std::uint32_t rate) = 0;
    // The output rate the driver now holds.
    virtual int GetRate(int fd, std::uint32_t& rate) = 0;

    // poll() on one descriptor; returns poll's result, revents filled.
    virtual int Poll(int fd, short events, int timeout_ms, short& revents) = 0;
    virtual long Read(int fd, void* buffer, std::size_t count) = 0;
    virtual long Write(int fd, const void* buffer, std::size_t count) = 0;

    // TIOCMBIS / TIOCMBIC with TIOCM_* bits.
    virtual int RaiseModemLines(int fd, int bits) = 0;
    virtual int LowerModemLines(int fd, int bits) = 0;
    // TIOCINQ: bytes received and not yet read.
    virtual int InputQueued(int fd, int& count) = 0;
    // tcflush with TCIFLUSH or TCOFLUSH.
    virtual int Flush(int fd, int queue) = 0;
};

// The real calls.
SerialSys& PosixSerialSys();

} // namespace devices
