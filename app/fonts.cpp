/*
 * Builds the window's two fonts by family name, with style hints that guide Qt's choice when a
 * family is missing.
 */
#include "app/fonts.h"

namespace app {

QFont UiFont(int pixels)
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

QFont FixedFont(int pixels)
{
    QFont font(QStringLiteral("Liberation Mono"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(pixels);
    return font;
}

} // namespace app
