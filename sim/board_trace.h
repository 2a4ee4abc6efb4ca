// The board's trace for `talven-board run --trace FILE.vcd`: a Value Change
// Dump of every pin of ports A to D (PA0 ... PD7), the programming wires as
// the adapter drives them and the part answers (SCK, MOSI, MISO, RESET),
// and the UART's frames at the bit level on PD0 (RXD) and PD1 (TXD), all on
// the board's clock over every run of the core.
//
// The core process puts its events into the shared ring (TraceTap); a
// thread of ours takes them every few milliseconds and writes the dump, so
// only this process writes the file. The wires come from the board's
// thread (Lines). The board's time: the core's, while it runs; while RESET
// is held low the adapter's, from the core's last time on, so that
// programming gets times after what the firmware did.
//
// Levels: an output 0 or 1; an input with its pull-up 1, without it z,
// except PD0 and PD1, wired to the serial chip that holds them high (1).
// While the UART's transmitter (receiver) is enabled PD1 (PD0) follows the
// UART, idle 1, as on the part, not its port registers. MISO floats to the
// adapter's pull-up (1) while the part does not drive it.
#pragma once

#include "sim/atmega32/trace_ring.h"
#include "sim/vcd_writer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class BoardTrace {
    struct Key {
        explicit Key() = default;
    };

public:
    // Opens (or cuts) `path` for the dump and writes its header; null with
    // a reason in `error` when it cannot. `limitBytes`: see VcdWriter.
    static std::unique_ptr<BoardTrace> Open(const std::string& path, std::uint64_t limitBytes, std::string* error);
    ~BoardTrace();
    BoardTrace(const BoardTrace&) = delete;
    BoardTrace& operator=(const BoardTrace&) = delete;

    // For the core processes (AvrRunner).
    SharedTrace& Shared() { return shared_; }

    // The programming wires as they are from the adapter's time `seconds`
    // on (any thread; the board's, under its lock).
    void Lines(bool reset, bool sck, bool mosi, bool miso, double seconds);

    // Ends the dump: what the core sent until now, a final timestamp.
    // Events after it are dropped. Called again: nothing.
    void Finish();

    std::uint64_t Bytes() const;
    bool LimitReached() const;
    // Writing failed: the reason (empty: it did not).
    std::string Error() const;

    static constexpr int kPins = 32;
    static constexpr int kSck = 32, kMosi = 33, kMiso = 34, kReset = 35, kWires = 36;

    // Through Open only.
    BoardTrace(Key, common::UniqueFd fd, std::uint64_t limitBytes, std::string path);

private:

    // A UART wire's steps still to come (the frames reach past the core's time).
    struct UartWire {
        enum class Step : std::uint8_t { Low, High, Own, Disown };
        int pin = 0;
        bool owned = false;     // as written so far
        bool willOwn = false;   // after the steps to come
        std::uint64_t busyUntil = 0; // the last frame's end
        std::deque<std::pair<std::uint64_t, Step>> steps;
        void Push(std::uint64_t at, Step step);
    };

    void DrainLocked();
    void TakeLocked(const TraceEvent& event);
    // Every UART step up to `ns`, in time order.
    void SettleLocked(std::uint64_t ns);
    void Frame(UartWire& wire, const TraceEvent& event);
    void PinLocked(std::uint64_t ns, int pin, char level);
    void NoteLimitLocked();
    void ThreadMain();

    const std::string path_;
    SharedTrace shared_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    VcdWriter writer_;
    char portLevels_[kPins] = {};
    UartWire tx_, rx_;
    bool reset_ = true; // the RESET wire as last given
    bool anchored_ = false;
    double anchorSeconds_ = 0.0;
    std::uint64_t anchorNs_ = 0;
    std::uint64_t lastOwnNs_ = 0; // the board's time this side last gave
    bool finished_ = false;
    bool told_ = false;
    std::thread thread_;
};

} // namespace sim
