// Our libftdi1 backend on Debian's libftdi1 and libusb-1.0, the simulated
// board behind the USB wire of talven-board run. The program is its own
// client: `sim_libftdi_backend_tests --client WHAT`, started under the
// runner, drives the backend and prints what it got as name=value lines;
// the tests start it and check those lines and the runner's report.
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "isp/isplink.h"
#include "isp/seams.h"
#include "tests/support/board_run.h"
#include "tests/support/read_text.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <ftdi.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace devices;

// ---- the client, under the runner ----

void Print(const char* name, long value) { std::printf("%s=%ld\n", name, value); }

// Has the runner plug the adapter in (SIGUSR2) or pull it out (SIGUSR1) and
// waits until libusb, through a context of its own that hears of the
// devices as the backend's does, sees it so.
class Plugs {
public:
    Plugs() : probe_(ftdi_new(), &ftdi_free) {}
    bool Set(bool plugged)
    {
        ::kill(::getppid(), plugged ? SIGUSR2 : SIGUSR1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            ftdi_device_list* list = nullptr;
            const int found = ftdi_usb_find_all(probe_.get(), &list, 0x0403, 0x6001);
            ftdi_list_free(&list);
            if ((found > 0) == plugged)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::unique_ptr<ftdi_context, decltype(&ftdi_free)> probe_;
};

// Run with --no-adapter: the statuses of an absent adapter, of one pulled
// out while open, and of one plugged in again.
void AdapterStatuses()
{
    Plugs plugs;
    Print("absent_open", UsbOpen());
    Print("absent_bitmode", UsbSetBitMode(0xC8, 4));
    Print("plugged", plugs.Set(true));
    Print("open", UsbOpen());
    Print("bitmode", UsbSetBitMode(0xC8, 4));
    Print("pulled", plugs.Set(false));
    UsbWrite(25);
    Print("pulled_write", UsbStatus);
    UsbRead(25);
    Print("pulled_read", UsbStatus);
    Print("pulled_close", UsbClose());
    Print("pulled_open", UsbOpen());
    Print("plugged_again", plugs.Set(true));
    Print("again_open", UsbOpen());
    Print("again_close", UsbClose());
}

// Programming Enable on the link: the part's echo of 0x53 (0xFF with the
// board absent), each transfer opening and closing the device.
void ProgrammingEnable()
{
    isp::IspDriveSck(false);
    isp::IspDriveReset(false);
    isp::IspDriveReset(true);
    isp::IspDriveReset(false);
    for (const std::uint8_t b : {0xAC, 0x53, 0x00})
        isp::IspExchangeByte(b);
    Print("echo", isp::IspReadByte);
}

constexpr std::uint8_t kMask = 0xC8;

std::vector<std::uint8_t> Frame()
{
    std::vector<std::uint8_t> frame(12384);
    for (std::size_t i = 0; i < frame.size(); ++i) // RESET stays high: the part runs, MISO floats high
        frame[i] = static_cast<std::uint8_t>(((i * 37) & 0xC0) | 0x08);
    return frame;
}

// A page frame of the flash read-back, 12,384 synchronous pin bytes, far
// more than the chip buffers, after known pins. With "known-pins" only the
// part before the frame.
void SynchronousFrame(bool wholeFrame, LibFtdiAdapter& adapter)
{
    FtHandle h = 0;
    Print("open", adapter.Open(0, &h));
    Print("bitmode", adapter.SetBitMode(h, kMask, 4));
    Print("rate", adapter.SetBaudRate(h, 38400));
    std::uint8_t first = 0x08;
    std::uint32_t n = 0;
    Print("first_write", adapter.Write(h, &first, 1, &n));
    Print("first_read", adapter.Read(h, &first, 1, &n));
    std::fflush(stdout);
    if (!wholeFrame)
        return;
    const auto frame = Frame();
    Print("write", adapter.Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &n));
    Print("written", n);
    std::vector<std::uint8_t> got(frame.size());
    Print("read", adapter.Read(h, got.data(), static_cast<std::uint32_t>(got.size()), &n));
    Print("samples", n);
    long wrong = 0;
    for (std::size_t i = 0; i < n && i < got.size(); ++i) {
        const std::uint8_t pins = i == 0 ? 0x08 : frame[i - 1];
        wrong += got[i] != ((pins & kMask) | (0xFF & ~kMask));
    }
    Print("wrong_samples", wrong);
    Print("close", adapter.Close(h));
}

int Client(const std::string& what)
{
    LibFtdiAdapter adapter;
    const isp::ScopedSeams seams({.adapter = &adapter,
                                  .errorDialog = [](const std::string& m) { std::printf("dialog: %s\n", m.c_str()); }});
    if (what == "statuses")
        AdapterStatuses();
    else if (what == "enable")
        ProgrammingEnable();
    else if (what == "frame" || what == "known-pins")
        SynchronousFrame(what == "frame", adapter);
    else
        return 2;
    return 0;
}

// ---- the tests ----


std::map<std::string, std::string> Values(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos && !line.starts_with("dialog"))
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

class LibFtdiOnWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.Made());
        ASSERT_EQ(testsupport::CreateBoardFile(dir / "board.bin"), 0);
    }

    // The client `what` under the runner with `options`: its output, its
    // name=value lines and the runner's report.
    void Run(const std::string& options, const std::string& what)
    {
        const testsupport::BoardRun run =
            testsupport::RunBoard(dir, dir / "board.bin", dir / "report.txt", options,
                                  testsupport::ShellWord(fs::read_symlink("/proc/self/exe").string()) + " --client " + what,
                                  "", 300);
        output = run.output;
        EXPECT_EQ(run.status, 0) << output;
        values = Values(output);
        report = Values(run.report);
    }
    long Value(const std::string& name) { return values.contains(name) ? std::stol(values[name]) : -1000; }
    long Reported(const std::string& name) { return report.contains(name) ? std::stol(report[name]) : -1000; }

    testsupport::ScratchDir scratch{"talven-backend"};
    const fs::path dir = scratch.Path();
    std::string output;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> report;
};

TEST_F(LibFtdiOnWire, AbsentPulledOutAndPluggedBackAdapterStatuses)
{
    Run("--pacing instant --no-adapter", "statuses");
    const struct {
        const char* name;
        long status;
    } rows[] = {
        {"absent_open", FT_DEVICE_NOT_FOUND}, {"absent_bitmode", FT_INVALID_HANDLE},
        {"plugged", 1},                       {"open", FT_OK},
        {"bitmode", FT_OK},                   {"pulled", 1},
        {"pulled_write", FT_IO_ERROR},        {"pulled_read", FT_IO_ERROR},
        {"pulled_close", FT_IO_ERROR},        {"pulled_open", FT_DEVICE_NOT_FOUND},
        {"plugged_again", 1},                 {"again_open", FT_OK},
        {"again_close", FT_OK},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Value(row.name), row.status) << row.name << "\n" << output;
}

TEST_F(LibFtdiOnWire, ProgrammingEnableEchoesAndEveryTransferClosesTheDevice)
{
    Run("--pacing instant", "enable");
    EXPECT_EQ(Value("echo"), 0x53) << output;
    EXPECT_EQ(Reported("opens"), 7) << "one open per transfer";
    EXPECT_EQ(output.find("dialog:"), std::string::npos) << output;

    Run("--pacing instant --board-absent", "enable");
    EXPECT_EQ(Value("echo"), 0xFF) << "no part, no echo";
}

// Our backend reads the frame while writing it: every sample comes back,
// and the chip is charged about the frame's pin time, not a round trip
// per buffer's worth. Pulled out as the frame goes: an error, no samples
// kept, no hang.
TEST_F(LibFtdiOnWire, ALongSynchronousFrameStreamsAndReadsBack)
{
    Run("--pacing instant", "known-pins");
    ASSERT_EQ(Value("first_read"), FT_OK) << output;
    const double before = std::stod(report["charged_seconds"]);
    const long transfersBefore =
        Reported("control_transfers") + Reported("bulk_out_transfers") + Reported("bulk_in_transfers");

    Run("--pacing instant", "frame");
    EXPECT_EQ(Value("write"), FT_OK) << output;
    EXPECT_EQ(Value("written"), 12384);
    EXPECT_EQ(Value("read"), FT_OK);
    EXPECT_EQ(Value("samples"), 12384);
    EXPECT_EQ(Value("wrong_samples"), 0);
    EXPECT_EQ(Value("close"), FT_OK);
    const double spent = std::stod(report["charged_seconds"]) - before;
    const double pinTime = 12384 / (4 * 38400.0);
    EXPECT_GE(spent, pinTime);
    EXPECT_LE(spent, pinTime + 0.01) << "the pin time and a few latency periods, not one round trip per 256 bytes";

    Run("--pacing instant --pull-after " + std::to_string(transfersBefore + 3), "frame");
    EXPECT_EQ(Value("write"), FT_IO_ERROR) << output;
    EXPECT_EQ(Value("read"), FT_IO_ERROR);
    EXPECT_EQ(Value("samples"), 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--client")
        return Client(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
