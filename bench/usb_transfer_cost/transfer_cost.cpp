// The cost of one USB transfer under the simulation: usb_transfer_client
// (libftdi1 and libusb-1.0 only) runs under `talven-board run` and times a
// control transfer and a one-byte bulk OUT transfer, repeated. Instant
// pacing shows what the simulation itself costs (umockdev's ioctl round trips
// to the runner and the chip model), as a share of the time the chip model
// charges for the same transfer (a real chip's USB round trip); real pacing
// shows the wall time of a paced transfer against that charge.
//
// Usage: usb_transfer_cost_bench [rounds]   (500 by default)
// The charge per transfer comes from the runner's reports of a run with
// ROUNDS transfers and one with twice as many, free of the open around them.
// The baseline for what is left beyond the charge: a plain round trip of a
// small message between two processes over a Unix socket, measured in the
// same run (each usbfs call under umockdev crosses between the client and
// the runner several times).
#include "bench/board_run/board_run.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Cost {
    double us = 0;        // wall time per transfer
    double chargedUs = 0; // the chip's charge per transfer
    bool ok = false;
};

Cost Measure(const std::string& kind, const std::string& pacing, int rounds, const fs::path& dir)
{
    const bench::RoundsRuns runs = bench::RunRoundsTwice(TALVEN_BOARD, {"--pacing", pacing}, {TRANSFER_CLIENT, kind}, rounds, dir);
    Cost c;
    c.us = bench::Number(runs.figures[1], "us_per_transfer");
    c.chargedUs = runs.chargedPerRound * 1e6;
    c.ok = runs.ok;
    return c;
}

// Microseconds for one round trip of a 24-byte message between this
// process and a child over a Unix stream socket; 0 when it cannot be made.
double SocketRoundTripUs(int rounds)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    char message[24] = {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        for (int i = 0; i < rounds; ++i)
            if (::read(sv[1], message, sizeof message) != sizeof message
                || ::write(sv[1], message, sizeof message) != sizeof message)
                ::_exit(1);
        ::_exit(0);
    }
    ::close(sv[1]);
    bool ok = child > 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < rounds; ++i)
        ok = ::write(sv[0], message, sizeof message) == sizeof message
             && ::read(sv[0], message, sizeof message) == sizeof message;
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(sv[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return ok ? std::chrono::duration<double, std::micro>(took).count() / rounds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    if (argc > 2 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("talven-transfer-cost-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bool ok = true;
    std::printf("One USB transfer through libftdi1 and libusb-1.0 on the simulated chip (talven-board run)\n");
    for (const char* kind : {"control", "bulk"}) {
        const Cost instant = Measure(kind, "instant", rounds, dir);
        const Cost real = Measure(kind, "real", rounds, dir);
        std::printf("%-7s %s: instant pacing %.1f us a transfer, %.3fx the chip's charge of %.1f us; "
                    "real pacing %.1f us, %.3fx its charge%s\n",
                    kind, kind[0] == 'c' ? "(latency timer)" : "(1 byte OUT)  ", instant.us,
                    instant.us / instant.chargedUs, instant.chargedUs, real.us, real.us / real.chargedUs,
                    instant.ok && real.ok ? "" : "  [RUN FAILED]");
        ok = ok && instant.ok && real.ok;
        const double rtt = SocketRoundTripUs(20000);
        if (rtt > 0)
            std::printf("        real pacing beyond the charge: %.1f us, %.1f plain socket round trips between two "
                        "processes (%.1f us each, measured now)\n",
                        real.us - real.chargedUs, (real.us - real.chargedUs) / rtt, rtt);
    }
    if (ok)
        fs::remove_all(dir);
    else
        std::printf("files kept in %s\n", dir.c_str());
    return ok ? 0 : 1;
}
