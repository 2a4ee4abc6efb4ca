// Where the board's trace stands, as the board window shows it.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct TraceStatus {
    enum class State : std::uint8_t {
        None,         // no trace this run
        Running,      // being written to `path`
        Stopped,      // ended by request (or by the run's end)
        LimitReached, // ended at its size limit (`limitBytes`)
        Failed,       // writing failed: `reason`
        Refused,      // could not start (a refused or unwritable path): `reason`
    };
    State state = State::None;
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t limitBytes = 0;
    std::string reason;
    bool operator==(const TraceStatus&) const = default;
};

} // namespace sim
