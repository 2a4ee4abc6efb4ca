// The serial port on real pseudo-terminals.
#include "serial_fixture.h"

#include <pwd.h>
#include <sys/file.h>

#include <fstream>

namespace serial_test {
namespace {

using SerialPtyTest = SerialTest;

// Waits until the driver has moved `count` bytes into the input queue:
// a pseudo-terminal hands them over asynchronously.
bool WaitForRxCount(std::uint32_t count) {
    // Returns true only on an exact match. If more than `count` bytes are waiting, the loop runs
    // out its 2 seconds and gives false, so callers pass the total they expect, including bytes
    // left over from an earlier send.
    const auto start = std::chrono::steady_clock::now();
    while (SerialRxCount() != count) {
        if (MsSince(start) > 2000) {
            return false;
        }
        ::usleep(1000);
    }
    return true;
}

// The full range matters because a terminal not in raw mode treats some values as commands: 0x03
// interrupts, 0x11 and 0x13 stop and start the flow, and 0x0D may become 0x0A.
TEST_F(SerialPtyTest, AllByteValuesPassBothWaysUnchanged) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    const std::vector<std::uint8_t> bytes = AllByteValues();

    for (const std::uint8_t byte : bytes) {
        ASSERT_TRUE(SerialWriteByte(byte));
    }
    // A lost byte makes Receive return a shorter vector after its time limit, so the comparison
    // fails instead of the test hanging.
    EXPECT_EQ(pty_.Receive(bytes.size()), bytes);

    pty_.Send(bytes);
    std::vector<std::uint8_t> received;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The value stays an int until it is checked: 0xFF arrives as 255 and so differs from the
        // -1 of a failed read. The ASSERT stops at the first missing byte, as each further read
        // would otherwise wait out its own time-out.
        const int value = SerialReadByte();
        ASSERT_GE(value, 0) << "after " << i << " bytes";
        received.push_back(static_cast<std::uint8_t>(value));
    }
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(SerialRxCount(), 0u);
    // Nothing echoed back to the sender.
    EXPECT_TRUE(pty_.Receive(1, 50).empty());
}

TEST_F(SerialPtyTest, ReadWithNothingSentGivesUpAfterTheTimeout) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);

    // The open installs 300 ms.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialReadByte(), -1);
    const double open_wait = MsSince(start);
    // The lower bound catches a read that gives up early; the upper one is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(open_wait, 300.0);
    EXPECT_LT(open_wait, 2000.0);

    ASSERT_TRUE(SerialSetTimeouts(2));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialReadByte(), -1);
    // The limit of 250 ms lies below the 300 ms from the open, so a SerialSetTimeouts that changed
    // nothing would fail here.
    EXPECT_LT(MsSince(start), 250.0);

    // A negative time-out must not wait for ever.
    ASSERT_TRUE(SerialSetTimeouts(-1));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialReadByte(), -1);
    EXPECT_LT(MsSince(start), 250.0);
}

TEST_F(SerialPtyTest, WriteByteSendsTheLowEightBits) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    const struct {
        std::int32_t value;
        std::uint8_t sent;
    } cases[] = {{256, 0x00}, {-1, 0xFF}, {0x1234, 0x34}, {'A', 'A'}, {INT32_MIN, 0x00}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SerialWriteByte(c.value));
        EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{c.sent}) << c.value;
    }
}

TEST_F(SerialPtyTest, RxCountCountsWaitingBytesAndPurgeEmptiesThem) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    EXPECT_EQ(SerialRxCount(), 0u);

    pty_.Send({1, 2, 3, 4, 5});
    ASSERT_TRUE(WaitForRxCount(5)) << SerialRxCount();
    EXPECT_EQ(SerialReadByte(), 1);
    EXPECT_EQ(SerialRxCount(), 4u);

    // One read has already taken place, so the four remaining bytes may be in the module, in the
    // driver or in both. The purge has to empty both places for the count to be 0.
    SerialPurge();
    EXPECT_EQ(SerialRxCount(), 0u);
    // Nothing is left to read, so a short time-out keeps the expected failure quick.
    SerialSetTimeouts(2);
    EXPECT_EQ(SerialReadByte(), -1);

    // The port carries on after a purge, and counts alike the bytes the
    // module has already fetched from the driver and those still in it.
    pty_.Send({42, 43});
    // The 2 ms set above could run out before the pseudo-terminal hands over the new bytes, so the
    // longer wait is put back before reading.
    SerialSetTimeouts(300);
    EXPECT_EQ(SerialReadByte(), 42);
    pty_.Send({44});
    // The 2 is made up of 43, left from the first send, and the new 44.
    ASSERT_TRUE(WaitForRxCount(2)) << SerialRxCount();
    EXPECT_EQ(SerialReadByte(), 43);
    EXPECT_EQ(SerialReadByte(), 44);
    EXPECT_EQ(SerialRxCount(), 0u);
}

TEST_F(SerialPtyTest, ReopeningClosesTheOpenPortFirst) {
    Pty other;
    Link("COM2", other.path());

    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // The port is locked while open: without the close the same port
    // could not be opened again.
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // The write shows that the second open left a working port, not just a good return value.
    ASSERT_TRUE(SerialWriteByte(7));
    EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{7});

    ASSERT_EQ(SerialOpen("COM2:9600,N,8,1"), 1);
    ASSERT_TRUE(SerialWriteByte(8));
    EXPECT_EQ(other.Receive(1), std::vector<std::uint8_t>{8});
    EXPECT_TRUE(pty_.Receive(1, 50).empty());
    // COM1 is free again.
    const int fd = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file, not to the process, so this separate open competes
    // with the module as another program would. LOCK_NB makes a lock still held fail at once
    // instead of blocking the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// The colon ends the port name: it is at index 4 in "COM1:", 5 in "COM12:" and 6 in "COM123:".
// Each port gets its own rate, so a descriptor split at the wrong place shows up in the rate as
// well as in the port that gets the byte.
TEST_F(SerialPtyTest, LongerNamesUseTheSixthAndSeventhCharacter) {
    Pty com12;
    Pty com123;
    Link("COM12", com12.path());
    Link("COM123", com123.path());

    ASSERT_EQ(SerialOpen("COM12:4800,N,8,1"), 1);
    EXPECT_EQ(com12.SlaveRate(), 4800u);
    ASSERT_TRUE(SerialWriteByte(12));
    EXPECT_EQ(com12.Receive(1), std::vector<std::uint8_t>{12});

    ASSERT_EQ(SerialOpen("COM123:2400,N,8,1"), 1);
    EXPECT_EQ(com123.SlaveRate(), 2400u);
    ASSERT_TRUE(SerialWriteByte(123));
    EXPECT_EQ(com123.Receive(1), std::vector<std::uint8_t>{123});

    // COM1 is linked too, so a name cut short after its first digit would have sent the bytes
    // here.
    EXPECT_TRUE(pty_.Receive(1, 50).empty());
}

TEST_F(SerialPtyTest, DescriptorWithoutColonInPlaceOpensNothingAndClosesThePort) {
    // The colon comes too early at index 3 in the first, is missing in the next two, and comes too
    // late at index 7 in the last.
    for (const char* descriptor : {"COM:9600,N,8,1", "COM1", "", "COM1234:9600,N,8,1"}) {
        // Each pass starts with a working port, so that the bad descriptor has something to close.
        ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
        EXPECT_EQ(SerialOpen(descriptor), 0) << descriptor;

        // This byte shows that the read fails because the port is closed, not for want of input.
        // It stays queued in the slave, which the fixture holds open, so the flush at the end of
        // the pass removes it before the next one.
        pty_.Send({9});
        EXPECT_EQ(SerialReadByte(), -1) << descriptor;
        EXPECT_FALSE(SerialWriteByte(1)) << descriptor;
        EXPECT_EQ(SerialRxCount(), 0u) << descriptor;
        // Released: another program can take the port.
        const int fd = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << descriptor;
        ::close(fd);
        ::tcflush(pty_.slave(), TCIFLUSH);
    }
    EXPECT_EQ(SerialOpen(nullptr), 0);
}

// The descriptor the terminal joins from the baud box: "COM1:" + box + ",N,8,1".
std::string FromBaudBox(const std::string& box) { return "COM1:" + box + ",N,8,1"; }

// Unreadable settings still open the port and give 1, unlike settings the driver refuses, which
// give 0. The settings count as a whole: "COM1:9600,X,8,1" has a good rate, yet the line stays at
// 4800 because the parity letter is bad.
TEST_F(SerialPtyTest, SettingsThatCannotBeParsedKeepTheCurrentLineValues) {
    // Some of these come close to being valid: "96OO" has letters for zeros, 0x2580 is 9600 in
    // hexadecimal, 99999999999 does not fit in 32 bits, and "9600,E" in the baud box yields five
    // fields instead of four.
    const std::string descriptors[] = {
        FromBaudBox("abc"), FromBaudBox(""), FromBaudBox(" "), FromBaudBox("96OO"),
        FromBaudBox("9600,E"), FromBaudBox("-9600"), FromBaudBox("0"), FromBaudBox("9600.5"),
        FromBaudBox("99999999999"), FromBaudBox("0x2580"),
        "COM1:9600,X,8,1", "COM1:9600,N,9,1", "COM1:9600,N,4,1", "COM1:9600,N,8,3",
        "COM1:9600,N,8", "COM1:9600,N,8,1,1", "COM1:9600;N;8;1", "COM1:", "COM1:9600,NN,8,1",
    };
    for (const std::string& descriptor : descriptors) {
        // The preset uses 4800 baud and two stop bits because the descriptors ask for neither, so
        // any part of them that was applied would be seen.
        termios preset = pty_.SlaveState();
        ::cfsetispeed(&preset, B4800);
        ::cfsetospeed(&preset, B4800);
        preset.c_cflag |= CSTOPB | HUPCL;
        preset.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(::tcsetattr(pty_.slave(), TCSANOW, &preset), 0);

        EXPECT_EQ(SerialOpen(descriptor.c_str()), 1) << descriptor;
        const termios state = pty_.SlaveState();
        EXPECT_EQ(pty_.SlaveRate(), 4800u) << descriptor;
        EXPECT_EQ(::cfgetospeed(&state), static_cast<speed_t>(B4800)) << descriptor;
        EXPECT_TRUE(state.c_cflag & CSTOPB) << descriptor;
        // CSIZE is a mask of several bits, so the masked field is compared with CS8 instead of
        // being tested for non-zero.
        EXPECT_EQ(state.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << descriptor;
        // The fixed line state is applied all the same.
        EXPECT_FALSE(state.c_lflag & (ICANON | ECHO)) << descriptor;
        EXPECT_FALSE(state.c_cflag & HUPCL) << descriptor;
        SerialClose();
    }
}

TEST_F(SerialPtyTest, RatesAreSetIncludingNonStandardOnes) {
    const struct {
        const char* box;
        std::uint32_t rate;
    } cases[] = {{"300", 300}, {"9600", 9600}, {"115200", 115200}, {"250000", 250000},
                 {"31250", 31250}, {"1000000", 1000000}, {" 19200 ", 19200}};
    for (const auto& c : cases) {
        // There is no close between the cases, so each open after the first also replaces a port
        // still open at the previous rate.
        EXPECT_EQ(SerialOpen(FromBaudBox(c.box).c_str()), 1) << c.box;
        EXPECT_EQ(pty_.SlaveRate(), c.rate) << c.box;
        ASSERT_TRUE(SerialWriteByte(0x55));
        EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{0x55}) << c.box;
    }
}

TEST_F(SerialPtyTest, FixedLineStateHasNoFlowControlAndNoHangUp) {
    // The preset is the opposite of what the open must install, so the checks below cannot pass on
    // the pseudo-terminal's initial state. Left on, ISTRIP would turn 0xFF into 0x7F and ICRNL
    // would turn 13 into 10.
    termios preset = pty_.SlaveState();
    preset.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP | INPCK;
    preset.c_oflag |= OPOST | ONLCR;
    preset.c_cflag |= CRTSCTS | HUPCL;
    preset.c_cflag &= ~(CLOCAL | CREAD);
    ASSERT_EQ(::tcsetattr(pty_.slave(), TCSANOW, &preset), 0);

    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    const termios state = pty_.SlaveState();
    EXPECT_EQ(state.c_iflag, 0u);
    EXPECT_EQ(state.c_oflag, 0u);
    EXPECT_EQ(state.c_cflag & (CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(state.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(state.c_cc[VMIN], 1);
    EXPECT_EQ(::fcntl(pty_.slave(), F_GETFL) & O_NONBLOCK, 0);
}

// A pseudo-terminal only carries 8 data bits without parity: it puts back
// any other frame, which counts as a refusal. The port stays open.
TEST_F(SerialPtyTest, SettingsTheDriverRefusesGiveZeroAndKeepThePortOpen) {
    for (const char* descriptor : {"COM1:9600,E,8,1", "COM1:9600,N,7,1", "COM1:9600,M,5,2"}) {
        // A 0 here does not mean that the port is closed, as it does for a bad name or a locked
        // port. The write that follows tells the two apart.
        EXPECT_EQ(SerialOpen(descriptor), 0) << descriptor;
        // 0xA5 has its top bit set, so a line really left at 7 bits would deliver 0x25 instead.
        ASSERT_TRUE(SerialWriteByte(0xA5)) << descriptor;
        EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{0xA5}) << descriptor;
    }
}

TEST_F(SerialPtyTest, OperationsWithNoPortOpenDoNothing) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    SerialClose();

    pty_.Send({1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialReadByte(), -1);
    EXPECT_EQ(SerialRxCount(), 0u);
    EXPECT_FALSE(SerialWriteByte(1));
    EXPECT_FALSE(SerialSetRts(1));
    EXPECT_FALSE(SerialSetTimeouts(5));
    SerialPurge();
    SerialClose();
    // The limit is below the 300 ms that the open installed, so the read must return at once
    // without a port instead of waiting out the time-out.
    EXPECT_LT(MsSince(start), 250.0);
    EXPECT_TRUE(pty_.Receive(1, 50).empty());
    // The byte is still waiting for whoever opens the port next.
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // This also requires that opening a port does not discard input that was queued before it.
    EXPECT_EQ(SerialReadByte(), 1);
}

TEST_F(SerialPtyTest, PathsThatAreNotTerminalsDoNotOpen) {
    { std::ofstream(folder_ / "plain") << "abc"; }
    std::filesystem::create_directory(folder_ / "dir");
    // The owner may read and write the fifo, so a refusal comes from the kind of file and not from
    // its permissions.
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
    Link("COM2", folder_ / "plain");
    Link("COM3", "/dev/null");
    Link("COM4", folder_ / "dir");
    Link("COM5", folder_ / "missing");
    Link("COM6", folder_ / "fifo");

    for (const char* descriptor : {"COM2:9600,N,8,1", "COM3:9600,N,8,1", "COM4:9600,N,8,1",
                                   "COM5:9600,N,8,1", "COM6:9600,N,8,1"}) {
        // A good port is open before each attempt, so the failed write below also shows that the
        // failed open closed it.
        ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
        EXPECT_EQ(SerialOpen(descriptor), 0) << descriptor;
        EXPECT_EQ(SerialReadByte(), -1) << descriptor;
        EXPECT_FALSE(SerialWriteByte('x')) << descriptor;
    }
    std::ifstream plain(folder_ / "plain");
    std::string content;
    plain >> content;
    // The unchanged content shows that the file behind COM2 was neither truncated by the open nor
    // given the 'x'.
    EXPECT_EQ(content, "abc");
}

TEST_F(SerialPtyTest, PortHeldByAnotherProgramDoesNotOpen) {
    const int fd = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(SerialOpen("COM1:9600,N,8,1"), 0);
    EXPECT_FALSE(SerialWriteByte(1));
    ::close(fd);
    // Closing the test's descriptor dropped its lock, so the same descriptor string now succeeds;
    // the earlier failure left nothing behind that blocks a retry.
    EXPECT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
}

TEST_F(SerialPtyTest, VanishedDeviceNeitherCrashesNorHangs) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // Closing the master hangs up the slave, which is how an unplugged device looks to the module
    // while it still holds its descriptor.
    pty_.CloseMaster();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialReadByte(), -1);
    EXPECT_EQ(SerialRxCount(), 0u);
    EXPECT_FALSE(SerialWriteByte(1));
    SerialPurge();
    SerialSetRts(1);
    EXPECT_EQ(SerialReadByte(), -1);
    SerialClose();
    // The limit leaves room for both reads to wait their full 300 ms, 600 ms together, but not for
    // a call that blocks.
    EXPECT_LT(MsSince(start), 1000.0);
    // Its node is gone too.
    EXPECT_EQ(SerialOpen("COM1:9600,N,8,1"), 0);
    EXPECT_EQ(SerialReadByte(), -1);
}

TEST(SerialPortFolder, DefaultComesFromThePasswordDatabaseNotHome) {
    const char* home = std::getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = home != nullptr ? home : "";
    ::setenv("HOME", "/nonexistent-home-for-test", 1);
    devices::SerialSetPortFolder("");
    const std::string folder = devices::SerialPortFolder();
    // HOME is put back before the first ASSERT, since a failed one leaves the test at once and
    // later tests would run with the false value.
    if (home != nullptr) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(folder, std::string(entry->pw_dir) + "/.config/talven/ports");

    devices::SerialSetPortFolder("/tmp/elsewhere");
    EXPECT_EQ(devices::SerialPortFolder(), "/tmp/elsewhere");
    // An empty name selects the default again. The folder is module state that outlasts this test,
    // so this also clears the setting for the tests that follow.
    devices::SerialSetPortFolder("");
    EXPECT_EQ(devices::SerialPortFolder(), folder);
}

} // namespace
} // namespace serial_test
