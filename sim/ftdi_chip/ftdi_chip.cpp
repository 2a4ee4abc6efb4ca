#include "sim/ftdi_chip/ftdi_chip.h"

#include <algorithm>
#include <cmath>

namespace sim {

FtdiChip::FtdiChip(ChipSettings settings) : settings_(settings), epoch_(std::chrono::steady_clock::now()) {}

void FtdiChip::SetWallClock(WallClock clock)
{
    clock_ = std::move(clock);
    epoch_ = clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FtdiChip::SetSettings(const ChipSettings& settings)
{
    settings_ = settings;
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

double FtdiChip::BytePeriod() const
{
    const double rate = std::min(settings_.pinBytesPerDividerBaud * info_.dividerBaud, settings_.maxPinBytesPerSecond);
    return rate > 0 ? 1.0 / rate : 0.0;
}

void FtdiChip::Spend(double seconds)
{
    // Starts when the previous call ended or, if the device has been idle
    // since, now (less any oversleep not yet absorbed).
    cursor_ = Now() + seconds;
    spentSinceWoke_ = true;
    info_.chargedSeconds += seconds;
    if (settings_.pacing == Pacing::Instant)
        skipped_ += seconds;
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
    samples_.clear(); // opening resets the chip's buffers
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

ChipStatus FtdiChip::Write(const std::uint8_t* data, std::size_t count, std::size_t* written, PinPeer& peer)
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
    const double period = BytePeriod();
    if (info_.mode != 0) {
        const bool sync = info_.mode == 4;
        for (std::size_t k = 0; k < count; ++k) {
            const double t = start + static_cast<double>(k) * period;
            if (sync && settings_.sampling == Sampling::BeforeApply)
                samples_.push_back(Pins(peer));
            info_.latch = data[k];
            peer.Drive(info_.latch, info_.mask, t);
            if (sync && settings_.sampling == Sampling::AfterApply)
                samples_.push_back(Pins(peer));
        }
    }
    // Outside bit-bang mode the bytes leave as serial data; the pins stay.
    Spend(static_cast<double>(count) * period);
    info_.bytesWritten += count;
    *written = count;
    return ChipStatus::Ok;
}

ChipStatus FtdiChip::Read(std::uint8_t* data, std::size_t count, std::size_t* got)
{
    *got = 0;
    if (!info_.open)
        return present_ ? ChipStatus::NotOpen : ChipStatus::Gone;
    if (count == 0)
        return ChipStatus::Ok;
    if (const ChipStatus st = Reach(1); st != ChipStatus::Ok)
        return st;
    std::size_t n = std::min(count, samples_.size());
    if (settings_.readLimit > 0)
        n = std::min(n, settings_.readLimit);
    std::copy_n(samples_.begin(), n, data);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
    *got = n;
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
    samples_.clear();
    return ChipStatus::Ok;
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
        samples_.clear();
        peer.Drive(0, 0, Now());
    }
}

void FtdiChip::PullOutAfter(int calls) { pullOutAfter_ = calls < 0 ? -1 : calls; }

ChipInfo FtdiChip::Info() const
{
    ChipInfo info = info_;
    info.present = present_;
    return info;
}

} // namespace sim

namespace sim {

Divider FtdiDivider(double requestedBaud)
{
    if (requestedBaud >= 3'000'000.0)
        return {0, 3'000'000.0};
    if (requestedBaud >= 2'000'000.0)
        return {1, 2'000'000.0};
    if (requestedBaud >= 1'500'000.0)
        return {2, 1'500'000.0};
    // Divisor in eighths of 3 MHz (14 bits and a 3-bit fraction); the
    // fraction goes in bits 14..16, coded.
    static constexpr std::uint32_t kFractionCode[8] = {0, 3, 2, 4, 1, 5, 6, 7};
    const double eighths = std::round(24'000'000.0 / std::max(requestedBaud, 1.0));
    const auto div8 = static_cast<std::uint32_t>(std::clamp(eighths, 17.0, double{0x1FFFF}));
    return {(div8 >> 3) | (kFractionCode[div8 & 7] << 14), 24'000'000.0 / div8};
}

} // namespace sim
