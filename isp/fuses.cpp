#include "isp/fuses.h"

#include "devices/d2xxunit.h"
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
    for (const auto& p : kFusePresets)
        if (p.button == button)
            return p;
    return kFusePresets[0];
}

void WriteFuses()
{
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
    } else {
        IspFailed = 1;
    }

    Delay(50);
    IspDriveReset(true);
    IspDriveSck(true);
    IspDriveMosi(true);
    devices::UsbOpen();
    devices::UsbSetBitMode(kDirectionMask, 0);
    devices::UsbClose();
}

bool FuseButtonClick(FuseButton button, FuseView& view)
{
    const RunGuard guard;
    if (!guard.Acquired())
        return false;
    view.SetFuseResult(FuseBox::Edit4, " ");
    view.SetFuseResult(FuseBox::Edit5, " ");
    view.SetFuseResult(FuseBox::Edit7, " ");
    const FusePreset& preset = PresetFor(button);
    FuseHigh = preset.high;
    FuseLow = preset.low;
    IspFailed = 0;
    WriteFuses();
    view.SetFuseResult(preset.box, IspFailed == 0 ? kFuseOk : kFuseFailed);
    return true;
}

} // namespace isp
