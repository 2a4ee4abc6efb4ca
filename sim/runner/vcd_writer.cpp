/*
 * Writes level changes as text lines into a buffer that Flush empties into the file. The
 * constructor writes the header and starting levels, Change adds a line only for a real change
 * that fits the limit, and End adds the closing timestamp and closes the file. Once stopped_ is
 * set, by End or a failed write, later changes are dropped.
 */
#include "sim/runner/vcd_writer.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace sim {

namespace {

// Hand the buffer to the file from this size on.
constexpr std::size_t kFlushBytes = 64 * 1024;
// Kept back under the limit for the final timestamp.
constexpr std::size_t kEndReserve = 24;

} // namespace

std::string VcdIdentifier(int wire)
{
    // Base 94 with the lowest digit first: wire 0 gives "!", 93 gives "~", and 94 gives "!"
    // followed by a double quote.
    std::string id;
    do {
        id += static_cast<char>('!' + wire % 94);
        wire /= 94;
    } while (wire > 0);
    return id;
}

VcdWriter::VcdWriter(common::UniqueFd fd, std::uint64_t limitBytes, const std::vector<std::string>& names,
                     const std::string& initial, const std::string& version, std::uint64_t startNs)
    : fd_(std::move(fd)), limit_(limitBytes), levels_(initial), lastNs_(startNs),
      lastTicks_(startNs / kTimescaleNs)
{
    // Wires without a given starting level begin as 'z'; surplus levels are cut off.
    levels_.resize(names.size(), 'z');
    buffer_ = "$version " + version + " $end\n$timescale " + std::to_string(kTimescaleNs) +
        "ns $end\n$scope module board $end\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        buffer_ += "$var wire 1 " + VcdIdentifier(static_cast<int>(i)) + " " + names[i] + " $end\n";
    buffer_ += "$upscope $end\n$enddefinitions $end\n#" +
        std::to_string(lastTicks_) + "\n$dumpvars\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        buffer_ += levels_[i] + VcdIdentifier(static_cast<int>(i)) + "\n";
    buffer_ += "$end\n";
    // Even a limit too small for the header gets a valid file: the header.
    Flush();
}

bool VcdWriter::Room(std::size_t more) const { return Bytes() + more + kEndReserve <= limit_; }

void VcdWriter::AppendTime(std::uint64_t ticks)
{
    char text[24];
    text[0] = '#';
    const auto [end, ec] = std::to_chars(text + 1, text + sizeof text - 1, ticks);
    *end = '\n';
    buffer_.append(text, static_cast<std::size_t>(end + 1 - text));
    lastTicks_ = ticks;
}

void VcdWriter::Change(std::uint64_t ns, int wire, char level)
{
    if (stopped_ || wire < 0 || static_cast<std::size_t>(wire) >= levels_.size())
        return;
    if (levels_[static_cast<std::size_t>(wire)] == level)
        return;
    if (ns < lastNs_)
        ns = lastNs_;
    // Division drops the remainder: 1234 and 1239 ns both become tick 123 and share one timestamp
    // line.
    const std::uint64_t ticks = ns / kTimescaleNs;
    const bool newTime = ticks != lastTicks_;
    const std::string id = VcdIdentifier(wire);
    // 22 is the longest timestamp line: '#', 20 digits of a 64-bit number and the newline. The 2
    // are the level and its newline.
    if (!Room((newTime ? 22 : 0) + 2 + id.size())) {
        limitReached_ = true;
        End(lastNs_);
        return;
    }
    if (newTime)
        AppendTime(ticks);
    buffer_ += level;
    buffer_ += id;
    buffer_ += '\n';
    levels_[static_cast<std::size_t>(wire)] = level;
    lastNs_ = ns;
    if (buffer_.size() >= kFlushBytes)
        Flush();
}

void VcdWriter::Flush()
{
    std::size_t done = 0;
    while (done < buffer_.size() && fd_.Ok()) {
        const ssize_t n = ::write(fd_.Get(), buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            stopped_ = true;
            fd_.Reset();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Counts only what reached the file; after a failure the rest of the buffer is discarded, so
    // Bytes() leaves it out.
    written_ += done;
    buffer_.clear();
}

void VcdWriter::End(std::uint64_t ns)
{
    // The descriptor is closed after the first End or a failed write, so a repeated call adds no
    // second timestamp.
    if (!fd_.Ok())
        return;
    if (!stopped_) {
        const std::uint64_t ticks = (ns > lastNs_ ? ns : lastNs_) / kTimescaleNs;
        // The dump's last time: always written, a change at the same time
        // gets a timestamp of its own after it.
        AppendTime(ticks == lastTicks_ ? ticks + 1 : ticks);
    }
    stopped_ = true;
    Flush();
    fd_.Reset();
}

} // namespace sim
