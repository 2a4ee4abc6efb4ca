#include "isp/enable.h"

#include "isp/isplink.h"
#include "isp/pacing.h"
#include "isp/seams.h"

namespace isp {

void ProcessMessages()
{
    if (const MessagePump& pump = InstalledSeams().messagePump)
        pump();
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
