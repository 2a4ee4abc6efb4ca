// Figures of the window's layout that the tests which click the real window
// read too (no Qt): the client area below the menu bar, and where the Fuses
// tab puts its panel and each preset's group, button and box, computed from
// the preset table.
#pragma once

#include "isp/fuse_presets.h"

#include <cstddef>

namespace app {

// The client area (the tab strip is as tall).
inline constexpr int kClientWidth = 492;
inline constexpr int kClientHeight = 385;

struct Rect {
    int left, top, width, height;
};

// The Fuses tab's panel, in the client area.
inline constexpr Rect kFusePanel{8, 24, 473, 313};

struct FuseGroupPlace {
    Rect group;  // in the panel
    Rect button; // in the group
    Rect box;    // in the group
};

// The group of preset `index`: the first at 24, 24, each one 88 below the one
// before plus its look's `lower`.
constexpr FuseGroupPlace FuseGroupAt(std::size_t index)
{
    int top = 24;
    for (std::size_t i = 1; i <= index; ++i)
        top += 88 + isp::kFusePresets[i].look.lower;
    const isp::FuseGroupLook& look = isp::kFusePresets[index].look;
    return {{24, top, 425, 81}, {look.buttonLeft, 24, look.buttonWidth, 33}, {312, look.boxTop, 73, 21}};
}

// A point in the client area.
struct Point {
    int x, y;
};

// Where the client area sees the centre of preset `index`'s button and box.
constexpr Point FuseButtonCentre(std::size_t index)
{
    const FuseGroupPlace at = FuseGroupAt(index);
    return {kFusePanel.left + at.group.left + at.button.left + at.button.width / 2,
            kFusePanel.top + at.group.top + at.button.top + at.button.height / 2};
}
constexpr Point FuseBoxCentre(std::size_t index)
{
    const FuseGroupPlace at = FuseGroupAt(index);
    return {kFusePanel.left + at.group.left + at.box.left + at.box.width / 2,
            kFusePanel.top + at.group.top + at.box.top + at.box.height / 2};
}

// Every group fits in the panel, 24 pixels clear of its bottom edge.
static_assert(FuseGroupAt(isp::kFusePresets.size() - 1).group.top + 81 + 24 <= kFusePanel.height,
              "the Fuses panel (and the window) must grow to take another preset");

} // namespace app
