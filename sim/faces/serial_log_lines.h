// The lines of the serial log (see serial_log.h): the bytes on the board's
// serial line grouped into lines as people read a line monitor's output.
//
//     12.345678 host>board  48 65 6c 6c 6f 0d 0a                       |Hello..|
//     12.400001 board>host  48 65 6c 6c 6f 0d 0a                       |Hello..|
//     13.000000 host>board  <break 0.250 s>
//
// The time (seconds, six decimals, right-aligned in 13 columns), the
// direction, then up to 16 bytes as two lower-case hex digits each, padded
// to the width of 16, and the same bytes between bars as text (printable
// ASCII as it is, every other byte a dot). A mark (a break, bytes that were
// not logged) stands in angle brackets in place of the bytes, on a line of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class SerialDirection { HostToBoard, BoardToHost };

// "host>board" or "board>host".
const char* SerialDirectionName(SerialDirection direction);

// One finished line, with its line end.
std::string SerialLogLine(double seconds, SerialDirection direction, std::span<const std::uint8_t> bytes);
std::string SerialLogMark(double seconds, SerialDirection direction, std::string_view text);

// Bursts into lines: bytes go on the open line while they go the same way,
// the line has room and they follow the line's last byte within kBurstGap;
// otherwise the open line is finished and a new one starts, timed by its
// first byte. Finished lines are appended to `out`.
class SerialLogLines {
public:
    static constexpr std::size_t kBytesPerLine = 16;
    // A pause longer than this ends a burst: a few frames at the slowest
    // rates, many at the usual ones.
    static constexpr double kBurstGap = 0.020;
    // A line open this long is finished by Settle even while its burst goes
    // on, so that the log never lags far behind the line.
    static constexpr double kLongestOpen = 0.050;

    void Bytes(double seconds, SerialDirection direction, std::span<const std::uint8_t> bytes, std::string& out);
    // After the open line.
    void Mark(double seconds, SerialDirection direction, std::string_view text, std::string& out);
    // Finishes the open line when its burst is over at `now` (or it has
    // been open kLongestOpen).
    void Settle(double now, std::string& out);
    // Finishes the open line.
    void Finish(std::string& out);

private:
    double first_ = 0; // the open line's first byte
    double last_ = 0;  // and its last
    SerialDirection direction_ = SerialDirection::HostToBoard;
    std::vector<std::uint8_t> bytes_; // the open line's; empty: no line is open
};

} // namespace sim
