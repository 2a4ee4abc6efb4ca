#include "isp/flashprog.h"

#include "devices/d2xxunit.h"
#include "devices/rscom.h"
#include "isp/enable.h"
#include "isp/isplink.h"
#include "isp/pacing.h"

namespace isp {

namespace {

std::uint8_t ImageByte(std::span<const std::uint8_t> image, std::size_t address)
{
    return address < image.size() ? image[address] : std::uint8_t{0xFF};
}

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

void ProgramFlash(FlashView& view, std::span<const std::uint8_t> image, std::int32_t imageTop, int pageWords)
{
    if (!EnableSequence()) {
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
        view.SetProgressMax(pages);

        for (int p = 0; p < pages; ++p) {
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
        view.SetEdit6Text(kFlashOk);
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
}

} // namespace isp
