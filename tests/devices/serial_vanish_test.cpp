// The serial port's other end vanishes mid-stream: a pseudo-terminal stands
// in for the USB serial adapter, and its master side is closed while bytes
// are still on their way. The terminal's receive poll (through the real port
// module) must return every time, show nothing but bytes that were sent, in
// order, lose none of the bytes that arrived before the end went away, let
// a typed byte fail without waiting, and work again on a port that comes back.
#include "common/linemodel.h"
#include "devices/rscom.h"
#include "terminal/serialline.h"
#include "terminal/terminal.h"
#include "tests/support/fake_terminal_view.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// One pseudo-terminal; the port module opens its slave through a COMn link.
class Pty {
public:
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
        else
            slave_ = ::ptsname(master_);
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave() const { return slave_; }
    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }
    void Send(const std::vector<std::uint8_t>& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0) << "write to the pseudo-terminal failed";
            at += static_cast<std::size_t>(n);
        }
    }
    // Drains what the port module sends the other way.
    void Discard()
    {
        char buf[256];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && ::read(master_, buf, sizeof buf) > 0) {
        }
    }

private:
    int master_ = -1;
    std::string slave_;
};

// The bytes the decimal view shows, in order.
std::vector<std::uint8_t> Shown(const testsupport::FakeTerminalView& views)
{
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : views.binIn.lines()) {
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t blank = line.find(' ', at);
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at, blank - at))));
            at = blank + 1;
        }
    }
    return bytes;
}

std::vector<std::uint8_t> Stream(std::size_t count, unsigned seed)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

bool IsPrefix(const std::vector<std::uint8_t>& shown, const std::vector<std::uint8_t>& sent)
{
    return shown.size() <= sent.size() && std::equal(shown.begin(), shown.end(), sent.begin());
}

class SerialVanish : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"talven-vanish"};
    const std::filesystem::path folder = scratch.Path();
    testsupport::FakeTerminalView views;
    std::int32_t portNumber = 0;

    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        devices::SerialSetPortFolder(folder.string());
        terminal::SetSerialLine(nullptr);
        terminal::ResetState();
    }
    void TearDown() override
    {
        devices::SerialClose();
        devices::SerialSetPortFolder({});
    }

    // COM4 now leads to `pty`; the COM menu opens it.
    void Connect(const Pty& pty)
    {
        std::error_code ec;
        std::filesystem::remove(folder / "COM4", ec);
        std::filesystem::create_symlink(pty.slave(), folder / "COM4");
        terminal::ComMenuClick(4, portNumber, views);
        ASSERT_EQ(portNumber, 4) << "the port did not open";
        terminal::TabSteps(terminal::kTabTerminal, portNumber, views);
    }

    // Polls until `count` bytes are shown or the poll has had two seconds.
    void PollFor(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (Shown(views).size() < count && std::chrono::steady_clock::now() < deadline) {
            terminal::Timer1Timer(views);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Where the end vanishes: after how many bytes delivered and polled, and
// how many more were sent but not yet read.
TEST_F(SerialVanish, PollEndsAndKeepsWhatArrivedWhereverTheOtherEndGoes)
{
    struct Case {
        std::size_t delivered;
        std::size_t inFlight;
        std::size_t chunk;
    };
    const Case cases[] = {{0, 0, 1}, {0, 300, 300}, {1, 0, 1}, {2000, 0, 400}, {2000, 450, 400}, {777, 3000, 250}};
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("delivered " + std::to_string(c.delivered) + ", in flight " + std::to_string(c.inFlight));
        terminal::ClearClick(views);
        Pty pty;
        ASSERT_NO_FATAL_FAILURE(Connect(pty));
        const std::vector<std::uint8_t> sent = Stream(c.delivered + c.inFlight, ++seed);
        for (std::size_t at = 0; at < c.delivered; at += c.chunk) {
            const std::size_t end = std::min(c.delivered, at + c.chunk);
            pty.Send({sent.begin() + static_cast<std::ptrdiff_t>(at), sent.begin() + static_cast<std::ptrdiff_t>(end)});
            PollFor(end);
        }
        ASSERT_EQ(Shown(views), std::vector<std::uint8_t>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.delivered)))
            << "bytes lost or changed before the end went away";

        // More on the way: sent, one poll takes what has come through so
        // far, and the other end goes with the rest still in the terminal.
        pty.Send({sent.begin() + static_cast<std::ptrdiff_t>(c.delivered), sent.end()});
        terminal::Timer1Timer(views);
        pty.CloseMaster();
        for (int k = 0; k < 50; ++k)
            terminal::Timer1Timer(views);  // each poll returns: the test's time-out catches a hang
        EXPECT_TRUE(IsPrefix(Shown(views), sent)) << "shown bytes that were never sent";
        EXPECT_GE(Shown(views).size(), c.delivered);
        std::printf("[ figures  ] %zu bytes delivered, %zu more sent as the end vanished: %zu shown, in order\n",
                    c.delivered, c.inFlight, Shown(views).size());

        // Typing into the send box with nobody at the other end fails quietly.
        terminal::Memo3OnkeyPress('x');
        terminal::Memo1OnkeyPress('7', "");
        terminal::Memo1OnkeyPress(13, "7");

        // The port comes back (replugged: a new pseudo-terminal behind COM4).
        Pty again;
        ASSERT_NO_FATAL_FAILURE(Connect(again));
        const std::vector<std::uint8_t> more = Stream(500, seed + 100);
        again.Send(more);
        PollFor(more.size());
        EXPECT_EQ(Shown(views), more) << "the terminal did not work again after the port came back";
        again.Discard();
    }
}

} // namespace
