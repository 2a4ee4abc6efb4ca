// A serial line in memory for the terminal's handlers, set up by its knobs:
//  - opening: a descriptor "COMn:<rate>,..." opens the line when its port
//    name is in `openable`; a rate in `refusedRates` leaves it open but not
//    set up (the open gives 0), as a driver that cannot make the rate does;
//  - writing: an open line takes bytes into `sent`, at most `takes` of them
//    (after that every write times out, as on a line that stopped taking
//    bytes in the middle of a paste), each after `writeDelay`; a closed line
//    takes none;
//  - receiving: Receive() queues bytes that reads deliver in order; a
//    `vanished` line (the device gone) counts bytes it cannot deliver;
//  - recording: with an event log, opens, closes, time-outs, RTS and purges
//    go into it in order; `reads` and `purges` count those calls, and
//    `onRead` and `onPurge` see each one as it happens (a fuzz target stops
//    at once on a poll that spins or purges).
#pragma once

#include "terminal/serialline.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// The same log a FakeTerminalView writes, so that one log shows the order of
// both sides' steps.
using EventLog = std::vector<std::string>;

class FakeSerialLine final : public terminal::SerialLine {
public:
    FakeSerialLine() = default;
    explicit FakeSerialLine(EventLog& log) : log_(&log) {}
    FakeSerialLine(const FakeSerialLine&) = delete;
    FakeSerialLine& operator=(const FakeSerialLine&) = delete;

    std::int32_t Open(const char* descriptor) override
    {
        const std::string d = descriptor;
        Record("open " + d);
        isOpen = d.size() > 4 && d[4] == ':' && openable.count(d.substr(0, 4)) > 0;
        const std::string rate = d.size() > 5 ? d.substr(5, d.find(',') - 5) : std::string{};
        return isOpen && refusedRates.count(rate) == 0 ? 1 : 0;
    }
    void SetTimeouts(std::int32_t ms) override { Record("timeouts " + std::to_string(ms)); }
    void Close() override
    {
        Record("close");
        isOpen = false;
    }
    void SetRts(int on) override { Record("rts " + std::to_string(on)); }
    bool WriteByte(std::int32_t value) override
    {
        if (!isOpen || takes == 0)
            return false;
        --takes;
        if (writeDelay.count() > 0)
            std::this_thread::sleep_for(writeDelay);
        sent.push_back(static_cast<std::uint8_t>(value & 0xFF));
        return true;
    }
    bool IsOpen() override { return isOpen; }
    int ReadByte() override
    {
        ++reads;
        if (onRead)
            onRead();
        if (vanished || rx.empty())
            return -1;
        const int b = rx.front();
        rx.pop_front();
        return b;
    }
    std::uint32_t RxCount() override { return vanished ? 7u : static_cast<std::uint32_t>(rx.size()); }
    void Purge() override
    {
        Record("purge");
        ++purges;
        if (onPurge)
            onPurge();
        rx.clear();
    }

    // Bytes arrive at the port (each value taken as its low 8 bits).
    template <typename Range>
    void Receive(const Range& bytes)
    {
        for (const auto b : bytes)
            rx.push_back(static_cast<std::uint8_t>(b));
    }

    std::set<std::string> openable;     // port names such as "COM3"
    std::set<std::string> refusedRates; // rates such as "250000"
    bool isOpen = false;
    std::size_t takes = std::numeric_limits<std::size_t>::max();
    std::chrono::microseconds writeDelay{0};
    bool vanished = false;
    std::deque<std::uint8_t> rx;     // arrived, not yet read
    std::vector<std::uint8_t> sent;  // taken by writes, in order
    long reads = 0;
    int purges = 0;
    std::function<void()> onRead;
    std::function<void()> onPurge;

private:
    void Record(std::string entry)
    {
        if (log_ != nullptr)
            log_->push_back(std::move(entry));
    }

    EventLog* log_ = nullptr;
};

} // namespace testsupport
