#include "isp/flashprog.h"

#include "devices/d2xxunit.h"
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

namespace {

void SendPageFrame()
{
    devices::UsbOpen();
    devices::UsbSetBitMode(kDirectionMask, 1);
    devices::UsbBaudRate = kPageBaudRate;
    devices::UsbSetBaudRate();
    devices::UsbWrite(static_cast<std::uint32_t>(IspFrameLen));
    devices::UsbClose();
}

} // namespace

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
// with the image. ProgressBar2 goes on from `pages` to 2 x `pages`.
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

} // namespace

void ProgramFlash(FlashView& view, std::span<const std::uint8_t> image, std::int32_t imageTop, int pageWords)
{
    const std::uint32_t failuresBefore = devices::UsbFailures;
    const bool answered = EnableSequence();
    ReadBackMismatch mismatch;
    bool readBackFailed = false;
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

        const int pages = PageCount(imageTop, pageWords);
        Sleep(100);
        view.SetProgressMax(2 * pages);

        for (int p = 0; p < pages; ++p) {
            // The erase left a blank page blank: no frame and no wait for it.
            if (PageIsBlank(image, p, pageWords)) {
                view.SetProgressPosition(p + 1);
                continue;
            }
            IspFrameLen = 0;
            for (const std::uint8_t b : PageInstructions(image, p, pageWords))
                IspQueueByte(b);
            SendPageFrame();
            Delay(20); // the chip's page write
            view.SetProgressPosition(p + 1);
            Sleep(20);
            ProcessMessages();
            devices::SerialPurge();
        }

        const std::uint32_t failuresBeforeRead = devices::UsbFailures;
        mismatch = ReadBack(view, image, pages, pageWords);
        readBackFailed = devices::UsbFailures != failuresBeforeRead;
    }

    // Release: SCK low, then RESET alone high, which lets the chip start.
    IspDriveSck(false);
    Delay(50);
    IspDriveReset(true);
    Sleep(50);
    view.SetProgressPosition(0);
    Delay(50);
    devices::UsbOpen();
    devices::UsbSetBitMode(kDirectionMask, 0);
    devices::UsbClose();

    // Decided only now: a call of the release that failed fails the run too.
    if (answered) {
        const bool ok = mismatch.count == 0 && devices::UsbFailures == failuresBefore;
        view.SetEdit6Text(ok ? kFlashOk : kFlashFailed);
        // Bytes read through a failing adapter prove nothing about the flash;
        // its own dialogs have told what went wrong.
        if (mismatch.count > 0 && !readBackFailed)
            view.ShowReadBackError(ReadBackErrorText(mismatch));
    }
}

} // namespace isp
