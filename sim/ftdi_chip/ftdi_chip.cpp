#include "sim/ftdi_chip/ftdi_chip.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sim {

namespace {

// Modem and line status at the head of every packet toward the host.
constexpr std::size_t kStatus = kFt232r.statusBytes;

} // namespace

FtdiChip::FtdiChip(ChipSettings settings) : settings_(settings), epoch_(std::chrono::steady_clock::now())
{
    info_.latencyMs = settings_.latencyTimerMs;
}

void FtdiChip::SetWallClock(WallClock clock)
{
    clock_ = std::move(clock);
    epoch_ = clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FtdiChip::SetSettings(const ChipSettings& settings)
{
    settings_ = settings;
    info_.latencyMs = settings_.latencyTimerMs;
    lag_ = 0;
}

double FtdiChip::WallSeconds() const
{
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now - epoch_).count();
}

double FtdiChip::Now() const { return std::max(WallSeconds() + skipped_ - lag_, cursor_); }

void FtdiChip::Woke()
{
    // The deadline in wall terms is cursor_ - skipped_; how far past it the
    // sleeper woke is oversleep, not time the device was busy or the caller
    // was idle. The next call may start that much earlier, never before the
    // previous one ended (cursor_), so the sum of deadlines stays the
    // charged time plus the caller's own time between calls. A call that
    // charged nothing (refused, or a fault switch) set no new deadline: the
    // time since the old one is the caller's, so the lag stays as it was.
    if (!spentSinceWoke_)
        return;
    spentSinceWoke_ = false;
    lag_ = std::max(0.0, WallSeconds() - (cursor_ - skipped_));
}

std::chrono::steady_clock::time_point FtdiChip::Deadline() const
{
    const auto wall = cursor_ - skipped_;
    return epoch_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wall));
}

std::size_t FtdiChip::Payload() const
{
    return settings_.usbPacketBytes > kStatus ? settings_.usbPacketBytes - kStatus : 1;
}

double FtdiChip::BytePeriod() const
{
    const double rate = std::min(settings_.pinBytesPerDividerBaud * info_.dividerBaud, settings_.maxPinBytesPerSecond);
    return rate > 0 ? 1.0 / rate : 0.0;
}

void FtdiChip::Charge(double seconds)
{
    spentSinceWoke_ = true;
    info_.chargedSeconds += seconds;
    if (settings_.pacing == Pacing::Instant)
        skipped_ += seconds;
}

void FtdiChip::Spend(double seconds)
{
    // Starts when the previous call ended or, if the device has been idle
    // since, now (less any oversleep not yet absorbed).
    cursor_ = Now() + seconds;
    Charge(seconds);
}

void FtdiChip::Occupy(double start, double end)
{
    if (!(end > start))
        return;
    cursor_ = std::max(cursor_, end);
    Charge(end - start);
}

std::size_t FtdiChip::RxRoom() const
{
    return settings_.rxFifoBytes > rx_.size() ? settings_.rxFifoBytes - rx_.size() : 0;
}

void FtdiChip::ClockWaiting(std::size_t count, double start, PinPeer& peer)
{
    const std::size_t n = std::min(count, tx_.size());
    if (n == 0)
        return;
    const std::vector<std::uint8_t> bytes(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    ClockPins(bytes.data(), bytes.size(), std::max(start, pinsFree_), peer);
}

void FtdiChip::Elapse(double seconds)
{
    if (!(seconds > 0))
        return;
    skipped_ += seconds;
    cursor_ += seconds;
}

void FtdiChip::ClearBuffers()
{
    rx_.clear();
    tx_.clear();
    host_.clear();
}

ChipStatus FtdiChip::Reach(int transfers)
{
    if (!present_)
        return ChipStatus::Gone;
    if (pullOutAfter_ == 0) {
        present_ = false;
        return ChipStatus::Gone;
    }
    if (pullOutAfter_ > 0)
        --pullOutAfter_;
    ++info_.deviceCalls;
    Spend(transfers * settings_.usbCallSeconds);
    return ChipStatus::Ok;
}

std::uint8_t FtdiChip::Pins(const PinPeer& peer) const
{
    if (info_.mode == 0)
        return peer.Inputs();
    return static_cast<std::uint8_t>((info_.latch & info_.mask) | (peer.Inputs() & ~info_.mask));
}

ChipStatus FtdiChip::Open(int index, int controlTransfers, PinPeer& peer)
{
    if (!present_ || index != 0)
        return ChipStatus::NotFound;
    if (info_.open)
        return ChipStatus::Busy;
    const ChipStatus st = Reach(controlTransfers);
    if (st != ChipStatus::Ok) {
        // Pulled out on the way in: the pins are released with it.
        SetPresent(false, peer);
        return ChipStatus::NotFound;
    }
    info_.open = true;
    ++info_.opens;
    ClearBuffers(); // opening resets the chip's buffers
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::Close()
{
    if (!info_.open)
        return ChipStatus::NotOpen;
    // Closing is host-side only; the pins keep their mode and levels.
    info_.open = false;
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::SetBitMode(std::uint8_t mask, std::uint8_t mode, PinPeer& peer)
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (mode != 0 && mode != 1 && mode != 4)
        return ChipStatus::InvalidParameter;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok) {
        SetPresent(false, peer);
        return st;
    }
    info_.mode = mode;
    info_.mask = mode == 0 ? 0 : mask;
    peer.Drive(info_.latch, info_.mask, cursor_);
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::SetDividerBaud(double baud)
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (!(baud > 0) || !std::isfinite(baud))
        return ChipStatus::InvalidParameter;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    info_.dividerBaud = baud;
    return ChipStatus::Ok;
}

double FtdiChip::ClockPins(const std::uint8_t* data, std::size_t count, double start, PinPeer& peer)
{
    const double period = BytePeriod();
    const bool sync = info_.mode == 4;
    for (std::size_t k = 0; k < count; ++k) {
        const double t = start + static_cast<double>(k) * period;
        if (sync && settings_.sampling == Sampling::BeforeApply)
            rx_.push_back({Pins(peer), t});
        info_.latch = data[k];
        // Outside bit-bang mode the bytes leave as serial data; the pins stay.
        if (info_.mode != 0)
            peer.Drive(info_.latch, info_.mask, t);
        if (sync && settings_.sampling == Sampling::AfterApply)
            rx_.push_back({Pins(peer), t});
    }
    pinsFree_ = start + static_cast<double>(count) * period;
    return pinsFree_;
}

double FtdiChip::SendPackets(double from, std::size_t wantBytes, std::size_t maxPackets, bool oneTransfer)
{
    const std::size_t payload = Payload();
    const double latency = info_.latencyMs / 1000.0;
    double timer = from, bus = from, last = from;
    std::size_t sent = 0, packets = 0;
    while (sent < wantBytes && packets < maxPackets) {
        const double expiry = timer + latency;
        std::size_t n = 0;
        double at = 0;
        if (rx_.size() >= payload && rx_[payload - 1].time <= expiry) {
            n = payload; // full: leaves as soon as it is
            at = std::max(bus, rx_[payload - 1].time);
        } else {
            if (rx_.empty() && !oneTransfer)
                break; // everything sent
            // The latency timer runs out first: what is there by then goes.
            while (n < rx_.size() && n < payload && rx_[n].time <= expiry)
                ++n;
            if (n == 0 && !oneTransfer) {
                // Status-only packets while the pins are slower than the
                // timer; they carry nothing, so skip to the last expiry
                // before the next sample.
                const double periods = std::max(1.0, std::floor((rx_.front().time - timer) / latency));
                timer += periods * latency;
                info_.packetsToHost += static_cast<std::uint64_t>(periods);
                info_.statusBytesToHost += kStatus * static_cast<std::uint64_t>(periods);
                continue;
            }
            at = std::max(bus, expiry);
        }
        const double arrival = at + static_cast<double>(kStatus + n) / settings_.usbBytesPerSecond;
        for (std::size_t i = 0; i < n; ++i) {
            host_.push_back({rx_.front().value, arrival, i + 1 == n});
            rx_.pop_front();
        }
        sent += n;
        ++packets;
        ++info_.packetsToHost;
        info_.statusBytesToHost += kStatus;
        info_.dataBytesToHost += n;
        bus = last = arrival;
        timer = at;
        if (oneTransfer && n < payload)
            break; // a short packet ends a bulk transfer
    }
    return last;
}

ChipStatus FtdiChip::Write(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer,
                           HostReads reads, std::size_t hostWants)
{
    *written = 0;
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (count == 0)
        return ChipStatus::Ok;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok) {
        SetPresent(false, peer);
        return st;
    }
    const double start = cursor_; // the bytes reach the pins after the transfer
    // Bytes still waiting in the buffer from the host go first.
    std::vector<std::uint8_t> queue(tx_.begin(), tx_.end());
    queue.insert(queue.end(), data, data + count);
    tx_.clear();
    std::size_t clock = queue.size();
    if (info_.mode == 4) {
        // The pins stop when the buffer toward the host is full; what the
        // host reads meanwhile makes room.
        const std::size_t room = RxRoom();
        const std::size_t reading = reads == HostReads::Outstanding ? hostWants : 0;
        clock = std::min(clock, reading > SIZE_MAX - room ? SIZE_MAX : room + reading);
    }
    const double end = ClockPins(queue.data(), clock, std::max(start, pinsFree_), peer);
    if (reads == HostReads::Outstanding)
        SendPackets(start, hostWants, SIZE_MAX, false);
    const std::size_t rest = queue.size() - clock;
    tx_.assign(queue.begin() + static_cast<std::ptrdiff_t>(clock),
               queue.begin() + static_cast<std::ptrdiff_t>(clock + std::min(rest, settings_.txFifoBytes)));
    info_.bytesWritten += count;
    if (rest > settings_.txFifoBytes) {
        // The chip takes no more: the host's write runs into its time-out.
        const std::size_t refused = rest - settings_.txFifoBytes;
        *written = count - refused;
        info_.bytesWritten -= refused;
        ++info_.writeTimeouts;
        Occupy(start, std::max(end, start + settings_.usbWriteTimeoutSeconds));
        return ChipStatus::TimedOut;
    }
    Occupy(start, end);
    *written = count;
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::WriteWhatFits(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer,
                                   HostReads reads)
{
    *written = 0;
    const bool sync = info_.mode == 4;
    std::size_t take = count;
    if (sync && reads == HostReads::None) {
        const std::size_t txRoom = settings_.txFifoBytes > tx_.size() ? settings_.txFifoBytes - tx_.size() : 0;
        take = std::min(count, RxRoom() + txRoom);
    }
    if (take == 0)
        return ChipStatus::Ok;
    return Write(data, take, written, peer, sync ? reads : HostReads::None);
}

ChipStatus FtdiChip::ReadTransfer(std::size_t capacityBytes, std::size_t* dataBytes, PinPeer& peer)
{
    *dataBytes = 0;
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    const double start = cursor_;
    const std::size_t packetBytes = std::max<std::size_t>(settings_.usbPacketBytes, kStatus + 1);
    const std::size_t maxPackets = std::max<std::size_t>(capacityBytes / packetBytes, 1);
    // The packets make room, and the pins take the waiting bytes.
    ClockWaiting(RxRoom() + maxPackets * Payload(), start, peer);
    const std::size_t before = host_.size();
    Occupy(start, SendPackets(start, SIZE_MAX, maxPackets, true));
    *dataBytes = host_.size() - before;
    return ChipStatus::Ok;
}

std::size_t FtdiChip::TakeReceived(std::uint8_t* data, std::size_t count)
{
    const std::size_t n = std::min(count, host_.size());
    if (n == 0)
        return 0;
    for (std::size_t i = 0; i < n; ++i)
        data[i] = host_[i].value;
    const double arrived = host_[n - 1].time;
    host_.erase(host_.begin(), host_.begin() + static_cast<std::ptrdiff_t>(n));
    // The host waits from when it asks: under instant pacing the end of the
    // last call (the wall clock's drift while tests run must not change
    // what is charged), under real pacing now.
    const double asked = settings_.pacing == Pacing::Instant ? cursor_ : Now();
    Occupy(asked, arrived);
    return n;
}

ChipStatus FtdiChip::Read(std::uint8_t* data, std::size_t count, std::size_t* got, PinPeer& peer)
{
    *got = 0;
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (count == 0)
        return ChipStatus::Ok;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    const std::size_t want = settings_.readLimit > 0 ? std::min(count, settings_.readLimit) : count;
    if (host_.size() < want && Pending() > 0) {
        // The vendor driver reads on for what is still in the chip.
        const double start = cursor_;
        ClockWaiting(tx_.size(), start, peer);
        SendPackets(start, SIZE_MAX, SIZE_MAX, false);
    }
    *got = TakeReceived(data, want);
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::SetLatencyTimer(int ms)
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (ms < kFt232r.minLatencyMs || ms > kFt232r.maxLatencyMs)
        return ChipStatus::InvalidParameter;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    info_.latencyMs = ms;
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::ReadPins(std::uint8_t* pins, const PinPeer& peer)
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    *pins = Pins(peer);
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::Purge()
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (const ChipStatus st = Reach(2); st != ChipStatus::Ok) // receive and transmit
        return st;
    ClearBuffers();
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::Purge(Buffer buffer)
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    if (buffer == Buffer::FromHost)
        tx_.clear();
    else {
        rx_.clear();
        host_.clear(); // packets on their way that no transfer has taken yet
    }
    return ChipStatus::Ok;
}

void FtdiChip::TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets)
{
    const std::size_t payload = Payload();
    std::size_t taken = 0, inPacket = 0, count = 0;
    while (taken < host_.size() && count < maxPackets) {
        const Sample& s = host_[taken++];
        data->push_back(s.value);
        ++inPacket;
        if (!s.packetEnd)
            continue;
        packets->push_back(inPacket);
        ++count;
        const bool full = inPacket >= payload;
        inPacket = 0;
        if (!full)
            break;
    }
    if (inPacket > 0) { // a packet not yet complete stays for the next transfer
        data->resize(data->size() - inPacket);
        taken -= inPacket;
    }
    if (taken == 0)
        return;
    const double arrived = host_[taken - 1].time;
    host_.erase(host_.begin(), host_.begin() + static_cast<std::ptrdiff_t>(taken));
    const double asked = settings_.pacing == Pacing::Instant ? cursor_ : Now();
    Occupy(asked, arrived);
}

ChipStatus FtdiChip::ControlTransfer()
{
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    return Reach(1);
}

void FtdiChip::SetPresent(bool present, PinPeer& peer)
{
    if (present == present_ && present)
        return;
    present_ = present;
    pullOutAfter_ = -1;
    if (!present) {
        // Unplugged: the chip loses power, its pins float and its state is gone.
        info_.open = false;
        info_.mode = 0;
        info_.mask = 0;
        info_.latch = 0;
        info_.latencyMs = settings_.latencyTimerMs; // back at its power-on value
        ClearBuffers();
        peer.Drive(0, 0, Now());
    }
}

void FtdiChip::PullOutAfter(int calls) { pullOutAfter_ = calls < 0 ? -1 : calls; }

ChipInfo FtdiChip::Info() const
{
    ChipInfo info = info_;
    info.present = present_;
    info.rxFill = rx_.size();
    info.txFill = tx_.size();
    return info;
}

} // namespace sim

namespace sim {

Divider FtdiDivider(double requestedBaud)
{
    // Encoded 0, 1 and 2 are the divisors 1, 1.5 and 2.
    constexpr double clock = kFt232r.divisorClockHz;
    if (requestedBaud >= clock)
        return {0, clock};
    if (requestedBaud >= clock / 1.5)
        return {1, clock / 1.5};
    if (requestedBaud >= clock / 2)
        return {2, clock / 2};
    // Divisor in eighths of the clock (14 bits and a 3-bit fraction); the
    // fraction goes in bits 14..16, coded.
    static constexpr std::uint32_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
    constexpr double eighthsClock = 8 * clock;
    const double eighths = std::round(eighthsClock / std::max(requestedBaud, 1.0));
    const auto div8 = static_cast<std::uint32_t>(std::clamp(eighths, 17.0, double{0x1FFFF}));
    return {(div8 >> 3) | (kFractionCode[div8 & 7] << 14), eighthsClock / div8};
}

} // namespace sim
