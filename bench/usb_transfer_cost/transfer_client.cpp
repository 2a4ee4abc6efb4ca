// A tiny libftdi1 program for the benchmarks on the simulated board, run
// under `talven-board run`: it opens the first FT232R and times transfers.
//   usb_transfer_client control|bulk ROUNDS FIGURES
//   usb_transfer_client replay TRACE FIGURES
// control: a control transfer (the latency timer set to 1 ms), repeated;
// bulk: a bulk OUT transfer of one byte (bit-bang mode, 38400 at the pins),
// repeated; both write us_per_transfer=... and ok=0|1 to FIGURES.
// replay: the adapter calls of a trace, one a line (`o` open, `c` close,
// `b ARG` rate, `m MASK MODE` bit mode, `w COUNT` write, `r COUNT` read),
// as plain libftdi1 calls: the same opens, rates, modes and transfer sizes,
// without the program's work around them. Writes are zeros (RESET held low:
// the part does nothing); in synchronous bit-bang a write reads its samples
// along, so that the chip's buffer never stalls it, and a read takes those.
// Writes wall=SECONDS (first call to last), calls=N and ok=0|1 to FIGURES.
#include <ftdi.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ftdi = std::unique_ptr<ftdi_context, decltype(&ftdi_free)>;

// Waits for a submitted transfer with a blocking event wait (libftdi1's own
// wait polls without one), 10 s at most, and collects its result: bytes
// moved, or < 0. Each event wait returns after any event, not only this
// transfer's.
int Done(ftdi_context* ftdi, ftdi_transfer_control* tc)
{
    if (tc == nullptr)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tc->completed == 0 && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ftdi->usb_ctx, &tv, &tc->completed);
    }
    if (tc->completed == 0) {
        timeval cancelWait{1, 0};
        ftdi_transfer_data_cancel(tc, &cancelWait);
        return -1;
    }
    return ftdi_transfer_data_done(tc);
}

class Replay {
public:
    explicit Replay(ftdi_context* ftdi) : ftdi_(ftdi) {}
    ~Replay() { ftdi_list_free(&list_); }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    bool Step(const std::string& line)
    {
        std::istringstream in(line);
        char op = 0;
        long a = 0;
        long b = 0;
        in >> op >> a >> b;
        switch (op) {
        case 'o': return Open();
        case 'c': return ftdi_usb_close(ftdi_) == 0;
        case 'b': return ftdi_set_baudrate(ftdi_, static_cast<int>(a)) == 0;
        case 'm':
            mode_ = static_cast<int>(b);
            return ftdi_set_bitmode(ftdi_, static_cast<unsigned char>(a), static_cast<unsigned char>(b)) == 0;
        case 'w': return Write(static_cast<int>(a));
        case 'r': return Read(static_cast<int>(a));
        default: return false;
        }
    }

private:
    // The device list is made once, as a program that keeps its adapter
    // does; the chip keeps its latency timer, so it is set at the first open.
    bool Open()
    {
        if (list_ == nullptr && ftdi_usb_find_all(ftdi_, &list_, 0x0403, 0x6001) <= 0)
            return false;
        if (ftdi_usb_open_dev(ftdi_, list_->dev) != 0)
            return false;
        if (!latencySet_)
            latencySet_ = ftdi_set_latency_timer(ftdi_, 1) == 0;
        return latencySet_;
    }

    bool Write(int count)
    {
        std::vector<unsigned char> data(static_cast<std::size_t>(count), 0);
        if (mode_ != BITMODE_SYNCBB)
            return ftdi_write_data(ftdi_, data.data(), count) == count;
        samples_.resize(static_cast<std::size_t>(count));
        ftdi_transfer_control* const read = ftdi_read_data_submit(ftdi_, samples_.data(), count);
        const bool wrote = Done(ftdi_, ftdi_write_data_submit(ftdi_, data.data(), count)) == count;
        return Done(ftdi_, read) == count && wrote;
    }

    bool Read(int count)
    {
        if (mode_ == BITMODE_SYNCBB)
            return true; // the samples came along with the writes
        std::vector<unsigned char> data(static_cast<std::size_t>(count));
        int got = 0;
        for (int tries = 0; got < count && tries < 1000; ++tries) {
            const int r = ftdi_read_data(ftdi_, data.data() + got, count - got);
            if (r < 0)
                return false;
            got += r;
        }
        return got == count;
    }

    ftdi_context* ftdi_;
    ftdi_device_list* list_ = nullptr;
    bool latencySet_ = false;
    int mode_ = 0;
    std::vector<unsigned char> samples_;
};

int RunReplay(const char* tracePath, const char* figuresPath)
{
    std::ifstream trace(tracePath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);)
        lines.push_back(line);
    const Ftdi ftdi(ftdi_new(), &ftdi_free);
    bool ok = ftdi != nullptr && !lines.empty();
    std::size_t done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (ok) {
        Replay replay(ftdi.get());
        for (; ok && done < lines.size(); ++done)
            ok = replay.Step(lines[done]);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!ok)
        std::fprintf(stderr, "replay stopped at line %zu: %s\n", done,
                     ftdi ? ftdi_get_error_string(ftdi.get()) : "no memory");
    std::ofstream(figuresPath) << "wall=" << std::chrono::duration<double>(took).count() << "\ncalls=" << done
                               << "\nok=" << (ok ? 1 : 0) << "\n";
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "replay") == 0)
        return RunReplay(argv[2], argv[3]);
    if (argc != 4 || (std::strcmp(argv[1], "control") != 0 && std::strcmp(argv[1], "bulk") != 0))
        return 2;
    const bool bulk = std::strcmp(argv[1], "bulk") == 0;
    const int rounds = std::atoi(argv[2]);
    const Ftdi ftdi(ftdi_new(), &ftdi_free);
    if (!ftdi || ftdi_usb_open(ftdi.get(), 0x0403, 0x6001) < 0) {
        std::fprintf(stderr, "open: %s\n", ftdi ? ftdi_get_error_string(ftdi.get()) : "no memory");
        return 1;
    }
    bool ok = ftdi_set_bitmode(ftdi.get(), 0xC8, BITMODE_BITBANG) == 0 && ftdi_set_baudrate(ftdi.get(), 9600) == 0;
    unsigned char byte = 0x08;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < rounds; ++i)
        ok = bulk ? ftdi_write_data(ftdi.get(), &byte, 1) == 1 : ftdi_set_latency_timer(ftdi.get(), 1) == 0;
    const auto took = std::chrono::steady_clock::now() - t0;
    ftdi_set_bitmode(ftdi.get(), 0, BITMODE_RESET);
    ftdi_usb_close(ftdi.get());
    std::ofstream(argv[3]) << "us_per_transfer=" << std::chrono::duration<double, std::micro>(took).count() / rounds
                           << "\nok=" << (ok ? 1 : 0) << "\n";
    return ok ? 0 : 1;
}
