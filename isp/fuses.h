// The three fuse presets of the Fuses tab: each writes a fixed pair of
// fuse bytes (high, low) with Write Fuse High bits and Write Fuse bits,
// reads them back, and reports " ok " or "Fehler" in the box beside its
// button.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace isp {

extern std::int32_t FuseHigh;   // high fuse byte WriteFuses writes
extern std::int32_t FuseLow;    // low fuse byte WriteFuses writes
extern std::int32_t IspFailed;  // 1 once a test of WriteFuses failed

// The result boxes beside the three buttons.
enum class FuseBox { Edit4, Edit5, Edit7 };
// The three buttons.
enum class FuseButton { ProgramHex, ButtonKal, ProgBoot };

struct FusePreset {
    FuseButton button;
    const char* caption;
    std::uint8_t high;
    std::uint8_t low;
    FuseBox box;
};

inline constexpr std::array<FusePreset, 3> kFusePresets = {{
    {FuseButton::ProgramHex, "Fuses: Externer Quarz", 0xDF, 0xBF, FuseBox::Edit4},
    {FuseButton::ButtonKal, "Fuses: Interner Oszillator 8 MHz", 0xDF, 0xA4, FuseBox::Edit5},
    {FuseButton::ProgBoot, "Fuses: Bootloader 0x3C00", 0xDA, 0xBF, FuseBox::Edit7},
}};

const FusePreset& PresetFor(FuseButton button);

// What a fuse click needs of the window.
class FuseView {
public:
    virtual ~FuseView() = default;
    virtual void SetFuseResult(FuseBox box, const std::string& text) = 0;
};

inline constexpr const char* kFuseOk = " ok ";
inline constexpr const char* kFuseFailed = "Fehler";

// Enables programming, writes FuseHigh and FuseLow, reads both back, and
// releases the lines (RESET, SCK, MOSI high, bit-bang mode off). Sets
// IspFailed to 1 when the enable echo or the high fuse echo fails, when a
// fuse reads back other than written, or when an adapter call failed;
// never clears it. The first failed call stops the run: no further call
// and no wait, except one attempt at the release, which stops at its own
// first failed call.
void WriteFuses();

// The click on one of the three buttons: blanks the three boxes, writes
// the preset, shows the result in the button's own box. Returns false and
// touches nothing when another run is in progress.
bool FuseButtonClick(FuseButton button, FuseView& view);

} // namespace isp
