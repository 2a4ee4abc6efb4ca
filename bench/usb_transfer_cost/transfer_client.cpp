// A tiny libftdi1 program for usb_transfer_cost_bench, run under
// `talven-board run`: it opens the first FT232R and times one kind of
// transfer, repeated.
//   usb_transfer_client control|bulk ROUNDS FIGURES
// control: a control transfer (the latency timer set to 1 ms);
// bulk: a bulk OUT transfer of one byte (bit-bang mode, 38400 at the pins).
// Writes us_per_transfer=... and ok=0|1 to FIGURES.
#include <ftdi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "control") != 0 && std::strcmp(argv[1], "bulk") != 0))
        return 2;
    const bool bulk = std::strcmp(argv[1], "bulk") == 0;
    const int rounds = std::atoi(argv[2]);
    const std::unique_ptr<ftdi_context, decltype(&ftdi_free)> ftdi(ftdi_new(), &ftdi_free);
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
