#include "isp/pacing.h"

#include "devices/rscom.h"
#include "isp/isplink.h"

#include <chrono>
#include <thread>
#include <utility>

namespace isp {

namespace {

DelayFunction g_delay;
SleepFunction g_sleep;

} // namespace

void SetDelay(DelayFunction delay) { g_delay = std::move(delay); }
void SetSleep(SleepFunction sleep) { g_sleep = std::move(sleep); }

void Delay(double ms)
{
    if (IspStopped)
        return;
    if (g_delay)
        g_delay(ms);
    else
        devices::DelayMs(ms);
}

void Sleep(int ms)
{
    if (IspStopped)
        return;
    if (g_sleep)
        g_sleep(ms);
    else if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace isp
