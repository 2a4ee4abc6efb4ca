// Writes a flash image as an Intel HEX file (16 data bytes a record, CR LF),
// as the tool's users get it from avr-objcopy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

// `pages` 128-byte pages of (a * mul + add) % mod at address a: bytes other
// than 0xFF when mod is below 256, so that every page is written.
inline std::vector<std::uint8_t> PatternImage(std::size_t pages, unsigned mul, unsigned add, unsigned mod)
{
    std::vector<std::uint8_t> image(pages * 128);
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>((a * mul + add) % mod);
    return image;
}

inline bool WriteIntelHex(const std::filesystem::path& path, const std::vector<std::uint8_t>& image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char field[8];
    for (std::size_t a = 0; a < image.size(); a += 16) {
        const std::size_t n = image.size() - a < 16 ? image.size() - a : 16;
        unsigned sum = static_cast<unsigned>(n) + static_cast<unsigned>((a >> 8) & 0xFF)
                       + static_cast<unsigned>(a & 0xFF);
        std::snprintf(field, sizeof field, "%02X%04X", static_cast<unsigned>(n), static_cast<unsigned>(a & 0xFFFF));
        out << ':' << field << "00";
        for (std::size_t i = 0; i < n; ++i) {
            sum += image[a + i];
            std::snprintf(field, sizeof field, "%02X", image[a + i]);
            out << field;
        }
        std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        out << field << "\r\n";
    }
    out << ":00000001FF\r\n";
    return static_cast<bool>(out);
}

} // namespace testsupport
