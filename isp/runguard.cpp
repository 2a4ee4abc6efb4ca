/*
 * One flag serves the whole program: the guard that finds it clear sets it and later clears it,
 * while a nested guard changes nothing and notifies nobody.
 */
#include "isp/runguard.h"

#include "isp/seams.h"

namespace isp {

namespace {

bool g_running = false;

void Notify(bool running)
{
    if (const RunStateObserver& observer = InstalledSeams().runStateObserver)
        observer(running);
}

} // namespace

RunGuard::RunGuard() : acquired_(!g_running)
{
    if (acquired_) {
        g_running = true;
        Notify(true);
    }
}

RunGuard::~RunGuard()
{
    if (acquired_) {
        g_running = false;
        Notify(false);
    }
}

bool RunGuard::Running() { return g_running; }

} // namespace isp
