/*
 * Joins timed bursts of bytes into lines of hex and text, with marks between them, appending to
 * the caller's string. SerialLogLines keeps one open line in bytes_, so closely spaced bursts in
 * one direction share it; Finish has to come last, or the open line is lost.
 */
#include "sim/faces/serial_log_lines.h"

#include <cstdio>

namespace sim {

namespace {

std::string Start(double seconds, SerialDirection direction)
{
    char head[64];
    std::snprintf(head, sizeof head, "%13.6f %s  ", seconds, SerialDirectionName(direction));
    return head;
}

} // namespace

const char* SerialDirectionName(SerialDirection direction)
{
    return direction == SerialDirection::HostToBoard ? "host>board" : "board>host";
}

std::string SerialLogLine(double seconds, SerialDirection direction, std::span<const std::uint8_t> bytes)
{
    std::string line = Start(seconds, direction);
    std::string text;
    // Runs the full width even for fewer bytes, so that the text column lines up: 48 0a gives |H.|
    // after blank padding.
    for (std::size_t i = 0; i < SerialLogLines::kBytesPerLine; ++i) {
        if (i < bytes.size()) {
            char digits[4];
            std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
            line += digits;
            text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
        } else {
            line += "   ";
        }
    }
    return line + "|" + text + "|\n";
}

std::string SerialLogMark(double seconds, SerialDirection direction, std::string_view text)
{
    return Start(seconds, direction) + "<" + std::string(text) + ">\n";
}

void SerialLogLines::Bytes(double seconds, SerialDirection direction, std::span<const std::uint8_t> bytes,
                           std::string& out)
{
    for (const std::uint8_t b : bytes) {
        // Tested before adding, so a full line stays open until another byte, a mark or a silence:
        // at 16 a line, a burst of 20 closes one line and leaves 4 bytes open.
        if (!bytes_.empty()
            && (direction != direction_ || bytes_.size() >= kBytesPerLine || seconds - last_ > kBurstGap))
            Finish(out);
        if (bytes_.empty()) {
            first_ = seconds;
            direction_ = direction;
        }
        bytes_.push_back(b);
        last_ = seconds;
    }
}

void SerialLogLines::Mark(double seconds, SerialDirection direction, std::string_view text, std::string& out)
{
    Finish(out);
    out += SerialLogMark(seconds, direction, text);
}

void SerialLogLines::Settle(double now, std::string& out)
{
    // A steady trickle keeps last_ fresh, so the age of first_ closes the line too.
    if (!bytes_.empty() && (now - last_ > kBurstGap || now - first_ >= kLongestOpen))
        Finish(out);
}

void SerialLogLines::Finish(std::string& out)
{
    if (bytes_.empty())
        return;
    out += SerialLogLine(first_, direction_, bytes_);
    bytes_.clear();
}

} // namespace sim
