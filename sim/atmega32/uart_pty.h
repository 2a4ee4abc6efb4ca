// The simulated board's serial line: a pseudo-terminal of our own, whose
// master side the core process bridges to the core's UART 0.
//
// The tool opens the slave side (through a COMn link) as it would a USB
// serial adapter. The pseudo-terminal belongs to the runner, not to the core
// process, so that its path stays the same when the core starts afresh. The
// slave stays open here as well, so the tool never sees an end of file while
// it has the port closed.
#pragma once

#include "common/unique_fd.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/shared_page.h"
#include "sim/base/serial_frame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sim {

class UartPty {
public:
    UartPty();
    UartPty(const UartPty&) = delete;
    UartPty& operator=(const UartPty&) = delete;

    // False when no pseudo-terminal could be made; the board then has no
    // serial line and everything else works.
    bool Ok() const { return master_.Get() >= 0; }
    // Path of the slave side, e.g. /dev/pts/3 (empty when !Ok()).
    const std::string& SlavePath() const { return slavePath_; }
    // The master side (non-blocking), handed to the core process.
    int MasterFd() const { return master_.Get(); }

    // Counters for tests and the board's window (any thread), over every
    // run of the core.
    std::uint64_t BytesOut() const { return counts_->out.load(); }     // UART to the line
    std::uint64_t BytesIn() const { return counts_->in.load(); }       // line into the UART
    std::uint64_t BytesDropped() const { return counts_->dropped.load(); }
    // The rate and frame the firmware set on its UART (any thread): nullopt
    // while no firmware runs or it has not enabled the transmitter or
    // receiver.
    std::optional<LineFrame> BoardFrame() const { return core_link::UnpackFrame(counts_->frame.load()); }
    // The core process that set it has ended.
    void ClearBoardFrame() { counts_->frame.store(0); }
    // The memory the counters live in, handed to the core process (-1:
    // none could be made; the counters then stay with the runner).
    int CountsFd() const { return shared_.Fd(); }

    // Reads and drops what the line holds (no core takes it).
    void Drain();

private:
    common::UniqueFd master_;
    common::UniqueFd slave_;
    std::string slavePath_;
    SharedPage<core_link::LineCounts> shared_{"talven-line-counts"};
    core_link::LineCounts ownCounts_;
    core_link::LineCounts* counts_ = shared_.Ok() ? shared_.Get() : &ownCounts_;
};

} // namespace sim
