// The board's serial line as /dev/ttyUSB0 in a umockdev testbed, as a USB
// serial cable on the desk has it: the testbed makes the device a
// pseudo-terminal and hands out its far side; a thread carries the bytes
// between that side and the UART's own pseudo-terminal, both ways.
//
// Host to board, the bytes go out at the rate and frame the program set:
// the thread reads the pseudo-terminal only as fast as the line sends (a
// token clock), so the pseudo-terminal's own buffer (a few hundred bytes
// to about 18 KB, as its flow control goes) is the cable's kernel buffer: a write beyond it blocks, a non-blocking one gets
// EAGAIN, tcdrain waits for the last byte on the line. Nothing is dropped:
// when the UART has no room the bytes wait, and so does the program.
// Board to host, what the firmware sends is held (up to kHoldToHost) until
// the program's side has room; while the program has the line closed, only
// what a cable's chip buffer holds, as a cable's driver reads nothing then. Each direction passes through Reframe with
// both ends' settings; the receiving end's framing and parity errors are
// counted. Its ioctls (LineIoctls) keep the modem lines and breaks.
// With a serial log, every byte goes there as its sender put it on the
// line (host to board as the pseudo-terminal gives it out at the line's
// pace, board to host as the UART sends it), and each break as a mark.
#pragma once

#include "common/unique_fd.h"
#include "sim/base/serial_frame.h"
#include "sim/faces/line_ioctls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace sim {

class SerialLog;

struct SerialErrors {
    std::uint64_t framingBoard = 0; // received by the board's UART
    std::uint64_t parityBoard = 0;
    std::uint64_t framingHost = 0;  // received by the program's end
    std::uint64_t parityHost = 0;
    std::uint64_t droppedToHost = 0; // beyond kHoldToHost while the program read nothing
};

class SerialBridge {
public:
    // The firmware's frame, nullopt while it has set none.
    using BoardFrameSource = std::function<std::optional<LineFrame>()>;

    // `parentSysPath`: the sysfs folder (without /sys) of the USB interface
    // the tty hangs off; empty for a tty of no USB device. `log`, when
    // given, must outlive the bridge.
    SerialBridge(UMockdevTestbed* testbed, const std::string& uartPath, const std::string& parentSysPath,
                 BoardFrameSource boardFrame = {}, SerialLog* log = nullptr);
    ~SerialBridge();
    SerialBridge(const SerialBridge&) = delete;
    SerialBridge& operator=(const SerialBridge&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    std::uint64_t BytesToBoard() const { return toBoardCount_.load(); }
    std::uint64_t BytesFromBoard() const { return fromBoardCount_.load(); }
    // Each distinct rate the program set on the line, in the order it first
    // came, and the last one (0: none).
    std::vector<std::uint32_t> Rates() const;
    std::uint32_t LastRate() const;
    // The same for the frame shapes ("8N1").
    std::vector<std::string> Frames() const;
    std::string LastFrame() const;
    // The program's end as it is set now (rate 0: B0) and the board's.
    LineFrame HostFrame() const;
    std::optional<LineFrame> BoardFrame() const;
    ModemLines Modem() const;
    std::uint64_t Breaks() const;
    SerialErrors Errors() const;

    // Bytes from the board held for a program that does not read, at most.
    static constexpr std::size_t kHoldToHost = 4u << 20;
    // What the cable's chip keeps while the program has the line closed.
    static constexpr std::size_t kChipBuffer = 384;

private:
    using Clock = std::chrono::steady_clock;

    void Pump();
    void ToBoard(Clock::time_point now, const LineFrame& host, const std::optional<LineFrame>& board);
    void FromBoard(const LineFrame& host, const std::optional<LineFrame>& board);
    void FlushToBoard();
    void FlushToHost();
    bool DrainedLocked(Clock::time_point now) const;
    void Drain();
    void SendBreak(double seconds);
    void HoldBreak(bool on);
    void FlushInput();

    common::UniqueFd line_;  // the testbed's side of /dev/ttyUSB0
    common::UniqueFd uart_;  // the UART's pseudo-terminal
    common::UniqueFd wake_;  // ends the thread
    BoardFrameSource boardFrame_;
    SerialLog* const log_;
    std::unique_ptr<LineIoctls> ioctls_;
    std::string error_;

    // Shared with the ioctl worker (drain, breaks), under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    Clock::time_point lineFreeAt_{};  // the host's last byte read has gone out
    Clock::time_point breakUntil_{};
    bool breakHeld_ = false;
    int breaksToSend_ = 0;            // breaks not yet put on the line
    bool toBoardWaiting_ = false;     // bytes read from the host wait for the UART

    // The pump's own.
    std::vector<std::uint8_t> toBoard_; // reframed, for the UART
    std::mutex toHostMutex_;            // TCIFLUSH empties it from the ioctl thread
    std::deque<std::uint8_t> toHost_;   // reframed, for the program
    Clock::time_point hostAbsentUntil_{};
    bool lineIdle_ = true; // the last read found nothing to send
    bool hostClosed_ = true; // nobody has the line open (as last polled)

    std::atomic<std::uint64_t> toBoardCount_{0};
    std::atomic<std::uint64_t> fromBoardCount_{0};
    std::atomic<std::uint64_t> framingBoard_{0};
    std::atomic<std::uint64_t> parityBoard_{0};
    std::atomic<std::uint64_t> framingHost_{0};
    std::atomic<std::uint64_t> parityHost_{0};
    std::atomic<std::uint64_t> droppedToHost_{0};
    std::thread thread_;
};

} // namespace sim
