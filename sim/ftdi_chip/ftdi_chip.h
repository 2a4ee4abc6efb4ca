// A model of the FTDI adapter chip (FT232R class) as a bit-bang port: the
// direction mask, asynchronous (1) and synchronous (4) bit-bang and reset (0)
// modes, the rate divider, and the time each USB call and each pin byte
// takes. The chip drives a PinPeer (the board behind its pins) and reads the
// peer's input levels back.
//
// The read path of synchronous mode: every pin byte clocked leaves a sample
// in the chip's buffer toward the host (rxFifoBytes). The chip sends it in
// USB packets of usbPacketBytes, each starting with 2 modem-status bytes; a
// full packet leaves as soon as it is full and a read is outstanding, one
// that is not full when the latency timer runs out (the timer starts with
// each transfer the host starts and with each packet sent). While nobody
// reads, a full buffer stops the pins; bytes the host sends then wait in the
// buffer from the host (txFifoBytes), and a write that does not fit there
// either fails at the USB write time-out. A host that keeps reads
// outstanding while it writes (the vendor driver always does; libftdi1's
// asynchronous transfers) drains the buffer as the pins fill it, so a long
// frame streams at the pin rate.
#pragma once

#include "sim/ftdi_chip/ft232r.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

enum class ChipStatus {
    Ok,
    NotFound,          // no adapter attached (or index other than 0)
    Busy,              // already opened by someone else
    NotOpen,           // call on a closed device
    Gone,              // adapter pulled out while in use
    InvalidParameter,  // bad mode or rate
    TimedOut,          // a write the chip could not take before the USB time-out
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
    // The read path (see the top of this file): the chip's buffers, its
    // packets toward the host, the latency timer's power-on value (the
    // FT232R's by default), the bulk rate of the bus (status bytes
    // included) and the host's time-outs.
    std::size_t rxFifoBytes = kFt232r.rxFifoBytes;
    std::size_t txFifoBytes = kFt232r.txFifoBytes;
    std::size_t usbPacketBytes = kFt232r.packetBytes;
    int latencyTimerMs = kFt232r.latencyTimerMs;
    double usbBytesPerSecond = 1.0e6;
    double usbWriteTimeoutSeconds = 5.0;
    double usbReadTimeoutSeconds = 5.0;
};

// What a write has the host read while it runs.
enum class HostReads {
    None,        // nothing outstanding: samples stay in the chip (libftdi's plain write)
    Outstanding, // reads outstanding for the write's samples (the vendor driver, asynchronous transfers)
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
    int latencyMs = kFt232r.latencyTimerMs; // the latency timer now
    std::uint64_t packetsToHost = 0;
    std::uint64_t statusBytesToHost = 0;
    std::uint64_t dataBytesToHost = 0;
    std::uint64_t writeTimeouts = 0; // writes that stalled on the full buffer
    std::size_t rxFill = 0;          // samples in the buffer toward the host now
    std::size_t txFill = 0;          // bytes waiting in the buffer from the host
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
    // One bulk write. With HostReads::None, synchronous samples stay in the
    // chip until a read takes them (and may stall the write, see above);
    // with Outstanding they are sent to the host as the pins make them, up
    // to `hostWants` bytes (the rest stays in the chip), and wait in the
    // host's buffer for TakeReceived or Read. The call ends when its bytes
    // have been clocked onto the pins.
    ChipStatus Write(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer,
                     HostReads reads = HostReads::None, std::size_t hostWants = SIZE_MAX);
    // A bulk write as it comes over USB, never stalling: in synchronous
    // mode with no read outstanding the chip takes only what fits in its
    // two buffers (the pins stop once the one toward the host is full);
    // the rest waits on the wire for a read to make room. Nothing fits (or
    // nothing to write): no call at all. Other modes take every byte.
    ChipStatus WriteWhatFits(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer,
                             HostReads reads);
    // One bulk read transfer of `capacityBytes` (packets, status bytes
    // included): ends with the first packet that is not full or when the
    // capacity is reached; the data bytes go to the host's buffer.
    ChipStatus ReadTransfer(std::size_t capacityBytes, std::size_t* dataBytes, PinPeer& peer);
    // Up to `count` bytes from the host's buffer, waiting (charged) until
    // the last of them has arrived. No transfer of its own.
    std::size_t TakeReceived(std::uint8_t* data, std::size_t count);
    std::size_t Received() const { return host_.size(); }
    // Samples the chip still holds or will make (its two buffers).
    std::size_t Pending() const { return rx_.size() + tx_.size(); }
    // The vendor library's read: a round trip, what the host's buffer holds,
    // and read transfers for what is still in the chip, up to `count` (and
    // readLimit) bytes.
    ChipStatus Read(std::uint8_t* data, std::size_t count, std::size_t* got, PinPeer& peer);
    // 1..255 ms; a control transfer.
    ChipStatus SetLatencyTimer(int ms);
    // Charges `seconds` of waiting for the host (a time-out that ran out).
    void Wait(double seconds) { Spend(seconds > 0 ? seconds : 0); }
    ChipStatus ReadPins(std::uint8_t* pins, const PinPeer& peer);
    // Both buffers (the vendor library's purge: two control transfers), or
    // one of them in one control transfer (the chip's reset request).
    ChipStatus Purge();
    enum class Buffer { FromHost, ToHost };
    ChipStatus Purge(Buffer buffer);
    // USB level: one bulk IN transfer of up to `maxPackets` packets takes
    // the packets that have reached the host, in order, up to and including
    // the first that is not full. Each packet's data bytes are appended to
    // `packets` (its data to `data`); none at all when nothing has arrived.
    // The host waits (charged) until the last of them has arrived.
    void TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets);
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
    // (The device is idle meanwhile: what the host waits for afterwards
    // has had that much longer to arrive.)
    void Elapse(double seconds);

    ChipInfo Info() const;
    const ChipSettings& Settings() const { return settings_; }
    void SetSettings(const ChipSettings& settings);

    // Test seam: the wall clock the chip paces against (call before the
    // first operation; the chip's epoch is taken from it).
    using WallClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetWallClock(WallClock clock);

private:
    struct Sample {
        std::uint8_t value;
        double time; // device time it entered the buffer (the host's: arrived)
        bool packetEnd = false; // the host's buffer: last data byte of its packet
    };

    ChipStatus Reach(int transfers);  // counts a device call, checks presence
    // Adds `seconds` to the charged time (and, under instant pacing, to the
    // time not slept).
    void Charge(double seconds);
    void Spend(double seconds);
    // The call keeps the device busy from `start` to `end` (device times of
    // its own timeline, which the wall time the call itself takes does not
    // shift).
    void Occupy(double start, double end);
    // Clocks bytes onto the pins back to back from `start`; synchronous
    // mode keeps a sample of each. Returns when the last one is done.
    double ClockPins(const std::uint8_t* data, std::size_t count, double start, PinPeer& peer);
    // Sends packets from the buffer toward the host, a read outstanding
    // from `from` on: stops once `wantBytes` have gone, after `maxPackets`,
    // after the first packet that is not full if `oneTransfer`, or when the
    // buffer is empty. Returns the time the last packet arrived (`from`
    // if none did).
    double SendPackets(double from, std::size_t wantBytes, std::size_t maxPackets, bool oneTransfer);
    void ClearBuffers();
    // Free places in the buffer toward the host.
    std::size_t RxRoom() const;
    // Data bytes in a full packet toward the host (after its status bytes).
    std::size_t Payload() const;
    // Clocks up to `count` of the bytes waiting from the host onto the pins,
    // from `start` on (or when the pins are free).
    void ClockWaiting(std::size_t count, double start, PinPeer& peer);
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
    std::deque<Sample> rx_;          // the buffer toward the host
    std::deque<std::uint8_t> tx_;    // bytes from the host the pins have not taken yet
    std::deque<Sample> host_;        // arrived at the host, not yet taken
    double pinsFree_ = 0;            // when the pins are done with the last byte
    ChipInfo info_;
};

} // namespace sim

namespace sim {

// The chip's rate divider for a requested rate: the value sent to the chip
// and the rate it really gives (the divisor clock / divisor, in eighths,
// FT232R class).
struct Divider {
    std::uint32_t encoded = 0;
    double baud = 0;
};
Divider FtdiDivider(double requestedBaud);

} // namespace sim
