// A model of the FTDI adapter chip (FT232R class) as a bit-bang port: the
// direction mask, asynchronous (1) and synchronous (4) bit-bang and reset (0)
// modes, the rate divider, and the time each USB call and each pin byte
// takes. The chip drives a PinPeer (the board behind its pins) and reads the
// peer's input levels back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace sim {

enum class ChipStatus {
    Ok,
    NotFound,          // no adapter attached (or index other than 0)
    Busy,              // already opened by someone else
    NotOpen,           // call on a closed device
    Gone,              // adapter pulled out while in use
    InvalidParameter,  // bad mode or rate
};

enum class Pacing {
    Instant,  // no waiting; time is charged only (unit tests)
    Real,     // each call sleeps until the device would be done (benchmarks, demo)
};

// When the synchronous mode samples the pins relative to applying a byte.
enum class Sampling {
    BeforeApply,  // the chip's behaviour: read byte k is the state left by byte k-1
    AfterApply,   // the opposite model, kept to show that programmers depend on the first
};

struct ChipSettings {
    Pacing pacing = Pacing::Instant;
    Sampling sampling = Sampling::BeforeApply;
    // Pin bytes per second for each baud of the divider's rate. Best
    // estimate from timings of R-type chips is 4; FTDI's documents say 16.
    double pinBytesPerDividerBaud = 4.0;
    // A full-speed chip cannot move more bytes than this to its pins.
    double maxPinBytesPerSecond = 1.0e6;
    // One USB round trip for every call that reaches the device.
    double usbCallSeconds = 1.0e-3;
    // At most this many bytes per read call (0: as many as are waiting).
    std::size_t readLimit = 0;
};

// What sits behind the pins.
class PinPeer {
public:
    virtual ~PinPeer() = default;
    // The chip drives `outputs` on the bits set in `mask` (other bits are
    // released) from device time `t` seconds on.
    virtual void Drive(std::uint8_t outputs, std::uint8_t mask, double t) = 0;
    // Levels the board puts on the pins (bits the chip drives are ignored).
    virtual std::uint8_t Inputs() const = 0;
};

struct ChipInfo {
    bool present = true;
    bool open = false;
    std::uint8_t mode = 0;
    std::uint8_t mask = 0;
    std::uint8_t latch = 0;       // last byte written to the outputs
    double dividerBaud = 9600;    // as the vendor library takes it
    double chargedSeconds = 0;    // USB and pin time charged so far
    std::uint64_t deviceCalls = 0;
    std::uint64_t opens = 0;
    std::uint64_t bytesWritten = 0;
};

class FtdiChip {
public:
    explicit FtdiChip(ChipSettings settings = {});

    // Each operation returns its status and adds the time it takes to the
    // charged time; Deadline() then tells a pacing caller when it ends.
    ChipStatus Open(int index, int controlTransfers, PinPeer& peer);
    ChipStatus Close();
    ChipStatus SetBitMode(std::uint8_t mask, std::uint8_t mode, PinPeer& peer);
    ChipStatus SetDividerBaud(double baud);
    ChipStatus Write(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer);
    ChipStatus Read(std::uint8_t* data, std::size_t count, std::size_t* got);
    ChipStatus ReadPins(std::uint8_t* pins, const PinPeer& peer);
    ChipStatus Purge();
    ChipStatus ControlTransfer();

    void SetPresent(bool present, PinPeer& peer);
    void PullOutAfter(int calls);
    bool Present() const { return present_; }

    // Device time in seconds: wall time since the chip was made plus the
    // time charged but not slept (instant pacing runs ahead of the wall),
    // less the oversleep still to be absorbed (see Woke).
    double Now() const;
    // When the last charged call ends, in wall-clock terms: an absolute
    // deadline, the end of the device's back-to-back busy time.
    std::chrono::steady_clock::time_point Deadline() const;
    // A pacing caller reports that its sleep until Deadline() has ended.
    // Whatever it overslept is taken off the start of the next call, so the
    // deadlines keep to the charged times and oversleep never adds up over
    // many calls; time the caller spends between calls still delays the next
    // start in full (an idle device is not made up for).
    void Woke();
    double BytePeriod() const;
    // Device time moves on by `seconds` without anything charged or slept.
    void Elapse(double seconds) { skipped_ += seconds > 0 ? seconds : 0; }

    ChipInfo Info() const;
    const ChipSettings& Settings() const { return settings_; }
    void SetSettings(const ChipSettings& settings);

    // Test seam: the wall clock the chip paces against (call before the
    // first operation; the chip's epoch is taken from it).
    using WallClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetWallClock(WallClock clock);

private:
    ChipStatus Reach(int transfers);  // counts a device call, checks presence
    void Spend(double seconds);
    std::uint8_t Pins(const PinPeer& peer) const;
    double WallSeconds() const; // since the epoch

    ChipSettings settings_;
    WallClock clock_;
    std::chrono::steady_clock::time_point epoch_;
    double skipped_ = 0;     // charged seconds not slept
    double cursor_ = 0;      // device time at which the last call ends
    double lag_ = 0;         // the last paced sleep's oversleep, absorbed by the next call
    bool spentSinceWoke_ = false;
    bool present_ = true;
    int pullOutAfter_ = -1;
    std::deque<std::uint8_t> samples_;
    ChipInfo info_;
};

} // namespace sim

namespace sim {

// The chip's rate divider for a requested rate: the value sent to the chip
// and the rate it really gives (3 MHz / divisor, in eighths, FT232R class).
struct Divider {
    std::uint32_t encoded = 0;
    double baud = 0;
};
Divider FtdiDivider(double requestedBaud);

} // namespace sim
