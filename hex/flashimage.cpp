#include "hex/flashimage.h"

namespace hex {

// Before the first load the image reads as erased flash.
std::array<std::uint8_t, kFlashImageSize> FlashImage = [] {
    std::array<std::uint8_t, kFlashImageSize> image{};
    image.fill(0xFF);
    return image;
}();

std::uint16_t FlashImageTop = 0;

} // namespace hex
