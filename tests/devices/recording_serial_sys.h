// A stand-in for the serial system calls: it passes every call on to the
// real ones (so a pseudo-terminal still carries the bytes), records each
// call, and models the modem lines, which a pseudo-terminal does not have.
// Like a Linux tty, an open raises DTR and RTS. /dev/ttyUSB paths are
// recorded and refused, so that no real adapter is ever touched.
#pragma once

#include "devices/serial_sys.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace serial_test {

struct SysCall {
    std::string name;
    int fd = -1;
    long arg = 0;         // bits, queue, rate or on/off, by call
    std::string path;     // Open only
};

class RecordingSerialSys final : public devices::SerialSys {
public:
    std::vector<SysCall> calls;
    std::vector<termios> applied;     // every state given to SetAttr
    std::map<int, int> modem_lines;   // TIOCM_* bits per open descriptor
    std::vector<int> raised;          // bits of every RaiseModemLines call

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const SysCall& call : calls) {
            names.push_back(call.name);
        }
        return names;
    }
    std::vector<std::string> OpenedPaths() const {
        std::vector<std::string> paths;
        for (const SysCall& call : calls) {
            if (call.name == "Open") {
                paths.push_back(call.path);
            }
        }
        return paths;
    }

    int Open(const std::string& path) override {
        calls.push_back({"Open", -1, 0, path});
        if (path.rfind("/dev/ttyUSB", 0) == 0) {
            errno = ENOENT;
            return -1;
        }
        const int fd = real().Open(path);
        if (fd >= 0) {
            modem_lines[fd] = TIOCM_DTR | TIOCM_RTS;
        }
        return fd;
    }
    int Close(int fd) override {
        Record("Close", fd);
        modem_lines.erase(fd);
        return real().Close(fd);
    }
    int SetBlocking(int fd) override {
        Record("SetBlocking", fd);
        return real().SetBlocking(fd);
    }
    int Lock(int fd) override {
        Record("Lock", fd);
        return real().Lock(fd);
    }
    int SetExclusive(int fd, bool on) override {
        Record("SetExclusive", fd, on);
        return real().SetExclusive(fd, on);
    }
    int GetAttr(int fd, termios& state) override {
        Record("GetAttr", fd);
        return real().GetAttr(fd, state);
    }
    int SetAttr(int fd, const termios& state) override {
        Record("SetAttr", fd);
        applied.push_back(state);
        return real().SetAttr(fd, state);
    }
    int SetRate(int fd, std::uint32_t rate) override {
        Record("SetRate", fd, rate);
        return real().SetRate(fd, rate);
    }
    int GetRate(int fd, std::uint32_t& rate) override {
        Record("GetRate", fd);
        return real().GetRate(fd, rate);
    }
    int Poll(int fd, short events, int timeout_ms, short& revents) override {
        Record("Poll", fd, timeout_ms);
        return real().Poll(fd, events, timeout_ms, revents);
    }
    long Read(int fd, void* buffer, std::size_t count) override {
        Record("Read", fd, static_cast<long>(count));
        return real().Read(fd, buffer, count);
    }
    long Write(int fd, const void* buffer, std::size_t count) override {
        Record("Write", fd, static_cast<long>(count));
        return real().Write(fd, buffer, count);
    }
    int RaiseModemLines(int fd, int bits) override {
        Record("RaiseModemLines", fd, bits);
        raised.push_back(bits);
        return ChangeLines(fd, bits, 0);
    }
    int LowerModemLines(int fd, int bits) override {
        Record("LowerModemLines", fd, bits);
        return ChangeLines(fd, 0, bits);
    }
    int InputQueued(int fd, int& count) override {
        Record("InputQueued", fd);
        return real().InputQueued(fd, count);
    }
    int Flush(int fd, int queue) override {
        Record("Flush", fd, queue);
        return real().Flush(fd, queue);
    }

private:
    static devices::SerialSys& real() { return devices::PosixSerialSys(); }
    void Record(const char* name, int fd, long arg = 0) { calls.push_back({name, fd, arg, {}}); }
    int ChangeLines(int fd, int raise, int lower) {
        const auto lines = modem_lines.find(fd);
        if (lines == modem_lines.end()) {
            errno = EBADF;
            return -1;
        }
        lines->second = (lines->second | raise) & ~lower;
        return 0;
    }
};

} // namespace serial_test
