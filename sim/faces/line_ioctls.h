// The ioctls a program makes on the testbed's tty (/dev/ttyUSB0). Without
// a handler umockdev's preload answers most of them with ENOTTY, so serial
// programs fail to open the port. Most requests run on the program's own
// descriptor (the pseudo-terminal's slave, in the program's process, with
// its own memory behind pointer arguments) and answer with that result and
// errno. Where a pseudo-terminal is not what a USB serial cable is, the
// handler answers as the cable does:
// - the frame (CSIZE, PARENB, PARODD, CSTOPB) sticks and reads back, where a
//   pseudo-terminal forces 8 bits without parity;
// - DTR and RTS are kept as set (off until set; dropped and raised again
//   with B0), the inputs (CTS, DSR, DCD, RI) read
//   inactive: the board's connector wires no handshake line;
// - tcdrain, TCSETSW/TCSETSF and breaks wait for the line (`LineHooks`), on a
//   thread of their own so that other devices' calls go on meanwhile.
//
// It also notes each rate and frame the program sets. Our preload library
// (line_preload.c) routes tcsetattr and friends through ioctl(); for a
// program without it (statically linked) the rate is read back from the
// testbed's side of the pseudo-terminal whenever Observe is called.
#pragma once

#include "sim/base/serial_frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace sim {

// What the line does for the requests that wait for it. Each may block; each
// must return once the run ends.
struct LineHooks {
    std::function<void()> drain;                  // until what the program wrote has gone out
    std::function<void(double seconds)> sendBreak; // the line held low that long
    std::function<void(bool on)> holdBreak;        // TIOCSBRK (true) and TIOCCBRK
    std::function<void()> flushInput;              // TCFLSH of the input: what the cable holds goes
};

struct ModemLines {
    bool dtr = false;
    bool rts = false;
    std::uint64_t dtrChanges = 0;
    std::uint64_t rtsChanges = 0;
};

// The frame's shape without its rate: "8N1" and so on.
std::string ShapeName(const LineFrame& frame);

class LineIoctls {
public:
    // `masterFd`: the testbed's end of `devnode`'s pseudo-terminal (duplicated here).
    LineIoctls(UMockdevTestbed* testbed, const std::string& devnode, int masterFd, LineHooks hooks);
    ~LineIoctls();
    LineIoctls(const LineIoctls&) = delete;
    LineIoctls& operator=(const LineIoctls&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    // Reads the line's rate now and notes it when it changed.
    void Observe();
    // The program's end of the line as it set it: rate (0 for B0) and frame.
    LineFrame HostFrame() const;
    // Each distinct rate the program set, in the order it first came (the
    // line is read once more first).
    std::vector<std::uint32_t> Rates() const;
    // The rate set last, or 0 when the program set none.
    std::uint32_t LastRate() const;
    // Each distinct frame shape ("8N1") the program set, in the order it
    // first came, and the last (the line's own when it set none).
    std::vector<std::string> Frames() const;
    std::string LastFrame() const;
    ModemLines Modem() const;
    std::uint64_t Breaks() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    UMockdevIoctlBase* handler_ = nullptr;
    unsigned long signal_ = 0;
    std::string error_;
};

} // namespace sim
