// A test's programming seams (isp/seams.h), installed for the guard's
// lifetime, with the programming link's and the adapter layer's module
// state put back to their program-start values on both ends: each test
// begins from a fresh program whatever the tests before it did, and leaves
// nothing installed behind it.
#pragma once

#include "devices/d2xxunit.h"
#include "isp/isplink.h"
#include "isp/seams.h"

#include <utility>

namespace testsupport {

inline void ResetProgrammingState()
{
    isp::ResetLinkState();
    devices::ResetUsbState();
}

class ProgrammingSeams {
public:
    explicit ProgrammingSeams(isp::Seams seams = {}) : seams_((ResetProgrammingState(), std::move(seams))) {}
    ~ProgrammingSeams() { ResetProgrammingState(); }
    ProgrammingSeams(const ProgrammingSeams&) = delete;
    ProgrammingSeams& operator=(const ProgrammingSeams&) = delete;

private:
    isp::ScopedSeams seams_;
};

// The installed seams with one part changed, for as long as the guard
// lives: `WithSeams guard([](isp::Seams& s) { s.messagePump = ...; });`.
class WithSeams {
public:
    template <typename Change>
    explicit WithSeams(Change change) : seams_(Changed(change)) {}

private:
    template <typename Change>
    static isp::Seams Changed(Change change)
    {
        isp::Seams seams = isp::InstalledSeams();
        change(seams);
        return seams;
    }
    isp::ScopedSeams seams_;
};

} // namespace testsupport
