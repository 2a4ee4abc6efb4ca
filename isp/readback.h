// Reading the flash back after programming: Read Program Memory
// instructions for a run of pages, clocked out in one synchronous frame at
// the page frames' pin rate, the bytes picked out of the answer, and the
// comparison with the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace isp {

// Most pages one read-back frame holds: each byte read takes a four-byte
// instruction of 24 frame bytes a byte, and the frame must fit UsbOutBuffer
// (five 64-word pages, 61,440 frame bytes).
int ReadFramePages(int pageWords);

// The instruction bytes that read pages [firstPage, firstPage + count): for
// each word Read Program Memory low byte (0x20) and high byte (0x28), each
// with the word address high and low and a 0x00 with which the byte comes.
std::vector<std::uint8_t> ReadInstructions(int firstPage, int count, int pageWords);

// Reads pages [firstPage, firstPage + count) in one frame and returns their
// bytes in address order. RESET stays low; the chip's answer is sampled
// whatever the adapter delivered. Nothing when the frame did not go
// through (a failed adapter call, or the link stopped).
std::vector<std::uint8_t> ReadPages(int firstPage, int count, int pageWords);

// What the comparison found: how many bytes differ and the first of them.
struct ReadBackMismatch {
    int count = 0;
    std::uint32_t firstAddress = 0;
    std::uint8_t read = 0;
    std::uint8_t expected = 0;
};

// Compares `read`, the bytes from flash byte address `address` on, with the
// image (0xFF beyond its end) and adds the differences to `mismatch`.
void CompareWithImage(std::span<const std::uint8_t> read, std::uint32_t address,
                      std::span<const std::uint8_t> image, ReadBackMismatch& mismatch);

// The error box's text for a failed comparison (Windows ANSI).
std::string ReadBackErrorText(const ReadBackMismatch& mismatch);

} // namespace isp
