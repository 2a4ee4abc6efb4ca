// The simulated board behind the adapter interface, in process: the calls
// behave as the vendor library's do on the board's adapter chip (rates are
// taken unscaled, handles go stale when closed).
#pragma once

#include "devices/ftdiadapter.h"
#include "sim/board/board.h"

namespace sim {

// Control transfers the vendor library's open makes (reset, purge, latency).
constexpr int kVendorOpenControlTransfers = 3;

class SimAdapter final : public devices::FtdiAdapter {
public:
    explicit SimAdapter(Board& board) : board_(board) {}

    devices::FtStatus Open(int index, devices::FtHandle* handle) override;
    devices::FtStatus Close(devices::FtHandle handle) override;
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override;
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override;
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override;
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override;

    Board& board() { return board_; }

private:
    bool Valid(devices::FtHandle handle) const { return handle != 0 && handle == open_; }
    devices::FtStatus Map(ChipStatus status) const;

    Board& board_;
    devices::FtHandle open_ = 0;   // handle of the open device, 0 when closed
    devices::FtHandle next_ = 0x5100;
};

} // namespace sim
