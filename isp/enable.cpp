#include "isp/enable.h"

#include "isp/isplink.h"
#include "isp/pacing.h"

#include <utility>

namespace isp {

namespace {

std::function<void()> g_pump;

} // namespace

void SetMessagePump(std::function<void()> pump) { g_pump = std::move(pump); }

void ProcessMessages()
{
    if (g_pump)
        g_pump();
}

bool EnableSequence()
{
    ProcessMessages();
    // MOSI keeps whatever the latch holds; only SCK and RESET move. SCK must
    // be low before the RESET pulse for the chip to sync on the next edges.
    IspDriveSck(false);
    Delay(50);
    IspDriveReset(false);
    Delay(50);
    IspDriveReset(true);
    Delay(50);
    IspDriveReset(false);
    Delay(50);
    IspExchangeByte(0xAC);
    IspExchangeByte(0x53);
    IspExchangeByte(0x00);
    // A failed call ends the sequence where it happened.
    if (IspStopped)
        return false;
    ProcessMessages();
    // The chip echoes the second byte while the third is clocked.
    return IspReadByte == 0x53;
}

} // namespace isp
