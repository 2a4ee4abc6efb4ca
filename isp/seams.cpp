#include "isp/seams.h"

#include <utility>

namespace isp {

namespace {

Seams g_seams;

// The adapter layer keeps its own two seams (it sits below this layer);
// both sets change together, here only.
Seams Install(Seams seams)
{
    devices::UsbInstallSeams({seams.adapter, seams.errorDialog});
    return std::exchange(g_seams, std::move(seams));
}

} // namespace

const Seams& InstalledSeams() { return g_seams; }

ScopedSeams::ScopedSeams(Seams seams) : previous_(Install(std::move(seams))) {}

ScopedSeams::~ScopedSeams() { Install(std::move(previous_)); }

} // namespace isp
