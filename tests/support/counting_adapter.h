// Passes every adapter call on to the simulated board's adapter and keeps a
// record of the failed ones (name, status, when), so that a test can check
// each was reported once through the error dialog and what came after it. It can also take the board
// off the adapter after a given number of calls, and stops a run that keeps
// calling far beyond any real run (a hang in the making) by failing every
// further call and flagging it.
#pragma once

#include "devices/ftdiadapter.h"
#include "sim/board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace faults {

struct FailedCall {
    std::string name;  // as the adapter layer names it in its message ("FT_SetBitMode " with its blank)
    devices::FtStatus status;
    long call;  // its number among the calls of the run, from 1
};

class CountingAdapter final : public devices::FtdiAdapter {
public:
    CountingAdapter(devices::FtdiAdapter& inner, sim::Board& board) : inner_(inner), board_(board) {}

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

    devices::FtStatus Open(int index, devices::FtHandle* handle) override
    {
        return Note("FT_Open", Step() ? inner_.Open(index, handle) : devices::FT_OTHER_ERROR);
    }
    devices::FtStatus Close(devices::FtHandle handle) override
    {
        return Note("FT_Close", Step() ? inner_.Close(handle) : devices::FT_OTHER_ERROR);
    }
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override
    {
        if (!Step()) {
            *got = 0;
            return Note("FT_Read", devices::FT_OTHER_ERROR);
        }
        return Note("FT_Read", inner_.Read(handle, buffer, count, got));
    }
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override
    {
        if (!Step()) {
            *written = 0;
            return Note("FT_Write", devices::FT_OTHER_ERROR);
        }
        return Note("FT_Write", inner_.Write(handle, buffer, count, written));
    }
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override
    {
        return Note("FT_SetBaudRate", Step() ? inner_.SetBaudRate(handle, rate) : devices::FT_OTHER_ERROR);
    }
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override
    {
        return Note("FT_SetBitMode ", Step() ? inner_.SetBitMode(handle, mask, mode) : devices::FT_OTHER_ERROR);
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
    devices::FtStatus Note(const char* name, devices::FtStatus status)
    {
        if (status != devices::FT_OK)
            failed.push_back({name, status, calls});
        return status;
    }

    devices::FtdiAdapter& inner_;
    sim::Board& board_;
};

} // namespace faults
