// The options of `talven-board run BOARD [OPTIONS] -- COMMAND [ARG...]`.
#pragma once

#include "sim/base/speed.h"
#include "sim/ftdi_chip/ftdi_chip.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct RunOptions {
    std::string board;               // the board file
    double pinRate = 4.0;            // pin bytes per divider baud: 4 or 16
    Pacing pacing = Pacing::Real;
    Sampling sampling = Sampling::BeforeApply;
    std::vector<std::uint32_t> stuckFlash;
    bool fusesStuck = false;
    long pullAfter = -1;             // transfers before the adapter is pulled out
    bool noAdapter = false;
    bool boardAbsent = false;
    bool serialFtdi = false;         // the board's UART behind a second FT232R
    bool window = false;             // the board window beside COMMAND
    Speed speed = Speed::Run;        // the core's speed from the start
    std::string report;              // file for the run's figures
    std::string serialLog;           // file for every byte on the serial line
    int gdbPort = 0;                 // the debugger's port on 127.0.0.1 (0: none)
    bool gdbWait = false;            // the firmware waits for the debugger
    std::string trace;               // the board's value change dump (VCD)
    double traceLimitMb = 1024.0;    // the trace ends when it would grow past this
    // Seconds the program has to end after a stop signal passed on to it
    // before it is killed: a full flash run at real pacing on a busy machine
    // fits well within the default.
    double killAfter = 120.0;
    std::vector<std::string> command;
};

// `args`: what follows "run". False with a message naming the faulty
// option (or what is missing) in `error`.
bool ParseRunOptions(const std::vector<std::string>& args, RunOptions* options, std::string* error);

// "ADDR[,ADDR...]", each 0x... hex or decimal and inside the flash. False
// (and `out` untouched) on anything else, an empty list included.
bool ParseFlashAddresses(std::string_view text, std::vector<std::uint32_t>* out);

} // namespace sim
