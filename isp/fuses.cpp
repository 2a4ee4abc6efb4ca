#include "isp/fuses.h"

#include "isp/enable.h"
#include "isp/isplink.h"
#include "isp/pacing.h"
#include "isp/runguard.h"

namespace isp {

std::int32_t FuseHigh = 0;
std::int32_t FuseLow = 0;
std::int32_t IspFailed = 0;

const FusePreset& PresetFor(FuseButton button)
{
    return kFusePresets[PresetIndex(button)];
}

namespace {

// One four-byte read instruction; the byte comes with the fourth.
std::int32_t ReadFuse(std::uint8_t first, std::uint8_t second)
{
    IspExchangeByte(first);
    IspExchangeByte(second);
    IspExchangeByte(0x00);
    IspExchangeByte(0x00);
    return IspReadByte;
}

} // namespace

void WriteFuses()
{
    IspStopped = false;
    if (EnableSequence()) {
        IspExchangeByte(0x00);
        Delay(10);

        const auto high = static_cast<std::uint8_t>(FuseHigh);
        IspExchangeByte(0xAC);
        IspExchangeByte(0xA8);
        IspExchangeByte(high);
        // A failed echo is recorded but the instructions still go out: the
        // run keeps its fixed shape and ends with the release either way.
        if (IspReadByte != 0xA8)
            IspFailed = 1;
        IspExchangeByte(high);
        Delay(30);

        const auto low = static_cast<std::uint8_t>(FuseLow);
        IspExchangeByte(0xAC);
        IspExchangeByte(0xA0);
        IspExchangeByte(low);
        IspExchangeByte(low);
        Delay(10);

        // Only what the part holds now counts: a fuse that did not take
        // fails the run although every echo was right.
        const std::int32_t lowRead = ReadFuse(0x50, 0x00);
        const std::int32_t highRead = ReadFuse(0x58, 0x08);
        if (lowRead != low || highRead != high)
            IspFailed = 1;
    } else {
        IspFailed = 1;
    }

    // A failed adapter call stopped the run where it happened (the bytes
    // looked at after it are none of the chip's); the release gets one
    // attempt all the same, which stops at its own first failure.
    const bool stopped = IspStopped;
    IspStopped = false;
    Delay(50);
    IspDriveReset(true);
    IspDriveSck(true);
    IspDriveMosi(true);
    IspBitBangOff();
    if (stopped || IspStopped)
        IspFailed = 1;
}

bool FuseButtonClick(FuseButton button, FuseView& view)
{
    const RunGuard guard;
    if (!guard.Acquired())
        return false;
    for (const FusePreset& p : kFusePresets)
        view.SetFuseResult(p.box, " ");
    const FusePreset& preset = PresetFor(button);
    FuseHigh = preset.high;
    FuseLow = preset.low;
    IspFailed = 0;
    WriteFuses();
    view.SetFuseResult(preset.box, IspFailed == 0 ? kFuseOk : kFuseFailed);
    return true;
}

} // namespace isp
