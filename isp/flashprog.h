// The flash programming run: enable, Chip Erase, then each 128-byte page of
// the image as one frame of Load Program Memory Page and Write Program
// Memory Page instructions, sent in one asynchronous write; then every page
// written is read back and compared with the image; progress and a result
// text in the Flash tab; the release at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace isp {

// What the run needs of the window.
class FlashView {
public:
    virtual ~FlashView() = default;
    virtual void SetEdit6Text(const std::string& text) = 0;
    virtual void SetProgressMax(int max) = 0;
    virtual void SetProgressPosition(int position) = 0;
    // The error box (titled with the application title) for a flash that
    // does not hold the image; `text` in Windows ANSI.
    virtual void ShowReadBackError(const std::string& text) = 0;
};

inline constexpr const char* kFlashBusy = " ........";
inline constexpr const char* kFlashOk = "  ok  ";
inline constexpr const char* kFlashFailed = " Fehler";
inline constexpr std::uint32_t kPageBaudRate = 38400;

// The smallest number of pages of 2 x pageWords bytes that holds
// imageTop bytes (0 for an empty image).
int PageCount(std::int32_t imageTop, int pageWords);

// The instruction bytes of page `page`: for each word a Load Program Memory
// Page low and high byte instruction, then Write Program Memory Page; for
// 64-word pages 516 bytes. Bytes of the page that lie beyond `image` are
// sent as 0xFF, the value of flash that no record wrote.
std::vector<std::uint8_t> PageInstructions(std::span<const std::uint8_t> image, int page, int pageWords);

// The image byte at flash byte address `address`; 0xFF, the value of flash
// that no record wrote, beyond the image.
std::uint8_t ImageByte(std::span<const std::uint8_t> image, std::size_t address);

// True when every byte of page `page` is 0xFF in the image (beyond it too):
// the chip erase leaves such a page so, and it is neither written nor read.
bool PageIsBlank(std::span<const std::uint8_t> image, int page, int pageWords);

// Runs the whole programming run on `image` up to `imageTop` (at most
// 32,768 bytes, 256 pages). The caller holds the RunGuard. ProgressBar2
// counts each page twice, written and read back, blank pages included.
// "  ok  " only when the chip answered, every byte read back equals the
// image and no adapter call failed; else " Fehler", and when the flash
// read back differs, one error box naming the first difference. The first
// failed adapter call stops the run: no further call, wait or page, except
// one attempt at the release, which stops at its own first failed call.
// The result is shown after the release, which runs in every case and
// leaves ProgressBar2 at 0.
void ProgramFlash(FlashView& view, std::span<const std::uint8_t> image, std::int32_t imageTop, int pageWords);

} // namespace isp
