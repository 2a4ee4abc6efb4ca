// What a pseudo-terminal cannot show, seen through the recording stand-in:
// modem lines, the order of calls, the paths names map to, and the line
// settings as they are handed to the driver.
#include "recording_serial_sys.h"
#include "serial_fixture.h"

#include <algorithm>
#include <fstream>

namespace serial_test {
namespace {

// Runs the serial port functions with a recording object in place of the system layer, then judges
// them by what that object logged. Calls go from a test through SerialOpen, SerialSetRts and the
// like into sys_, which keeps the calls, the line settings and the modem lines of open
// descriptors. A test that counts calls first clears the log, so that entries from opening the
// port do not mix with those of the step it checks. The base fixture supplies the folder with the
// COM links and the pseudo-terminal behind them.
class SerialRecordingTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        // Installed after the base set-up, so that the port calls made in the test bodies reach
        // the recorder.
        devices::SerialSetSys(&sys_);
    }
    // The lines of the one descriptor that is open.
    int OpenPortLines() const {
        // An EXPECT does not stop the test, so the empty map still needs its own answer. The -1
        // matches neither 0 nor TIOCM_RTS, and the caller's comparison fails too.
        EXPECT_EQ(sys_.modem_lines.size(), 1u);
        return sys_.modem_lines.empty() ? -1 : sys_.modem_lines.begin()->second;
    }

    RecordingSerialSys sys_;
};

TEST_F(SerialRecordingTest, DtrAndRtsAreOffAfterOpenAndOnlyRtsFollowsSetRts) {
    for (const char* descriptor :
         {"COM1:9600,N,8,1", "COM1:abc,N,8,1", "COM1:9600,E,7,1", "COM1:250000,N,8,1"}) {
        // Every round opens over the port left by the round before, with RTS still on. Finding one
        // entry at 0 therefore also shows that the old descriptor is gone and that RTS does not
        // carry over.
        SerialOpen(descriptor);
        EXPECT_EQ(OpenPortLines(), 0) << descriptor;

        EXPECT_TRUE(SerialSetRts(1));
        EXPECT_EQ(OpenPortLines(), TIOCM_RTS) << descriptor;
        // Any nonzero argument means on. The 5 must not reach the driver as a bit mask, so the
        // lines still read exactly TIOCM_RTS.
        EXPECT_TRUE(SerialSetRts(5));
        EXPECT_EQ(OpenPortLines(), TIOCM_RTS) << descriptor;
        EXPECT_TRUE(SerialSetRts(0));
        EXPECT_EQ(OpenPortLines(), 0) << descriptor;
        // RTS is raised once more so that a purge or a write that touched the modem lines would
        // show up as a change.
        EXPECT_TRUE(SerialSetRts(1));
        SerialPurge();
        SerialWriteByte(1);
        EXPECT_EQ(OpenPortLines(), TIOCM_RTS) << descriptor;
    }
    // Without an entry here the loop below would pass without checking anything. The log spans all
    // four opens, so it also catches a DTR that was raised and dropped again between two looks at
    // the lines.
    ASSERT_FALSE(sys_.raised.empty());
    for (const int bits : sys_.raised) {
        EXPECT_EQ(bits & TIOCM_DTR, 0) << "DTR raised";
    }
}

TEST_F(SerialRecordingTest, PurgeDiscardsOutputFirstThenInput) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    sys_.calls.clear();
    SerialPurge();
    ASSERT_EQ(sys_.calls.size(), 2u);
    EXPECT_EQ(sys_.calls[0].name, "Flush");
    EXPECT_EQ(sys_.calls[0].arg, TCOFLUSH);
    EXPECT_EQ(sys_.calls[1].name, "Flush");
    EXPECT_EQ(sys_.calls[1].arg, TCIFLUSH);
}

TEST_F(SerialRecordingTest, ReopenClosesTheOldDescriptorBeforeOpening) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // The descriptor must be noted before the second open, because its entry is gone from the map
    // afterwards.
    const int first = sys_.modem_lines.begin()->first;
    sys_.calls.clear();
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    const std::vector<std::string> names = sys_.Names();
    const auto open = std::find(names.begin(), names.end(), "Open");
    const auto close = std::find(names.begin(), names.end(), "Close");
    // Has to stop the test: with no Close found, the index worked out below would lie past the end
    // of the calls.
    ASSERT_NE(close, names.end());
    EXPECT_LT(close - names.begin(), open - names.begin());
    // Names() runs parallel to calls, so a position in one serves as an index into the other.
    EXPECT_EQ(sys_.calls[static_cast<std::size_t>(close - names.begin())].fd, first);
    EXPECT_EQ(sys_.modem_lines.size(), 1u);
}

TEST_F(SerialRecordingTest, TimeoutsFollowTheReadAndWriteFormulas) {
    ASSERT_EQ(SerialOpen("COM1:9600,N,8,1"), 1);
    // Reads the log at the moment it is called, so clearing the calls beforehand limits the result
    // to the reads and writes made since.
    const auto poll_timeouts = [&] {
        std::vector<long> timeouts;
        for (const SysCall& call : sys_.calls) {
            if (call.name == "Poll") {
                timeouts.push_back(call.arg);
            }
        }
        return timeouts;
    };
    sys_.calls.clear();
    SerialReadByte();
    EXPECT_LE(poll_timeouts().at(0), 301);

    ASSERT_TRUE(SerialSetTimeouts(2));
    sys_.calls.clear();
    SerialReadByte();
    SerialWriteByte(0);
    // The read ran before the write, so entry 0 is the read's wait and entry 1 the write's. With a
    // setting of 2 they must lie in 2 to 3 and 11 to 12, which leaves one unit of play for time
    // already spent.
    const std::vector<long> timeouts = poll_timeouts();
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_LE(timeouts[0], 3);
    EXPECT_GE(timeouts[0], 2);
    EXPECT_LE(timeouts[1], 12);
    EXPECT_GE(timeouts[1], 11);
}

// Nothing here opens a port, so each function has to return its failure value, or do nothing,
// before it reaches the system layer.
TEST_F(SerialRecordingTest, NoPortOpenMeansNoSystemCalls) {
    EXPECT_EQ(SerialReadByte(), -1);
    EXPECT_EQ(SerialRxCount(), 0u);
    EXPECT_FALSE(SerialWriteByte(1));
    EXPECT_FALSE(SerialSetRts(1));
    EXPECT_FALSE(SerialSetTimeouts(10));
    SerialPurge();
    SerialClose();
    EXPECT_TRUE(sys_.calls.empty());
}

TEST_F(SerialRecordingTest, NamesWithoutALinkMapToUsbSerialDevices) {
    { std::ofstream(folder_ / "COM3") << "not a link"; }
    // The link exists but its target does not. The port must still resolve to the link's own path
    // and not fall back to a ttyUSB name.
    Link("COM4", folder_ / "missing");
    const struct {
        const char* descriptor;
        std::string path;
    } cases[] = {
        {"COM2:9600,N,8,1", "/dev/ttyUSB1"},
        {"COM3:9600,N,8,1", "/dev/ttyUSB2"}, // a plain file is no link
        {"COM9:9600,N,8,1", "/dev/ttyUSB8"},
        {"COM10:9600,N,8,1", "/dev/ttyUSB9"},
        {"COM999:9600,N,8,1", "/dev/ttyUSB998"},
        {"COM4:9600,N,8,1", folder_ / "COM4"}, // a broken link is still the choice
        {"COM1:9600,N,8,1", folder_ / "COM1"},
    };
    // Without a link, port n becomes ttyUSB(n - 1), so COM10 gives /dev/ttyUSB9. The result of
    // SerialOpen is ignored, since only the path it tried matters here.
    for (const auto& c : cases) {
        sys_.calls.clear();
        SerialOpen(c.descriptor);
        // Comparing the whole list also rules out a second attempt on another path.
        EXPECT_EQ(sys_.OpenedPaths(), std::vector<std::string>{c.path}) << c.descriptor;
    }

    // COM1 had a link in the old folder. With a folder that does not exist it falls back by number
    // to ttyUSB0.
    devices::SerialSetPortFolder("/nonexistent-talven-folder");
    sys_.calls.clear();
    SerialOpen("COM1:9600,N,8,1");
    EXPECT_EQ(sys_.OpenedPaths(), std::vector<std::string>{"/dev/ttyUSB0"});
}

TEST_F(SerialRecordingTest, RefusedNamesNeverOpenAnything) {
    // Links for the names a lax check might let through.
    for (const char* name : {"COM0", "COM01", "com1", "COM"}) {
        // The links lead to a working terminal, so a name wrongly accepted would really open and
        // be noticed.
        Link(name, pty_.path());
    }
    const std::string descriptors[] = {
        "COM0:9600,N,8,1",   "COM00:9600,N,8,1",  "COM01:9600,N,8,1", "COM000:9600,N,8,1",
        "com1:9600,N,8,1",   "Com1:9600,N,8,1",   "COM:9600,N,8,1",   "COMa:9600,N,8,1",
        "COM1a:9600,N,8,1",  "COM.1:9600,N,8,1",  "COM/1:9600,N,8,1", "COM-1:9600,N,8,1",
        "COM+1:9600,N,8,1",  "COM 1:9600,N,8,1",  " COM1:9600,N,8,1", "COM1 :9600,N,8,1",
        "COM1\t:9600,N,8,1", "../C:9600,N,8,1",   "/dev/:9600",       "COM1234:9600,N,8,1",
        "LPT1:9600,N,8,1",   "COM\xb9:9600,N,8,1", "COM1",            "",
        "COM1;9600,N,8,1",   "COM１:9600",
    };
    for (const std::string& descriptor : descriptors) {
        // A good port is opened first in each round, because a refused name must also close the
        // port that was open before. The log is cleared after this, or its own Open would count
        // against the refused name.
        SerialOpen("COM1:9600,N,8,1");
        sys_.calls.clear();
        EXPECT_EQ(SerialOpen(descriptor.c_str()), 0) << descriptor;
        EXPECT_TRUE(sys_.OpenedPaths().empty()) << descriptor;
        EXPECT_TRUE(sys_.modem_lines.empty()) << descriptor << ": still open";
    }
}

// The terminal joins "COM" + port + ":" + baud box + ",N,8,1": whatever the
// box holds, the port's own device or nothing is opened.
TEST_F(SerialRecordingTest, BaudBoxTextNeverChangesThePathOpened) {
    // Gives COM2 a working device, so box text such as ../COM2 would have somewhere to lead if it
    // leaked into the path.
    Link("COM2", pty_.path());
    const std::string boxes[] = {":",          "1:2",      "0:",        ":/dev/ttyS0",
                                 "/dev/ttyS0", "../COM2",  "\\\\.\\COM2", "2:9600",
                                 "COM2:9600",  "96\t00", "\n:",      std::string(300, ':')};
    for (const std::string& box : boxes) {
        sys_.calls.clear();
        SerialOpen(("COM1:" + box + ",N,8,1").c_str());
        // No opened path at all is a pass too. The box 1:2, for example, makes COM1:1:2,N,8,1,
        // which may be refused but may not lead anywhere except COM1.
        for (const std::string& path : sys_.OpenedPaths()) {
            EXPECT_EQ(path, folder_ / "COM1") << box;
        }
    }
}

// The state handed to the driver, before a pseudo-terminal puts back its
// own frame.
TEST_F(SerialRecordingTest, LineSettingsReachTheDriver) {
    // Picks out the size, parity and stop bits, so the frame is compared without the other control
    // flags, which are checked on their own below.
    constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    const struct {
        const char* settings;
        tcflag_t frame;
        speed_t speed; // B0: set through the arbitrary-rate call
        std::uint32_t rate;
    } cases[] = {
        {"9600,N,8,1", CS8, B9600, 9600},
        {"19200,e,7,1", CS7 | PARENB, B19200, 19200},
        {"300,O,5,1.5", CS5 | PARENB | PARODD | CSTOPB, B300, 300},
        {"1200,M,6,2", CS6 | PARENB | PARODD | CMSPAR | CSTOPB, B1200, 1200},
        {"2400,S,8,2", CS8 | PARENB | CMSPAR | CSTOPB, B2400, 2400},
        {" 4800 , n , 8 , 1 ", CS8, B4800, 4800},
        {"250000,N,8,1", CS8, B0, 250000},
        {"4294967295,N,8,1", CS8, B0, 4294967295u},
    };
    // Mark parity is PARENB, PARODD and CMSPAR together, and space parity is the same without
    // PARODD. Both 1.5 and 2 stop bits come out as CSTOPB.
    for (const auto& c : cases) {
        sys_.applied.clear();
        sys_.calls.clear();
        SerialOpen(("COM1:" + std::string(c.settings)).c_str());
        // One open applies the settings once. The check must stop the test, as the next line takes
        // the first entry.
        ASSERT_EQ(sys_.applied.size(), 1u) << c.settings;
        const termios& state = sys_.applied[0];
        EXPECT_EQ(state.c_cflag & kFrame, c.frame) << c.settings;
        std::vector<long> rates;
        for (const SysCall& call : sys_.calls) {
            if (call.name == "SetRate") {
                rates.push_back(call.arg);
            }
        }
        // A rate with a B constant travels inside termios and must cause no SetRate call. Others,
        // such as 250000, must arrive through exactly one SetRate call.
        if (c.speed != B0) {
            EXPECT_EQ(::cfgetospeed(&state), c.speed) << c.settings;
            EXPECT_TRUE(rates.empty()) << c.settings;
        } else {
            EXPECT_EQ(rates, std::vector<long>{static_cast<long>(c.rate)}) << c.settings;
        }
        // CRTSCTS must be off because the driver would otherwise work RTS itself, against
        // SerialSetRts. HUPCL must be off so that closing does not make the driver drop the modem
        // lines.
        EXPECT_EQ(state.c_cflag & (CLOCAL | CREAD | HUPCL | CRTSCTS),
                  static_cast<tcflag_t>(CLOCAL | CREAD))
            << c.settings;
    }
}

} // namespace
} // namespace serial_test
