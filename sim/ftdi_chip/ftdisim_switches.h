// The preload library's fault switches, read from its environment:
//   TALVEN_SIM_FLASH_STUCK=ADDR[,ADDR...]  flash bytes (byte addresses, 0x... hex
//                                          or decimal) that keep 0xFF: worn cells
//   TALVEN_SIM_FUSES_STUCK=1               fuse writes have no effect
//   TALVEN_SIM_PULL_AFTER=N                the adapter is pulled out after N
//                                          device calls of the process
// A malformed value switches nothing and is reported, so that a typing
// error is not mistaken for a clean board.
#pragma once

#include "sim/board.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FaultSwitches {
    std::vector<std::uint32_t> stuckFlash;
    bool fusesStuck = false;
    int pullAfter = -1; // negative: never
};

// Reads the switches through `get` (std::getenv's shape); each malformed
// one adds a line to `problems`.
FaultSwitches ReadFaultSwitches(const std::function<const char*(const char*)>& get, std::string* problems);

void ApplyFaultSwitches(const FaultSwitches& switches, Board& board);

} // namespace sim
