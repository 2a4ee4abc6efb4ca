#include "hex/flashimage.h"

#include <limits>

namespace hex {

static_assert(std::numeric_limits<decltype(FlashImageTop)>::max() >= kFlashImageSize,
              "FlashImageTop must hold the size of the whole image");

// Before the first load the image reads as erased flash.
std::array<std::uint8_t, kFlashImageSize> FlashImage = [] {
    std::array<std::uint8_t, kFlashImageSize> image{};
    image.fill(0xFF);
    return image;
}();

std::uint16_t FlashImageTop = 0;

bool FlashImageLoaded = false;

} // namespace hex
