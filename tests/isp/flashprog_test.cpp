#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/readback.h"
#include "isp/runguard.h"

#include "isp_fixture.h"

#include <algorithm>

namespace {

using isptest::Concat;
using isptest::DecodeQueued;
using isptest::EnableScript;
using isptest::FrameAnswer;
using isptest::Hex;
using isptest::ScriptFlashView;

constexpr int kPageWords = 64;
constexpr std::size_t kImageSize = 32768;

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
    } cases[] = {{0, 0x00, 0x00}, {5, 0x01, 0x40}, {249, 0x3E, 0x40}, {250, 0x3E, 0x80}, {255, 0x3F, 0xC0}};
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
    const auto image = PatternImage(32001);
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
    EXPECT_EQ(view.max, 512); // written and read back
    EXPECT_EQ(view.edit6, "  ok  ");
}

// The read-back instructions: for each word Read Program Memory low byte,
// then high byte, with the word address; the byte comes with the fourth.
TEST(ReadInstructions, LowThenHighByteOfEachWordWithItsAddress)
{
    const struct {
        int first, count;
    } cases[] = {{0, 1}, {5, 2}, {251, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto bytes = isp::ReadInstructions(c.first, c.count, kPageWords);
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(c.count) * 64 * 8);
        for (int i = 0; i < c.count * 64; ++i) {
            const int word = c.first * 64 + i;
            const auto h = static_cast<std::uint8_t>(word >> 8);
            const auto l = static_cast<std::uint8_t>(word & 0xFF);
            const std::vector<std::uint8_t> pair(bytes.begin() + 8 * i, bytes.begin() + 8 * i + 8);
            ASSERT_EQ(pair, (std::vector<std::uint8_t>{0x20, h, l, 0x00, 0x28, h, l, 0x00})) << "word " << word;
        }
    }
    EXPECT_EQ(isp::ReadFramePages(kPageWords), 5); // 5 x 12,288 frame bytes fit the 65,536-byte buffer
}

// One read-back frame on the wire, and the bytes picked out of its answer.
class ReadFrame : public isptest::RunFixture {};

TEST_F(ReadFrame, GoesOutSynchronouslyAt38400AndTakesEachByteFromItsFourthInstructionByte)
{
    std::vector<std::uint8_t> want(256);
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13));
    adapter.answer = [&](const std::vector<std::uint8_t>& written) {
        std::vector<std::uint8_t> answers(written.size() / 24, 0x00);
        for (std::size_t i = 0; i < want.size(); ++i)
            answers[4 * i + 3] = want[i];
        return FrameAnswer(answers);
    };
    isp::IspLatch = 0x00; // as the erase leaves it: RESET low

    const auto bytes = isp::ReadPages(7, 2, kPageWords);

    EXPECT_EQ(Script(), (std::vector<std::string>{"readback 24576"}));
    const auto frames = ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(DecodeQueued(frames[0]), isp::ReadInstructions(7, 2, kPageWords)); // RESET low throughout
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(dialogs, 0);
}

// Sampled one byte later (the pin state after SCK falls) or a byte earlier,
// every byte would come out inverted: FrameAnswer puts the opposite level
// into every received byte but the one that counts.
TEST_F(ReadFrame, OnlyTheByteAfterSckRoseCounts)
{
    const std::vector<std::uint8_t> answers = {0x00, 0xFF, 0x5A, 0x81};
    const auto received = FrameAnswer(answers);
    std::copy(received.begin(), received.end(), devices::UsbInBuffer);
    for (std::size_t m = 0; m < answers.size(); ++m)
        EXPECT_EQ(isp::IspSampledByte(static_cast<std::uint32_t>(24 * m)), answers[m]) << "byte " << m;
    // The exchange frame's extra leading byte: start 1 takes bytes 3, 6 ... 24.
    std::fill(devices::UsbInBuffer, devices::UsbInBuffer + 25, std::uint8_t{0xFF});
    devices::UsbInBuffer[24] = 0x00;
    EXPECT_EQ(isp::IspSampledByte(1), 0xFE);
}

TEST_F(FlashRun, SuccessfulRunWritesEachPageReadsThemBackAndShowsOkAfterTheRelease)
{
    Run(129); // two pages

    EXPECT_EQ(Script(), Concat({Prologue(),
                                {"max 4", "page 12384", "delay 20", "pos 1", "sleep 20", "pump", "page 12384",
                                 "delay 20", "pos 2", "sleep 20", "pump", "readback 24576", "pos 4", "pump"},
                                Release(),
                                {"edit6 '  ok  '"}}));
    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (int p = 0; p < 2; ++p)
        EXPECT_EQ(DecodeQueued(frames[static_cast<std::size_t>(p)]), isp::PageInstructions(image, p, kPageWords))
            << "page " << p;
    EXPECT_EQ(DecodeQueued(ReadFrames().at(0)), isp::ReadInstructions(0, 2, kPageWords));
    EXPECT_EQ(view.edit6, "  ok  ");
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.position, 0);
    EXPECT_EQ(isp::IspLatch, 0x08); // RESET high, SCK and MOSI low
    EXPECT_EQ(dialogs, 0);
}

TEST_F(FlashRun, FullImageIsReadBackFivePagesAFrame)
{
    Run(32768);

    const auto reads = ReadFrames();
    ASSERT_EQ(reads.size(), 52u); // 51 of five pages, one of the last
    EXPECT_EQ(reads.front().size(), 5u * 12288);
    EXPECT_EQ(DecodeQueued(reads.back()), isp::ReadInstructions(255, 1, kPageWords));
    const auto script = Script();
    EXPECT_EQ(std::count(script.begin(), script.end(), "pos 256"), 1);
    EXPECT_EQ(std::count(script.begin(), script.end(), "pos 512"), 1);
    EXPECT_EQ(script.back(), "edit6 '  ok  '");
    EXPECT_EQ(view.max, 512);
    EXPECT_EQ(view.position, 0);
}

TEST_F(FlashRun, ImageEndingAt32000SendsPage250WithFF)
{
    image = PatternImage(32001);
    Run(32001);

    const auto frames = PageFrames();
    ASSERT_EQ(frames.size(), 251u);
    const auto last = DecodeQueued(frames.back());
    ASSERT_EQ(last.size(), 516u);
    EXPECT_EQ(last[3], image[32000]);
    EXPECT_EQ(last[7], 0xFF);
    EXPECT_EQ(last[511], 0xFF);
    EXPECT_EQ(view.edit6, "  ok  "); // the 0xFF beyond the image read back as sent
}

// Pages all 0xFF are left as the erase left them: no frame, no wait, no
// read; the bar counts them all the same. A 2 KB boot section alone is 16
// pages of work out of 256.
TEST_F(FlashRun, BlankPagesAreNeitherWrittenNorReadButCounted)
{
    image.assign(32768, 0xFF);
    for (std::size_t a = 0x7800; a < 0x8000; ++a)
        image[a] = static_cast<std::uint8_t>(a * 3);
    image[0x7FFF] = 0x00;

    Run(32768);

    const auto script = Script();
    EXPECT_EQ(PageFrames().size(), 16u);
    EXPECT_EQ(std::count(script.begin(), script.end(), "delay 20"), 16);
    EXPECT_EQ(std::count(script.begin(), script.end(), "sleep 20"), 16);
    const auto reads = ReadFrames();
    ASSERT_EQ(reads.size(), 4u); // 5 + 5 + 5 + 1 pages
    EXPECT_EQ(DecodeQueued(reads.front()), isp::ReadInstructions(240, 5, kPageWords));
    EXPECT_EQ(DecodeQueued(reads.back()), isp::ReadInstructions(255, 1, kPageWords));
    EXPECT_EQ(view.max, 512);
    for (const int pos : {1, 240, 256, 501, 512})
        EXPECT_EQ(std::count(script.begin(), script.end(), "pos " + std::to_string(pos)), 1) << pos;
    EXPECT_EQ(view.edit6, "  ok  ");
    EXPECT_EQ(FlashFromFrames(), image);
}

TEST_F(FlashRun, ABlankPageSplitsTheReadBackAndTrailingBlankPagesAreCounted)
{
    std::fill(image.begin() + 2 * 128, image.begin() + 3 * 128, std::uint8_t{0xFF}); // page 2
    std::fill(image.begin() + 4 * 128, image.begin() + 5 * 128, std::uint8_t{0xFF}); // page 4

    Run(5 * 128);

    const auto reads = ReadFrames();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(DecodeQueued(reads[0]), isp::ReadInstructions(0, 2, kPageWords));
    EXPECT_EQ(DecodeQueued(reads[1]), isp::ReadInstructions(3, 1, kPageWords));
    const auto script = Script();
    const std::vector<std::string> tail(std::find(script.begin(), script.end(), "readback 24576"), script.end());
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 7),
              (std::vector<std::string>{"readback 24576", "pos 7", "pump", "readback 12288", "pos 9", "pump", "pos 10"}));
    EXPECT_EQ(view.edit6, "  ok  ");
}

// Worn cells keep 0xFF: the run ends " Fehler" after the release, with one
// box naming the first difference and how many bytes differ.
TEST_F(FlashRun, ByteThatReadsBackOtherwiseFailsTheRunWithOneBox)
{
    const struct {
        std::set<std::uint32_t> worn;
        std::string text;
    } cases[] = {
        {{0x0123}, "an Adresse 0x0123 steht 0xFF statt 0x" + Hex(PatternImage()[0x123]) + ". 1 Byte weicht ab."},
        {{0x7FFF, 0x0200, 0x4000},
         "an Adresse 0x0200 steht 0xFF statt 0x" + Hex(PatternImage()[0x200]) + ". 3 Bytes weichen ab."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::ResetProgrammingState();
        adapter.calls.clear();
        view.boxes.clear();
        worn = c.worn;

        Run(32768);

        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0], "Der Flash stimmt nicht mit der HEX-Datei \xFC" "berein: " + c.text);
        const auto script = Script();
        EXPECT_EQ(std::vector<std::string>(script.end() - 2, script.end()),
                  (std::vector<std::string>{"edit6 ' Fehler'", "box"}));
        EXPECT_EQ(view.position, 0);
        EXPECT_EQ(dialogs, 0);
    }
}

TEST_F(FlashRun, BoardAbsentShowsFehlerWithoutEraseAndStillReleases)
{
    chip = [](int, std::uint8_t) { return std::uint8_t{0xFF}; };

    Run(32000);

    EXPECT_EQ(Script(), Concat({EnableScript("80", "80", "88"), {"edit6 ' Fehler'"}, Release()}));
    EXPECT_EQ(view.edit6, " Fehler");
    EXPECT_EQ(view.max, -1);
    EXPECT_EQ(view.position, 0);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(FlashRun, NothingLoadedErasesAndShowsOk)
{
    Run(0);

    EXPECT_EQ(Script(), Concat({Prologue(), {"max 0"}, Release(), {"edit6 '  ok  '"}}));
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
// pages, after the read-back) starts nothing and leaves the run's stream
// unchanged.
TEST_F(FlashRun, FuseClickDuringARunStartsNothing)
{
    int refused = 0;
    const testsupport::WithSeams clicking([&](isp::Seams& s) {
        s.messagePump = [&] {
            Mark("pump");
            struct NoView final : isp::FuseView {
                void SetFuseResult(isp::FuseBox, const std::string&) override { ADD_FAILURE() << "box written"; }
            } other;
            if (!isp::FuseButtonClick(isp::FuseButton::ProgBoot, other))
                ++refused;
        };
    });

    Run(129);

    EXPECT_EQ(refused, 6); // two in the enable sequence, one before the erase, one after each page and the read-back
    EXPECT_EQ(PageFrames().size(), 2u);
    EXPECT_EQ(view.edit6, "  ok  ");
}

} // namespace
