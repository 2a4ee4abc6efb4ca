#include "isp/runguard.h"

#include <utility>

namespace isp {

namespace {

bool g_running = false;
std::function<void(bool)> g_observer;

void Notify(bool running)
{
    if (g_observer)
        g_observer(running);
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

void SetRunStateObserver(std::function<void(bool)> observer) { g_observer = std::move(observer); }

} // namespace isp
