// The tool's widget style: Fusion on every desktop, so that the fixed
// geometry fits the same way everywhere.
#pragma once

#include <QStyle>

#include <memory>

namespace app {

// Fusion, with one start-up saving: the menu bar's overflow arrows (asked for
// by every menu bar when it is built, shown only when its menus do not fit)
// are read from their image files when first drawn instead of at once, as
// reading them probes and loads every image-format plugin. Null when Fusion
// is unavailable.
std::unique_ptr<QStyle> ToolStyle();

} // namespace app
