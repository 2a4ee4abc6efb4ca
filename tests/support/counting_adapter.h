// Passes every adapter call on to the simulated board's adapter and keeps a
// record of the failed ones (name, status, when), so that a test can check
// each was reported once through the error dialog and what came after it. It can also take the board
// off the adapter after a given number of calls, and stops a run that keeps
// calling far beyond any real run (a hang in the making) by failing every
// further call and flagging it.
#pragma once

#include "devices/ftdiadapter.h"
#include "sim/board/board.h"
#include "tests/support/recording_adapter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace faults {

struct FailedCall {
    std::string name;  // as the adapter layer names it in its message ("FT_SetBitMode " with its blank)
    devices::FtStatus status;
    long call;  // its number among the calls of the run, from 1
};

class CountingAdapter final : public testsupport::AdapterTap {
public:
    CountingAdapter(devices::FtdiAdapter& inner, sim::Board& board) : AdapterTap(inner), board_(board)
    {
        before = [this](const testsupport::AdapterCall&) { return Step(); };
        after = [this](const testsupport::AdapterCall& call) {
            if (call.status != devices::FT_OK)
                failed.push_back({testsupport::FtName(call.op), call.status, calls});
        };
    }

    std::vector<FailedCall> failed;
    long calls = 0;
    long removeBoardAfter = -1;  // calls; negative: never
    long callLimit = 1'000'000;
    bool runaway = false;

    void Reset()
    {
        failed.clear();
        calls = 0;
        removeBoardAfter = -1;
        runaway = false;
    }

private:
    bool Step()
    {
        if (calls == removeBoardAfter)
            board_.SetBoardAbsent(true);
        if (++calls > callLimit)
            runaway = true;
        return !runaway;
    }

    sim::Board& board_;
};

} // namespace faults
