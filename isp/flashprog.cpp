#include "isp/flashprog.h"

#include "devices/rscom.h"
#include "isp/enable.h"
#include "isp/isplink.h"
#include "isp/pacing.h"
#include "isp/readback.h"

namespace isp {

std::uint8_t ImageByte(std::span<const std::uint8_t> image, std::size_t address)
{
    return address < image.size() ? image[address] : std::uint8_t{0xFF};
}

int PageCount(std::int32_t imageTop, int pageWords)
{
    const std::int32_t pageBytes = 2 * pageWords;
    if (imageTop <= 0 || pageBytes <= 0)
        return 0;
    const std::int32_t b = imageTop / pageBytes;
    return pageBytes * b >= imageTop ? b : b + 1;
}

std::vector<std::uint8_t> PageInstructions(std::span<const std::uint8_t> image, int page, int pageWords)
{
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(pageWords) * 8 + 4);
    const std::size_t base = static_cast<std::size_t>(page) * 2 * static_cast<std::size_t>(pageWords);
    for (int i = 0; i < pageWords; ++i) {
        const auto index = static_cast<std::uint8_t>(i);
        const std::size_t at = base + 2 * static_cast<std::size_t>(i);
        out.insert(out.end(), {0x40, 0x00, index, ImageByte(image, at)});
        out.insert(out.end(), {0x48, 0x00, index, ImageByte(image, at + 1)});
    }
    // Bytes 2 and 3 are the word address of the page's first word.
    const int wordAddress = page * pageWords;
    out.insert(out.end(), {0x4C, static_cast<std::uint8_t>(wordAddress >> 8),
                           static_cast<std::uint8_t>(wordAddress & 0xFF), 0x00});
    return out;
}

bool PageIsBlank(std::span<const std::uint8_t> image, int page, int pageWords)
{
    const std::size_t base = static_cast<std::size_t>(page) * 2 * static_cast<std::size_t>(pageWords);
    for (std::size_t a = base; a < base + 2 * static_cast<std::size_t>(pageWords); ++a)
        if (ImageByte(image, a) != 0xFF)
            return false;
    return true;
}

namespace {

// Reads back every page of the first `pages` that was written (those not
// blank), a run of consecutive written pages per frame, and compares it
// with the image. ProgressBar2 goes on from `pages` to 2 x `pages`. A
// failed adapter call ends it at once; the frame it hit is not compared.
ReadBackMismatch ReadBack(FlashView& view, std::span<const std::uint8_t> image, int pages, int pageWords)
{
    ReadBackMismatch mismatch;
    const auto written = [&](int p) { return !PageIsBlank(image, p, pageWords); };
    const int framePages = ReadFramePages(pageWords);
    const std::uint32_t pageBytes = 2 * static_cast<std::uint32_t>(pageWords);
    int p = 0;
    while (p < pages) {
        if (!written(p)) {
            ++p;
            continue;
        }
        int n = 1;
        while (n < framePages && p + n < pages && written(p + n))
            ++n;
        const std::vector<std::uint8_t> bytes = ReadPages(p, n, pageWords);
        if (IspStopped)
            return mismatch;
        CompareWithImage(bytes, static_cast<std::uint32_t>(p) * pageBytes, image, mismatch);
        p += n;
        view.SetProgressPosition(pages + p);
        ProcessMessages();
    }
    // Blank pages at the end count as read too.
    if (pages > 0 && !written(pages - 1))
        view.SetProgressPosition(2 * pages);
    return mismatch;
}

// Writes the pages of the image that are not blank, one frame each. A
// failed adapter call ends it at once.
void WritePages(FlashView& view, std::span<const std::uint8_t> image, int pages, int pageWords)
{
    for (int p = 0; p < pages; ++p) {
        // The erase left a blank page blank: no frame and no wait for it.
        if (PageIsBlank(image, p, pageWords)) {
            view.SetProgressPosition(p + 1);
            continue;
        }
        IspFrameLen = 0;
        for (const std::uint8_t b : PageInstructions(image, p, pageWords))
            IspQueueByte(b);
        if (!IspSendFrame(kPageBaudRate))
            return;
        Delay(20); // the chip's page write
        view.SetProgressPosition(p + 1);
        Sleep(20);
        ProcessMessages();
        devices::SerialPurge();
    }
}

} // namespace

void ProgramFlash(FlashView& view, std::span<const std::uint8_t> image, std::int32_t imageTop, int pageWords)
{
    IspStopped = false;
    const bool answered = EnableSequence();
    ReadBackMismatch mismatch;
    if (!answered) {
        view.SetEdit6Text(kFlashFailed);
    } else {
        view.SetEdit6Text(kFlashBusy);
        ProcessMessages();
        IspExchangeByte(0x00);
        Delay(10);

        // Chip Erase; the chip's busy time is covered by the fixed wait.
        IspExchangeByte(0xAC);
        IspExchangeByte(0x80);
        IspExchangeByte(0x00);
        IspExchangeByte(0x00);
        Delay(10);

        // After a failed call the run skips its remaining steps.
        if (!IspStopped) {
            const int pages = PageCount(imageTop, pageWords);
            Sleep(100);
            view.SetProgressMax(2 * pages);
            WritePages(view, image, pages, pageWords);
            if (!IspStopped)
                mismatch = ReadBack(view, image, pages, pageWords);
        }
    }

    // Release: SCK low, then RESET alone high, which lets the chip start.
    // It gets one attempt also after a failed call, and stops at its own
    // first failed call; the bar goes back to 0 in any case.
    const bool stopped = IspStopped;
    IspStopped = false;
    IspDriveSck(false);
    Delay(50);
    IspDriveReset(true);
    Sleep(50);
    view.SetProgressPosition(0);
    Delay(50);
    IspBitBangOff();

    // Decided only now: a call of the release that failed fails the run too.
    if (answered) {
        const bool ok = !stopped && !IspStopped && mismatch.count == 0;
        view.SetEdit6Text(ok ? kFlashOk : kFlashFailed);
        // A stopped run compared no bytes after its failed call; its dialog
        // has told what went wrong.
        if (mismatch.count > 0 && !stopped)
            view.ShowReadBackError(ReadBackErrorText(mismatch));
    }
}

} // namespace isp
