/*
 * Passes each wait to the installed seam or, without one, to the real clock. Once IspStopped is
 * set, both return before either, so seams record no wait.
 */
#include "isp/pacing.h"

#include "devices/rscom.h"
#include "isp/isplink.h"
#include "isp/seams.h"

#include <chrono>
#include <thread>

namespace isp {

void Delay(double ms)
{
    if (IspStopped)
        return;
    if (const DelayFunction& delay = InstalledSeams().delay)
        delay(ms);
    else
        devices::DelayMs(ms);
}

void Sleep(int ms)
{
    if (IspStopped)
        return;
    if (const SleepFunction& sleep = InstalledSeams().sleep)
        sleep(ms);
    else if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace isp
