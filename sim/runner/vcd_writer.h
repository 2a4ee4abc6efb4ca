// A Value Change Dump (IEEE 1364) of one-bit wires, written as it goes: the
// header at once, then each change at its time, in whole lines, buffered
// and handed to the file only at line ends, so that the file read at any
// moment (a run that was killed) is a valid dump up to its last line.
//
// Times are nanoseconds, written at a timescale of 10 ns; a change earlier
// than the last one written is put at that time (the dump's times never go
// back). A size limit ends the dump cleanly: the change that would pass it
// is not written, a final timestamp is, and nothing more after it.
#pragma once

#include "common/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class VcdWriter {
public:
    // `fd` open for writing, owned. `names`: the wires, each with its level
    // at `startNs` ('0', '1', 'z') in `initial`; the dump begins there.
    // `limitBytes` bounds the file.
    VcdWriter(common::UniqueFd fd, std::uint64_t limitBytes, const std::vector<std::string>& names,
              const std::string& initial, const std::string& version, std::uint64_t startNs = 0);
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Wire `wire` takes `level` at `ns`; nothing when it has it already.
    void Change(std::uint64_t ns, int wire, char level);
    // The buffered lines to the file.
    void Flush();
    // The final timestamp (`ns`, or the last change's if later), flushed.
    // Nothing is written after it.
    void End(std::uint64_t ns);

    // The file's size as written and buffered.
    std::uint64_t Bytes() const { return written_ + buffer_.size(); }
    bool LimitReached() const { return limitReached_; }
    // Writing failed (a full disk): errno's text; the dump stops there.
    const std::string& Error() const { return error_; }
    std::uint64_t LastNs() const { return lastNs_; }

    static constexpr std::uint64_t kTimescaleNs = 10;

private:
    void AppendTime(std::uint64_t ticks);
    bool Room(std::size_t more) const;

    common::UniqueFd fd_;
    const std::uint64_t limit_;
    std::string levels_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::uint64_t lastNs_ = 0;
    std::uint64_t lastTicks_ = 0;
    bool stopped_ = false;
    bool limitReached_ = false;
    std::string error_;
};

// The wire's identifier in the dump: one printable character from '!' on
// for the first 94 wires.
std::string VcdIdentifier(int wire);

} // namespace sim
