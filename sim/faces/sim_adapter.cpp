/*
 * Turns handle-based adapter calls into operations on the simulated board's chip and translates
 * the chip's status into the caller's codes. Open issues a handle that the other calls check
 * before they touch the board, so a stale or zero handle never reaches the chip. Reads, writes and
 * settings then run as lambdas passed to the board's Drive, which supplies the chip and its pin
 * peer.
 */
#include "sim/faces/sim_adapter.h"

#include <cmath>

namespace sim {

using namespace devices;

FtStatus SimAdapter::Map(ChipStatus status) const
{
    switch (status) {
    case ChipStatus::Ok: return FT_OK;
    case ChipStatus::NotFound: return FT_DEVICE_NOT_FOUND;
    case ChipStatus::Busy: return FT_DEVICE_NOT_OPENED;
    case ChipStatus::NotOpen: return FT_INVALID_HANDLE;
    case ChipStatus::Gone: return FT_IO_ERROR;
    case ChipStatus::InvalidParameter: return FT_INVALID_PARAMETER;
    case ChipStatus::TimedOut: return FT_IO_ERROR;
    }
    // Reached only by a value outside the enumerators.
    return FT_OTHER_ERROR;
}

FtStatus SimAdapter::Open(int index, FtHandle* handle)
{
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    const ChipStatus st = board_.Open(index, kVendorOpenControlTransfers);
    if (st != ChipStatus::Ok)
        return Map(st);
    // Each successful open takes a new number, 0x5101 first, so a handle kept from an earlier open
    // no longer matches.
    open_ = ++next_;
    *handle = open_;
    return FT_OK;
}

FtStatus SimAdapter::Close(FtHandle handle)
{
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    open_ = 0;
    const ChipStatus st = board_.Close();
    // Pulling the adapter out already closes the chip, so NotOpen here still counts as a
    // successful close.
    return st == ChipStatus::NotOpen ? FT_OK : Map(st);
}

FtStatus SimAdapter::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* got)
{
    if (got)
        *got = 0;
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    if (buffer == nullptr || got == nullptr)
        return FT_INVALID_PARAMETER;
    std::size_t n = 0;
    const ChipStatus st = board_.Drive([&](FtdiChip& chip, PinPeer& pins) { return chip.Read(buffer, count, &n, pins); });
    *got = static_cast<std::uint32_t>(n);
    return Map(st);
}

FtStatus SimAdapter::Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written)
{
    if (written)
        *written = 0;
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    if (buffer == nullptr || written == nullptr)
        return FT_INVALID_PARAMETER;
    std::size_t n = 0;
    // The vendor driver keeps reads outstanding all the time: synchronous
    // samples stream into its buffer while the pins run.
    const ChipStatus st = board_.Drive([&](FtdiChip& chip, PinPeer& pins) {
        return chip.Write(buffer, count, &n, pins, HostReads::Outstanding);
    });
    *written = static_cast<std::uint32_t>(n);
    // A timed-out write returns an error, yet the count still tells how many bytes the chip
    // accepted.
    return Map(st);
}

FtStatus SimAdapter::SetBaudRate(FtHandle handle, std::uint32_t rate)
{
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    // The vendor library takes the rate unscaled and refuses one the
    // divider cannot reach within 3 %.
    if (rate == 0)
        return FT_INVALID_BAUD_RATE;
    const Divider divider = FtdiDivider(rate);
    // For example, 3,050,000 gets 3,000,000, off by 50,000 and within 91,500; 2,500,000 gets
    // 2,000,000 and is refused.
    if (std::abs(divider.baud - rate) > 0.03 * rate)
        return FT_INVALID_BAUD_RATE;
    return Map(board_.Drive([&](FtdiChip& chip, PinPeer&) { return chip.SetDividerBaud(divider.baud); }));
}

FtStatus SimAdapter::SetBitMode(FtHandle handle, std::uint8_t mask, std::uint8_t mode)
{
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    return Map(board_.Drive([&](FtdiChip& chip, PinPeer& pins) { return chip.SetBitMode(mask, mode, pins); }));
}

} // namespace sim
