/*
 * Reads written pages back through the bit-bang link and gathers where they differ from the image.
 * ReadPages sends the instructions as one synchronous frame and samples the answers;
 * CompareWithImage adds each batch's differences to the caller's ReadBackMismatch, which
 * ReadBackErrorText turns into the message.
 */
#include "isp/readback.h"

#include "devices/d2xxunit.h"
#include "isp/flashprog.h"
#include "isp/isplink.h"

#include <cstdio>

namespace isp {

namespace {

// Each of the 8 bits takes three port bytes: MOSI set, SCK high, SCK low.
constexpr std::uint32_t kFrameBytesPerByte = 24;
constexpr std::uint32_t kInstructionBytes = 4;

} // namespace

int ReadFramePages(int pageWords)
{
    const std::uint32_t pageFrame = static_cast<std::uint32_t>(2 * pageWords) * kInstructionBytes * kFrameBytesPerByte;
    // Rounded down, so whole pages fit the buffer; a 64-word page takes 128 x 4 x 24 = 12,288
    // bytes.
    return pageFrame == 0 ? 0 : static_cast<int>(devices::kUsbBufferSize / pageFrame);
}

std::vector<std::uint8_t> ReadInstructions(int firstPage, int count, int pageWords)
{
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(pageWords) * 8);
    const int firstWord = firstPage * pageWords;
    for (int w = firstWord; w < firstWord + count * pageWords; ++w) {
        const auto high = static_cast<std::uint8_t>(w >> 8);
        const auto low = static_cast<std::uint8_t>(w & 0xFF);
        // Low byte before high byte, so the answers come in flash byte order.
        out.insert(out.end(), {0x20, high, low, 0x00, 0x28, high, low, 0x00});
    }
    return out;
}

std::vector<std::uint8_t> ReadPages(int firstPage, int count, int pageWords)
{
    IspFrameLen = 0;
    for (const std::uint8_t b : ReadInstructions(firstPage, count, pageWords))
        IspQueueByte(b);
    if (!IspTransferFrame(kPageBaudRate))
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * 2 * static_cast<std::size_t>(pageWords));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte comes with the fourth byte of its instruction.
        const auto start = static_cast<std::uint32_t>((kInstructionBytes * i + 3) * kFrameBytesPerByte);
        // For i = 1, start is (4 + 3) x 24 = 168.
        bytes[i] = IspSampledByte(start);
    }
    return bytes;
}

void CompareWithImage(std::span<const std::uint8_t> read, std::uint32_t address,
                      std::span<const std::uint8_t> image, ReadBackMismatch& mismatch)
{
    for (std::size_t i = 0; i < read.size(); ++i) {
        const std::size_t at = address + i;
        const std::uint8_t expected = ImageByte(image, at);
        if (read[i] == expected)
            continue;
        // Only the first difference is kept in detail; count runs on across frames.
        if (mismatch.count == 0) {
            mismatch.firstAddress = static_cast<std::uint32_t>(at);
            mismatch.read = read[i];
            mismatch.expected = expected;
        }
        ++mismatch.count;
    }
}

std::string ReadBackErrorText(const ReadBackMismatch& mismatch)
{
    char text[192];
    // Split after \xFC, since the b and e that follow would count as hex digits of the escape.
    std::snprintf(text, sizeof text,
                  "Der Flash stimmt nicht mit der HEX-Datei \xFC"
                  "berein: an Adresse 0x%04X steht 0x%02X statt 0x%02X. %d %s ab.",
                  static_cast<unsigned>(mismatch.firstAddress), static_cast<unsigned>(mismatch.read),
                  static_cast<unsigned>(mismatch.expected), mismatch.count,
                  mismatch.count == 1 ? "Byte weicht" : "Bytes weichen");
    return text;
}

} // namespace isp
