#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/runguard.h"

#include "isp_fixture.h"

#include <algorithm>

namespace {

using isptest::Concat;
using isptest::DecodeQueued;
using isptest::EnableScript;
using isptest::Hex;

constexpr int kPageWords = 64;
constexpr std::size_t kImageSize = 32001;

// Records the view's calls into the fixture's script.
struct ScriptFlashView final : isp::FlashView {
    std::function<void(const std::string&)> mark;
    std::string edit6 = "old";
    int max = -1;
    int position = 0;
    void SetEdit6Text(const std::string& text) override
    {
        edit6 = text;
        mark("edit6 '" + text + "'");
    }
    void SetProgressMax(int m) override
    {
        max = m;
        mark("max " + std::to_string(m));
    }
    void SetProgressPosition(int p) override
    {
        position = p;
        mark("pos " + std::to_string(p));
    }
};

// An image whose bytes differ from their neighbours and from 0xFF.
std::vector<std::uint8_t> PatternImage(std::size_t size = kImageSize)
{
    std::vector<std::uint8_t> image(size);
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>((a * 7 + a / 256) % 251);
    return image;
}

std::vector<std::string> Release()
{
    return {"drive 00", "delay 50", "drive 08", "sleep 50", "pos 0", "delay 50", "bitbang off"};
}

class FlashRun : public isptest::RunFixture {
protected:
    ScriptFlashView view;
    std::vector<std::uint8_t> image = PatternImage();

    void SetUp() override
    {
        RunFixture::SetUp();
        view.mark = [this](const std::string& s) { Mark(s); };
    }

    void Run(std::int32_t top)
    {
        const isp::RunGuard guard;
        ASSERT_TRUE(guard.Acquired());
        isp::ProgramFlash(view, image, top, kPageWords);
    }

    std::vector<std::string> Prologue() const
    {
        return Concat({EnableScript("80", "80", "88"),
                       {"edit6 ' ........'", "pump", "xchg 00", "delay 10", "xchg AC", "xchg 80", "xchg 00",
                        "xchg 00", "delay 10", "sleep 100"}});
    }
};

TEST(PageCount, IsTheSmallestNumberOfPagesHoldingTheImage)
{
    const std::pair<std::int32_t, int> cases[] = {{0, 0},     {1, 1},       {127, 1},     {128, 1},
                                                  {129, 2},   {256, 2},     {32000, 250}, {32001, 251},
                                                  {32767, 256}, {32768, 256}};
    for (const auto& [top, pages] : cases)
        EXPECT_EQ(isp::PageCount(top, kPageWords), pages) << "FlashImageTop " << top;
}

// The instruction bytes of a page: 64 load pairs with the page's words,
// then Write Program Memory Page with the word address of its first word.
TEST(PageInstructions, LoadPairsThenWriteWithTheWordAddress)
{
    const auto image = PatternImage();
    const struct {
        int page;
        std::uint8_t addrHigh, addrLow;
    } cases[] = {{0, 0x00, 0x00}, {5, 0x01, 0x40}, {249, 0x3E, 0x40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const auto bytes = isp::PageInstructions(image, c.page, kPageWords);
        ASSERT_EQ(bytes.size(), 516u);
        for (int i = 0; i < 64; ++i) {
            const std::size_t at = static_cast<std::size_t>(c.page) * 128 + 2 * static_cast<std::size_t>(i);
            const std::vector<std::uint8_t> pair(bytes.begin() + 8 * i, bytes.begin() + 8 * i + 8);
            const std::vector<std::uint8_t> expected = {0x40, 0x00, static_cast<std::uint8_t>(i), image[at],
                                                        0x48, 0x00, static_cast<std::uint8_t>(i), image[at + 1]};
            ASSERT_EQ(pair, expected) << "word " << i;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
                  (std::vector<std::uint8_t>{0x4C, c.addrHigh, c.addrLow, 0x00}));
    }
}

// Page 250 holds only image byte 32,000; the rest lies beyond the image
// and goes out as 0xFF (under AddressSanitizer a read past it would fail).
TEST(PageInstructions, LastPageSendsFFBeyondTheImage)
{
    const auto image = PatternImage();
    const auto bytes = isp::PageInstructions(image, 250, kPageWords);
    ASSERT_EQ(bytes.size(), 516u);
    EXPECT_EQ(bytes[3], image[32000]);
    for (int i = 0; i < 64; ++i) {
        if (i > 0) {
            EXPECT_EQ(bytes[8 * i + 3], 0xFF) << "word " << i;
        }
        EXPECT_EQ(bytes[8 * i + 7], 0xFF) << "word " << i;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
              (std::vector<std::uint8_t>{0x4C, 0x3E, 0x80, 0x00}));
}

// The whole flash, boot section included: 256 frames; pages 250 to 255
// carry their numbers in Write Program Memory Page (word addresses 0x3E80
// to 0x3FC0), and the last frame ends with the image's last two bytes.
TEST_F(FlashRun, WholeFlashSends256FramesUpToPage255)
{
    image = PatternImage(32768);

    Run(32768);

    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 256u);
    const std::uint8_t low[] = {0x80, 0xC0, 0x00, 0x40, 0x80, 0xC0};
    for (int p = 250; p <= 255; ++p) {
        SCOPED_TRACE(p);
        const auto bytes = DecodeQueued(frames[static_cast<std::size_t>(p)]);
        EXPECT_EQ(bytes, isp::PageInstructions(image, p, kPageWords));
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
                  (std::vector<std::uint8_t>{0x4C, static_cast<std::uint8_t>(p / 4), low[p - 250], 0x00}));
    }
    const auto last = DecodeQueued(frames.back());
    ASSERT_EQ(last.size(), 516u);
    EXPECT_EQ(last[8 * 63 + 3], image[32766]);
    EXPECT_EQ(last[8 * 63 + 7], image[32767]);
    EXPECT_EQ(view.max, 256);
    EXPECT_EQ(view.edit6, "  ok  ");
}

TEST_F(FlashRun, SuccessfulRunErasesSendsEachPageAsOneFrameAndReleases)
{
    Run(129); // two pages

    EXPECT_EQ(Script(), Concat({Prologue(),
                                {"max 2", "page 12384", "delay 20", "pos 1", "sleep 20", "pump", "page 12384",
                                 "delay 20", "pos 2", "sleep 20", "pump", "edit6 '  ok  '"},
                                Release()}));
    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (int p = 0; p < 2; ++p)
        EXPECT_EQ(DecodeQueued(frames[static_cast<std::size_t>(p)]), isp::PageInstructions(image, p, kPageWords))
            << "page " << p;
    EXPECT_EQ(view.edit6, "  ok  ");
    EXPECT_EQ(view.position, 0);
    EXPECT_EQ(isp::IspLatch, 0x08); // RESET high, SCK and MOSI low
    EXPECT_EQ(dialogs, 0);
}

TEST_F(FlashRun, FullImageSends250FramesEndingWithPage249)
{
    Run(32000);

    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 250u);
    const auto last = DecodeQueued(frames.back());
    EXPECT_EQ(last, isp::PageInstructions(image, 249, kPageWords));
    EXPECT_EQ(std::vector<std::uint8_t>(last.end() - 4, last.end()),
              (std::vector<std::uint8_t>{0x4C, 0x3E, 0x40, 0x00}));
    const auto script = Script();
    EXPECT_EQ(std::count(script.begin(), script.end(), "pos 250"), 1);
    EXPECT_EQ(script.back(), "bitbang off");
    EXPECT_EQ(view.max, 250);
    EXPECT_EQ(view.position, 0);
    EXPECT_EQ(view.edit6, "  ok  ");
}

TEST_F(FlashRun, ImageEndingAt32000SendsPage250WithFF)
{
    Run(32001);

    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 251u);
    const auto last = DecodeQueued(frames.back());
    ASSERT_EQ(last.size(), 516u);
    EXPECT_EQ(last[3], image[32000]);
    EXPECT_EQ(last[7], 0xFF);
    EXPECT_EQ(last[511], 0xFF);
}

TEST_F(FlashRun, BoardAbsentShowsFehlerWithoutEraseAndStillReleases)
{
    chip = [](int, std::uint8_t) { return std::uint8_t{0xFF}; };

    Run(32000);

    EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), {"edit6 ' Fehler'"}, Release()}));
    EXPECT_EQ(view.edit6, " Fehler");
    EXPECT_EQ(view.max, -1);
    EXPECT_EQ(view.position, 0);
}

TEST_F(FlashRun, NothingLoadedErasesAndShowsOk)
{
    Run(0);

    EXPECT_EQ(Script(), Concat({Prologue(), {"max 0", "edit6 '  ok  '"}, Release()}));
}

TEST_F(FlashRun, RunAfterARunStartsWithResetHigh)
{
    Run(1);
    adapter.calls.clear();
    previous = 0;

    Run(1);

    const auto script = Script();
    ASSERT_GE(script.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(script.begin(), script.begin() + 13), EnableScript("08", "00", "08"));
}

// A fuse click arriving at the run's pumps (before the erase, between
// pages) starts nothing and leaves the run's stream unchanged.
TEST_F(FlashRun, FuseClickDuringARunStartsNothing)
{
    int refused = 0;
    isp::SetMessagePump([&] {
        Mark("pump");
        struct NoView final : isp::FuseView {
            void SetFuseResult(isp::FuseBox, const std::string&) override { ADD_FAILURE() << "box written"; }
        } other;
        if (!isp::FuseButtonClick(isp::FuseButton::ProgBoot, other))
            ++refused;
    });

    Run(129);

    EXPECT_EQ(refused, 5); // two in the enable sequence, one before the erase, one after each page
    EXPECT_EQ(PageFrames().size(), 2u);
    EXPECT_EQ(view.edit6, "  ok  ");
}

} // namespace
