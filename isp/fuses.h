// The fuse presets of the Fuses tab (the table in isp/fuse_presets.h): each
// writes a fixed pair of fuse bytes (high, low) with Write Fuse High bits
// and Write Fuse bits, reads them back, and reports " ok " or "Fehler" in
// the box beside its button.
#pragma once

#include "isp/fuse_presets.h"

#include <cstdint>
#include <string>

namespace isp {

extern std::int32_t FuseHigh;   // high fuse byte WriteFuses writes
extern std::int32_t FuseLow;    // low fuse byte WriteFuses writes
extern std::int32_t IspFailed;  // 1 once a test of WriteFuses failed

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

// The click on one of the preset buttons: blanks every preset's box, writes
// the preset, shows the result in the button's own box. Returns false and
// touches nothing when another run is in progress.
bool FuseButtonClick(FuseButton button, FuseView& view);

} // namespace isp
