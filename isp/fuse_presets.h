// The fuse presets of the Fuses tab, in one table: everything the run, the
// window, the simulated board's window and the tests know of a preset.
// Each preset is a button that writes a fixed pair of fuse bytes and shows
// the result in the box beside it; the window lays the presets out in this
// order, one group each, top to bottom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace isp {

// The result boxes beside the buttons.
enum class FuseBox { Edit4, Edit5, Edit7 };
// The buttons.
enum class FuseButton { ProgramHex, ButtonKal, ProgBoot };

// Every caption begins so; the rest names the preset.
inline constexpr std::string_view kFuseCaptionPrefix = "Fuses: ";

// How the window draws a preset's group, in pixels of its parent: each
// group stands 88 below the one before plus `lower`; the button and the box
// sit at these places in the group.
struct FuseGroupLook {
    int lower;
    int buttonLeft, buttonWidth;
    int boxTop;
    const char* boxText; // the box at start-up
};

struct FusePreset {
    FuseButton button;
    const char* caption; // the button's text
    std::uint8_t high;
    std::uint8_t low;
    FuseBox box;
    // The window's names of the group, its button and its box.
    const char* groupName;
    const char* buttonName;
    const char* boxName;
    FuseGroupLook look;

    // The caption without its prefix: "Externer Quarz".
    constexpr std::string_view Name() const { return std::string_view(caption).substr(kFuseCaptionPrefix.size()); }
};

inline constexpr auto kFusePresets = std::to_array<FusePreset>({
    {FuseButton::ProgramHex, "Fuses: Externer Quarz", 0xDF, 0xBF, FuseBox::Edit4, "GroupBox1", "ProgramHex",
     "Edit4", {0, 24, 201, 28, " "}},
    {FuseButton::ButtonKal, "Fuses: Interner Oszillator 8 MHz", 0xDF, 0xA4, FuseBox::Edit5, "GroupBox2",
     "ButtonKal", "Edit5", {0, 24, 201, 28, " "}},
    {FuseButton::ProgBoot, "Fuses: Bootloader 0x3C00", 0xDA, 0xBF, FuseBox::Edit7, "GroupBox3", "ProgBoot",
     "Edit7", {8, 32, 185, 32, ""}},
});

// Where the preset of a button or of a box stands in the table (0, the
// first, for one that has none).
constexpr std::size_t PresetIndex(FuseButton button)
{
    for (std::size_t i = 0; i < kFusePresets.size(); ++i)
        if (kFusePresets[i].button == button)
            return i;
    return 0;
}
constexpr std::size_t PresetIndex(FuseBox box)
{
    for (std::size_t i = 0; i < kFusePresets.size(); ++i)
        if (kFusePresets[i].box == box)
            return i;
    return 0;
}

// Each button and each box belongs to exactly one preset, and each caption
// carries the prefix.
constexpr bool PresetsWellFormed()
{
    for (std::size_t i = 0; i < kFusePresets.size(); ++i) {
        if (!std::string_view(kFusePresets[i].caption).starts_with(kFuseCaptionPrefix))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kFusePresets[j].button == kFusePresets[i].button || kFusePresets[j].box == kFusePresets[i].box)
                return false;
    }
    return true;
}
static_assert(PresetsWellFormed());

} // namespace isp
