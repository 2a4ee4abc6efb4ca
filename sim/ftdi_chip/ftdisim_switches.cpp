/*
 * Turns environment-style text into a FaultSwitches value and passes it on to a Board.
 * ReadFaultSwitches fetches each variable through the caller's lookup, treats unset and empty
 * alike as not given, and leaves the default in place when a number or flag fails to parse.
 * ApplyFaultSwitches then hands the result to the board.
 */
#include "sim/ftdi_chip/ftdisim_switches.h"

#include "sim/run_options.h"

#include <charconv>
#include <climits>

namespace sim {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A whole number, 0x... hex or decimal, nothing else around it.
bool ParseNumber(std::string_view s, std::uint64_t* value)
{
    s = Trim(s);
    int base = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and
    // fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return false;
    // Parsing into an unsigned type rejects a minus sign, and overflow sets ec. "12x" stores 12
    // yet returns false, so use the value only on success.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value, base);
    return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

FaultSwitches ReadFaultSwitches(const std::function<const char*(const char*)>& get, std::string* problems)
{
    FaultSwitches switches;
    const auto problem = [&](const char* name, const char* value, const char* expected) {
        if (problems)
            *problems += std::string(name) + "=" + value + " ignored: expected " + expected + "\n";
    };
    if (const char* v = get("TALVEN_SIM_FLASH_STUCK"); v && *v) {
        if (!ParseFlashAddresses(v, &switches.stuckFlash))
            problem("TALVEN_SIM_FLASH_STUCK", v, "flash byte addresses below 0x8000, 0x... or decimal, comma-separated");
    }
    if (const char* v = get("TALVEN_SIM_FUSES_STUCK"); v && *v) {
        const std::string_view s = Trim(v);
        if (s == "1")
            switches.fusesStuck = true;
        else if (s != "0")
            problem("TALVEN_SIM_FUSES_STUCK", v, "1 or 0");
    }
    if (const char* v = get("TALVEN_SIM_PULL_AFTER"); v && *v) {
        std::uint64_t n = 0;
        // The bound keeps the cast to int from turning a large count negative, which would mean
        // never.
        if (ParseNumber(v, &n) && n <= static_cast<std::uint64_t>(INT_MAX))
            switches.pullAfter = static_cast<int>(n);
        else
            problem("TALVEN_SIM_PULL_AFTER", v, "a number of device calls");
    }
    return switches;
}

void ApplyFaultSwitches(const FaultSwitches& switches, Board& board)
{
    board.SetStuckFlashBytes(switches.stuckFlash);
    board.SetFusesStuck(switches.fusesStuck);
    // Zero is a real setting and is passed on.
    if (switches.pullAfter >= 0)
        board.PullOutAfter(switches.pullAfter);
}

} // namespace sim
