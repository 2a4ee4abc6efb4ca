// The board's trace for `talven-board run --trace FILE.vcd`: a Value Change
// Dump of every pin of ports A to D (PA0 ... PD7), the programming wires as
// the adapter drives them and the part answers (SCK, MOSI, MISO, RESET),
// and the UART's frames at the bit level on PD0 (RXD) and PD1 (TXD), all on
// the board's clock over every run of the core.
//
// The core process puts its events into the shared ring (TraceTap); a
// thread of ours takes them every few milliseconds and writes the dump, so
// only this process writes the file. The ring and the wires' levels live as
// long as the run; a dump is started and stopped on demand (the board
// window): one started late begins with every wire's level at the board's
// time then. While no dump is written the events are taken and only their
// levels kept, so the core never waits. The wires come from the board's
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
#include "sim/base/board_face.h"
#include "sim/runner/trace_status.h"
#include "sim/runner/vcd_writer.h"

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
    // The ring and the levels, no dump yet; null with a reason in `error`
    // when the shared memory cannot be made.
    static std::unique_ptr<BoardTrace> Make(std::string* error);
    // Make, then Start.
    static std::unique_ptr<BoardTrace> Open(const std::string& path, std::uint64_t limitBytes, std::string* error);
    ~BoardTrace();
    BoardTrace(const BoardTrace&) = delete;
    BoardTrace& operator=(const BoardTrace&) = delete;

    // For the core processes (AvrRunner).
    SharedTrace& Shared() { return shared_; }

    // The programming wires as they are from the adapter's time `seconds`
    // on (any thread; the board's, under its lock).
    void Lines(bool reset, bool sck, bool mosi, bool miso, double seconds);

    // Opens (or cuts) `path` for a dump from now on and writes its header
    // (a dump under way is stopped first); false with a reason in `error`
    // when it cannot. `limitBytes`: see VcdWriter.
    bool Start(const std::string& path, std::uint64_t limitBytes, std::string* error);
    // Ends the dump under way: what the core sent until now, the frames
    // the UART has started, a final timestamp. The levels go on being kept.
    void Stop();
    // Stops the dump and the taking: events after it are dropped. Called
    // again: nothing.
    void Finish();

    // The last dump's figures (0, false, "" before the first).
    std::uint64_t Bytes() const;
    bool LimitReached() const;
    // Writing failed: the reason (empty: it did not).
    std::string Error() const;
    // Running, Stopped, LimitReached or Failed for the last dump; None
    // before the first.
    TraceStatus Status() const;

    static constexpr int kPins = kPinCount;
    static constexpr int kSck = 32, kMosi = 33, kMiso = 34, kReset = 35, kWires = 36;

    // Through Make only.
    explicit BoardTrace(Key);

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
    // Wire `wire` at `level` from `ns` on, in the dump when one is written.
    void ChangeLocked(std::uint64_t ns, int wire, char level);
    void PinLocked(std::uint64_t ns, int pin, char level) { ChangeLocked(ns, pin, level); }
    void StopLocked();
    void NoteLimitLocked();
    void ThreadMain();

    SharedTrace shared_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string path_;                  // the last dump's
    std::uint64_t limitBytes_ = 0;
    std::unique_ptr<VcdWriter> writer_; // the last dump's (kept for its figures)
    bool writing_ = false;              // writer_ takes the changes
    std::string levels_;                // every wire's level as it is now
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
