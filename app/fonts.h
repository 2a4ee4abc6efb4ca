// The window's fonts. The named user-interface font and its fixed-pitch
// font are not on Linux; fonts-liberation provides metric stand-ins.
#pragma once

#include <QFont>

namespace app {

// Proportional user-interface font with a character height of `pixels`.
QFont UiFont(int pixels);

// Fixed-pitch font with a character height of `pixels`.
QFont FixedFont(int pixels);

} // namespace app
