// Pseudo-terminals as serial ports: a temporary port folder whose COMn
// links point at pty slaves, the test holding the master side.
#pragma once

#include "devices/rscom.h"
#include "devices/serial_sys.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace serial_test {

// The port's operations, as every serial test calls them.
using devices::SerialClose;
using devices::SerialOpen;
using devices::SerialPurge;
using devices::SerialReadByte;
using devices::SerialRxCount;
using devices::SerialSetRts;
using devices::SerialSetTimeouts;
using devices::SerialWriteByte;


class Pty {
public:
    Pty() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = std::string(name, ::strnlen(name, sizeof name));
        termios raw{};
        ::tcgetattr(master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() {
        CloseMaster();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }

    int master() const { return master_; }
    // The test's own descriptor of the slave, to look at and preset its state.
    int slave() const { return slave_; }
    const std::string& path() const { return path_; }

    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Up to `count` bytes that reach the master within `timeout_ms`.
    std::vector<std::uint8_t> Receive(std::size_t count, int timeout_ms = 2000) const {
        std::vector<std::uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t chunk[512];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    termios SlaveState() const {
        termios state{};
        ::tcgetattr(slave_, &state);
        return state;
    }
    std::uint32_t SlaveRate() const {
        std::uint32_t rate = 0;
        devices::PosixSerialSys().GetRate(slave_, rate);
        return rate;
    }
    // Presets the line's rate, as another program would have left it.
    void SetSlaveRate(std::uint32_t rate) const {
        ASSERT_EQ(devices::PosixSerialSys().SetRate(slave_, rate), 0);
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A port folder for one test, named as the serial module takes it.
class TempFolder {
public:
    TempFolder() {
        if (!dir_.Made()) {
            ADD_FAILURE() << "mkdtemp failed";
        }
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    testsupport::ScratchDir dir_{"talven-ports"};
    std::string path_ = dir_.Path().string();
};

// COM1 points at a fresh pseudo-terminal; the module is left closed, with
// the real system calls and the default folder, after every test.
class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        devices::SerialSetPortFolder(folder_.path());
        Link("COM1", pty_.path());
    }
    void TearDown() override {
        devices::SerialClose();
        devices::SerialSetSys(nullptr);
        devices::SerialSetPortFolder("");
    }
    void Link(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, folder_ / name);
    }

    TempFolder folder_;
    Pty pty_;
};

inline std::vector<std::uint8_t> AllByteValues() {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

inline double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace serial_test
