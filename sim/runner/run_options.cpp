/*
 * Turns the command line into RunOptions: the board file, then options, then -- and the command,
 * whose words are taken as they stand. The loop splits off an inline =value, and small lambdas
 * fetch a value or set a flag while the helpers above check the numbers. Results gather in a local
 * copy, so the caller's options change only when the whole line is good. Rules that tie two
 * options together are checked after the loop, so the order they were given in does not matter.
 */
#include "sim/runner/run_options.h"

#include "sim/atmega32/avr_target.h"

#include <charconv>
#include <optional>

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
    // Needs a digit after the prefix: a bare "0x" stays decimal and fails at the x, while "0x1F"
    // gives 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value, base);
    // A number too large sets ec, and text left over, as in "12abc", leaves end short of the end;
    // both are refused.
    return ec == std::errc{} && end == s.data() + s.size();
}

// Seconds (or megabytes), as a decimal number above 0 (fractions allowed).
bool ParseSeconds(const std::string& text, double* value)
{
    double n = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, n);
    // from_chars also reads "nan" and "inf": the negated comparison refuses the first, the upper
    // bound the second. Exactly 1e6 still passes.
    if (text.empty() || ec != std::errc() || at != end || !(n > 0) || n > 1e6)
        return false;
    *value = n;
    return true;
}

bool ParseCount(const std::string& text, long* value)
{
    long n = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, n);
    // Zero is a valid count; the sign check is needed because from_chars accepts a minus for a
    // signed type.
    if (text.empty() || ec != std::errc() || at != end || n < 0)
        return false;
    *value = n;
    return true;
}

// A TCP port, 1 to 65535, decimal.
bool ParsePort(const std::string& text, int* port)
{
    long n = 0;
    if (!ParseCount(text, &n) || n < 1 || n > 65535)
        return false;
    *port = static_cast<int>(n);
    return true;
}

} // namespace

bool ParseFlashAddresses(std::string_view text, std::vector<std::uint32_t>* out)
{
    std::vector<std::uint32_t> addresses;
    while (true) {
        const std::size_t comma = text.find(',');
        std::uint64_t value = 0;
        // Without a comma substr takes the rest of the text. An empty item fails, so "16,,32" and
        // a trailing comma are refused, while "0x10, 32" gives 16 and 32. Order and duplicates are
        // kept, and out is untouched on failure.
        if (!ParseNumber(text.substr(0, comma), &value) || value >= kFlashSize)
            return false;
        addresses.push_back(static_cast<std::uint32_t>(value));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    *out = std::move(addresses);
    return true;
}

bool ParseRunOptions(const std::vector<std::string>& args, RunOptions* options, std::string* error)
{
    RunOptions o;
    std::optional<bool> gdbWait; // as --gdb-wait set it, if it did
    auto fail = [&](const std::string& message) {
        *error = message;
        return false;
    };
    std::size_t i = 0;
    if (i >= args.size() || args[i].empty() || args[i] == "--" || args[i].starts_with("-"))
        return fail("missing BOARD file");
    o.board = args[i++];
    bool dashes = false;
    while (i < args.size()) {
        std::string name = args[i++];
        if (name == "--") {
            dashes = true;
            break;
        }
        std::string value;
        bool hasValue = false;
        // Split at the first '=', so --report=a=b names the file "a=b".
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            // The separator is never taken as a value, so "--report -- make" is told that the
            // value is missing. Other words with a dash are taken: "--report --window" writes to a
            // file named "--window".
            if (i >= args.size() || args[i] == "--")
                return false;
            value = args[i++];
            return true;
        };
        // A flag refuses an inline value, even an empty one: --window=on is reported as a bad
        // value.
        auto flag = [&](bool* target) {
            if (hasValue)
                return false;
            *target = true;
            return true;
        };
        // A file's path: any text but an empty one.
        auto path = [&](std::string* target) {
            const bool given = takeValue() && !value.empty();
            *target = value;
            return given;
        };
        bool ok = true;
        if (name == "--pin-rate") {
            ok = takeValue() && (value == "4" || value == "16");
            // Assigned even for a bad value; that does no harm, since the check of ok below
            // returns before o reaches the caller.
            o.pinRate = value == "16" ? 16.0 : 4.0;
        } else if (name == "--pacing") {
            ok = takeValue() && (value == "real" || value == "instant");
            o.pacing = value == "instant" ? Pacing::Instant : Pacing::Real;
        } else if (name == "--sampling") {
            ok = takeValue() && (value == "after" || value == "before");
            o.sampling = value == "after" ? Sampling::AfterApply : Sampling::BeforeApply;
        } else if (name == "--flash-stuck") {
            ok = takeValue() && ParseFlashAddresses(value, &o.stuckFlash);
        } else if (name == "--pull-after") {
            ok = takeValue() && ParseCount(value, &o.pullAfter);
        } else if (name == "--speed") {
            const std::optional<Speed> speed = takeValue() ? ParseSpeed(value) : std::nullopt;
            ok = speed.has_value();
            o.speed = speed.value_or(Speed::Run);
        } else if (name == "--report") {
            ok = path(&o.report);
        } else if (name == "--serial-log") {
            ok = path(&o.serialLog);
        } else if (name == "--gdb") {
            ok = takeValue() && ParsePort(value, &o.gdbPort);
        } else if (name == "--gdb-wait") {
            // On by itself, or =on / =off.
            ok = !hasValue || value == "on" || value == "off";
            // The next word is never taken as the value: in "--gdb-wait off" the "off" is then
            // read as a stray word and refused.
            gdbWait = !hasValue || value == "on";
        } else if (name == "--trace") {
            ok = path(&o.trace);
        } else if (name == "--trace-limit") {
            ok = takeValue() && ParseSeconds(value, &o.traceLimitMb);
        } else if (name == "--kill-after") {
            ok = takeValue() && ParseSeconds(value, &o.killAfter);
        } else if (name == "--fuses-stuck") {
            ok = flag(&o.fusesStuck);
        } else if (name == "--no-adapter") {
            ok = flag(&o.noAdapter);
        } else if (name == "--board-absent") {
            ok = flag(&o.boardAbsent);
        } else if (name == "--serial-ftdi") {
            ok = flag(&o.serialFtdi);
        } else if (name == "--window") {
            ok = flag(&o.window);
        } else if (!name.starts_with("-")) {
            // A word without a dash is taken for the start of the command, so the message points
            // at the separator.
            return fail("missing -- before COMMAND " + name);
        } else {
            return fail("unknown option " + name);
        }
        if (!ok)
            return fail(hasValue || !value.empty() ? "bad value for " + name + ": '" + value + "'"
                                                   : "option " + name + " needs a value");
    }
    // Only an explicit wait needs the port; --gdb-wait=off without one is accepted.
    if (gdbWait.value_or(false) && o.gdbPort == 0)
        return fail("--gdb-wait needs --gdb PORT");
    // With a debugger's port the firmware waits for it unless told not to.
    o.gdbWait = o.gdbPort != 0 && gdbWait.value_or(true);
    if (!dashes)
        return fail("missing -- before COMMAND");
    // Here i is just past the separator, so the command's own options, and any later --, reach it
    // unparsed. Its first word must not be empty; later ones may be.
    o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (o.command.empty() || o.command.front().empty())
        return fail("missing COMMAND after --");
    *options = std::move(o);
    return true;
}

} // namespace sim
