// How fast the simulated board's core runs against the wall clock: real
// time, paused, or slowed down to follow what the firmware does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

enum class Speed { Run, Pause, Tenth, Hundredth, Thousandth };

// Board time per wall time: 1, 0, 0.1, 0.01, 0.001.
inline double SpeedFactor(Speed speed)
{
    switch (speed) {
    case Speed::Run: return 1.0;
    case Speed::Pause: return 0.0;
    case Speed::Tenth: return 0.1;
    case Speed::Hundredth: return 0.01;
    case Speed::Thousandth: return 0.001;
    }
    return 1.0;
}

// As the runner's option and report name it: "run", "pause", "1/10",
// "1/100", "1/1000".
inline std::string SpeedName(Speed speed)
{
    switch (speed) {
    case Speed::Run: return "run";
    case Speed::Pause: return "pause";
    case Speed::Tenth: return "1/10";
    case Speed::Hundredth: return "1/100";
    case Speed::Thousandth: return "1/1000";
    }
    return "run";
}

inline std::optional<Speed> ParseSpeed(std::string_view text)
{
    for (const Speed s : {Speed::Run, Speed::Pause, Speed::Tenth, Speed::Hundredth, Speed::Thousandth})
        if (text == SpeedName(s))
            return s;
    return std::nullopt;
}

} // namespace sim
