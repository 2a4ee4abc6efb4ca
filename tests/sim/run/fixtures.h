// Shared by the running-board tests: firmware images built by the test
// build, the adapter's hold on RESET, and the tool's end of the board's
// serial line.
#pragma once

#include "sim/faces/sim_adapter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace simrun {

inline std::vector<std::uint8_t> Firmware(const std::string& name)
{
    std::ifstream in(std::string(TALVEN_FIRMWARE_DIR) + "/" + name + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A whole flash of pseudo-random data bytes (xorshift32 from `seed`), as a
// HEX file of data or firmware gone wrong leaves it.
inline std::vector<std::uint8_t> RandomImage(std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(32 * 1024);
    std::uint32_t x = seed * 0x9E3779B9u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Flash contents the board must survive, by name: data from several seeds,
// all zero, and programs that spin, write every I/O register or sleep with
// interrupts off.
inline const std::vector<std::string> kHostileImages = {"random_1", "random_2", "random_3", "random_4",
                                                        "zeros",    "self_jump", "io_all",  "sleep_cli"};

inline std::vector<std::uint8_t> HostileImage(const std::string& name)
{
    if (name.starts_with("random_"))
        return RandomImage(static_cast<std::uint32_t>(std::stoul(name.substr(7))));
    if (name == "zeros")
        return std::vector<std::uint8_t>(32 * 1024, 0x00);
    return Firmware(name);
}

// Polls `done` until it holds or `limit` has passed; true when it held.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The adapter drives the pins as the tool's link does: SCK and MOSI low,
// RESET (bit 3) high or low. Released, the adapter's pins are inputs and
// RESET floats high.
inline void DriveReset(sim::SimAdapter& adapter, bool high)
{
    devices::FtHandle handle = 0;
    ASSERT_EQ(adapter.Open(0, &handle), devices::FT_OK);
    ASSERT_EQ(adapter.SetBitMode(handle, 0xC8, 1), devices::FT_OK);
    const std::uint8_t pins = high ? sim::kPinReset : 0x00;
    std::uint32_t written = 0;
    ASSERT_EQ(adapter.Write(handle, &pins, 1, &written), devices::FT_OK);
    ASSERT_EQ(adapter.Close(handle), devices::FT_OK);
}

inline void ReleaseAdapter(sim::SimAdapter& adapter)
{
    devices::FtHandle handle = 0;
    ASSERT_EQ(adapter.Open(0, &handle), devices::FT_OK);
    ASSERT_EQ(adapter.SetBitMode(handle, 0xC8, 0), devices::FT_OK);
    ASSERT_EQ(adapter.Close(handle), devices::FT_OK);
}

// The slave side of the board's pseudo-terminal, opened as the tool does.
class SerialEnd {
public:
    explicit SerialEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        termios raw{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &raw) == 0) {
            cfmakeraw(&raw);
            ::tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~SerialEnd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SerialEnd(const SerialEnd&) = delete;
    SerialEnd& operator=(const SerialEnd&) = delete;

    bool Ok() const { return fd_ >= 0; }
    void Send(const std::string& text) { [[maybe_unused]] auto n = ::write(fd_, text.data(), text.size()); }
    // Everything received so far.
    const std::string& Received()
    {
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0)
            received_.append(buffer, static_cast<std::size_t>(got));
        return received_;
    }
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return WaitFor([&] { return Received().find(text) != std::string::npos; }, limit);
    }
    void Forget()
    {
        Received();
        received_.clear();
    }

private:
    int fd_;
    std::string received_;
};

inline const std::string kGreeting = "Talven hello: 9600 baud, every byte comes back, a count every second\r\n";

} // namespace simrun
