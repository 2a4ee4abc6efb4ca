// Everything a fuse or flash run calls out to, in one place: the adapter,
// the dialog that shows a failed adapter call, the window's message pump,
// the busy waits and sleeps, and the observer told when a run begins and
// ends. The window installs its set for as long as it lives; a test or a
// headless client installs its own the same way.
#pragma once

#include "devices/d2xxunit.h"

#include <functional>

namespace isp {

using MessagePump = std::function<void()>;
using DelayFunction = std::function<void(double ms)>;
using SleepFunction = std::function<void(int ms)>;
using RunStateObserver = std::function<void(bool running)>;

struct Seams {
    // None: the open fails with "device not found" and every other call
    // with "invalid handle", as with no adapter attached.
    devices::FtdiAdapter* adapter = nullptr;
    // Shows a failed adapter call; the window's is a modal box captioned
    // "Fehler". None: the failure is not shown.
    devices::UsbErrorDialog errorDialog{};
    // The window's "process pending messages"; none: the calls do nothing.
    MessagePump messagePump{};
    // Busy waits; none: the serial clock's DelayMs.
    DelayFunction delay{};
    // Thread sleeps; none: a real sleep.
    SleepFunction sleep{};
    // Told true when a run begins and false when it ends; none: nobody.
    RunStateObserver runStateObserver{};
};

// What is installed now (nothing at program start).
const Seams& InstalledSeams();

// Installs a set of seams for its lifetime and puts back the set it
// replaced when it goes. Guards nest: a test's guard may hold the adapter
// while the window's guard, made later and gone earlier, adds the rest.
class ScopedSeams {
public:
    explicit ScopedSeams(Seams seams);
    ~ScopedSeams();
    ScopedSeams(const ScopedSeams&) = delete;
    ScopedSeams& operator=(const ScopedSeams&) = delete;

private:
    Seams previous_;
};

} // namespace isp
