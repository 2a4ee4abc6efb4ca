// A fixture for the programming runs: the recording adapter with a small
// chip model answering on MISO, and the run's waits, sleeps and message
// pumps recorded into the same call list, so that a test reads the whole
// run as one script of tokens ("drive 80", "xchg AC", "delay 50", ...).
#pragma once

#include "devices/d2xxunit.h"
#include "isp/enable.h"
#include "isp/flashprog.h"
#include "isp/isplink.h"
#include "isp/pacing.h"
#include "tests/support/isp_client.h"
#include "tests/support/recording_adapter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace isptest {

inline std::string Hex(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// The 25-byte exchange frame for `value`: 0x00, then three bytes a bit.
inline std::vector<std::uint8_t> ExchangeFrame(std::uint8_t value)
{
    std::vector<std::uint8_t> f{0x00};
    for (int k = 7; k >= 0; --k) {
        const std::uint8_t mosi = ((value >> k) & 1) ? 0x80 : 0x00;
        f.insert(f.end(), {mosi, static_cast<std::uint8_t>(mosi | 0x40), mosi});
    }
    return f;
}

// Decodes a queued frame (24 bytes a data byte) back into the data bytes;
// fails the test when a bit's three bytes are not MOSI, SCK high, SCK low
// with RESET low throughout.
inline std::vector<std::uint8_t> DecodeQueued(const std::vector<std::uint8_t>& frame)
{
    std::vector<std::uint8_t> out;
    EXPECT_EQ(frame.size() % 24, 0u);
    for (std::size_t at = 0; at + 24 <= frame.size(); at += 24) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::uint8_t a = frame[at + 3 * k];
            const std::uint8_t b = frame[at + 3 * k + 1];
            const std::uint8_t c = frame[at + 3 * k + 2];
            EXPECT_EQ(a & 0x48, 0) << "SCK or RESET high at frame byte " << at + 3 * k;
            EXPECT_EQ(b, a | 0x40) << "at frame byte " << at + 3 * k + 1;
            EXPECT_EQ(c, a) << "at frame byte " << at + 3 * k + 2;
            v = 2 * v + ((a & 0x80) ? 1 : 0);
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The answer to a synchronous frame of queued data bytes (24 frame bytes
// each) in which data byte m is answered by answers[m]: the chip samples
// before it applies each byte, so bit k of data byte m is MISO in received
// byte 24m + 3k + 2. Every other received byte carries the opposite level,
// which whoever samples must not look at.
inline std::vector<std::uint8_t> FrameAnswer(const std::vector<std::uint8_t>& answers)
{
    std::vector<std::uint8_t> r(answers.size() * 24);
    for (std::size_t m = 0; m < answers.size(); ++m)
        for (std::size_t k = 0; k < 8; ++k) {
            const bool bit = ((answers[m] >> (7 - k)) & 1) != 0;
            const std::uint8_t level = bit ? 0xFF : static_cast<std::uint8_t>(0xFF & ~0x20);
            const std::uint8_t noise = bit ? static_cast<std::uint8_t>(0xFF & ~0x20) : 0xFF;
            r[24 * m + 3 * k] = noise;
            r[24 * m + 3 * k + 1] = noise;
            r[24 * m + 3 * k + 2] = level;
        }
    return r;
}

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
    std::vector<std::string> boxes;
    void ShowReadBackError(const std::string& text) override
    {
        boxes.push_back(text);
        mark("box");
    }
};

class RunFixture : public ::testing::Test {
protected:
    testsupport::RecordingAdapter adapter;
    // Answer to the n-th exchange (0-based) given the byte sent. By default
    // a chip that shifts back the byte it received before, as the part
    // does once in programming mode (so 0x53 comes back with the third
    // enable byte and 0xA8 with the third high-fuse byte), keeps the fuses
    // written to it (unless fusesStuck) and gives them with the fourth byte
    // of Read Fuse bits and Read Fuse High bits.
    std::function<std::uint8_t(int n, std::uint8_t sent)> chip;
    int exchanges = 0;
    int dialogs = 0;
    std::uint8_t previous = 0;
    std::array<std::uint8_t, 3> history{};  // the last three bytes exchanged, oldest first
    std::uint8_t lowFuse = 0xE1;
    std::uint8_t highFuse = 0x99;
    bool fusesStuck = false;
    // Flash byte addresses that read 0xFF whatever was written: worn cells.
    std::set<std::uint32_t> worn;
    // Installed in SetUp, once the members the seams call into exist.
    std::optional<testsupport::IspClient> client;

    std::uint8_t DefaultChip(std::uint8_t sent)
    {
        std::uint8_t out = previous;
        if (history[0] == 0x50 && history[1] == 0x00)
            out = lowFuse;
        else if (history[0] == 0x58 && history[1] == 0x08)
            out = highFuse;
        else if (history[0] == 0xAC && history[1] == 0xA0 && !fusesStuck)
            lowFuse = sent;
        else if (history[0] == 0xAC && history[1] == 0xA8 && !fusesStuck)
            highFuse = sent;
        history = {history[1], history[2], sent};
        previous = sent;
        return out;
    }

    // The flash as the page frames sent so far leave it (erased first).
    std::vector<std::uint8_t> FlashFromFrames() const
    {
        std::vector<std::uint8_t> flash(32768, 0xFF);
        std::vector<std::uint8_t> buffer(128, 0xFF);
        for (const auto& frame : PageFrames()) {
            // The data bytes as MOSI carries them (DecodeQueued checks the
            // frame's shape; this runs for every read-back frame).
            std::vector<std::uint8_t> bytes(frame.size() / 24);
            for (std::size_t m = 0; m < bytes.size(); ++m)
                for (std::size_t k = 0; k < 8; ++k)
                    bytes[m] = static_cast<std::uint8_t>(2 * bytes[m] + ((frame[24 * m + 3 * k] & 0x80) ? 1 : 0));
            for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                const std::uint8_t op = bytes[at];
                if (op == 0x40 || op == 0x48)
                    buffer[2 * (bytes[at + 2] & 63u) + (op == 0x48 ? 1 : 0)] = bytes[at + 3];
                if (op == 0x4C) {
                    const std::size_t word = (static_cast<std::size_t>(bytes[at + 1]) << 8 | bytes[at + 2]) & ~63u;
                    for (std::size_t i = 0; i < 128 && 2 * word + i < flash.size(); ++i)
                        flash[2 * word + i] = buffer[i];
                    buffer.assign(128, 0xFF);
                }
            }
        }
        for (const std::uint32_t a : worn)
            if (a < flash.size())
                flash[a] = 0xFF;
        return flash;
    }

    // A read-back frame answered from FlashFromFrames(): the byte of each
    // Read Program Memory instruction with its fourth byte, the byte sent
    // before with the others.
    std::vector<std::uint8_t> ReadFrameAnswer(const std::vector<std::uint8_t>& written) const
    {
        const auto bytes = DecodeQueued(written);
        const auto flash = FlashFromFrames();
        std::vector<std::uint8_t> answers(bytes.size(), 0);
        for (std::size_t m = 0; m < bytes.size(); ++m) {
            if (m % 4 != 3)
                continue;
            const std::uint8_t op = bytes[m - 3];
            const std::size_t word = static_cast<std::size_t>(bytes[m - 2]) << 8 | bytes[m - 1];
            answers[m] = op == 0x20 ? flash[2 * word] : op == 0x28 ? flash[2 * word + 1] : 0x00;
        }
        return FrameAnswer(answers);
    }

    static std::uint8_t FrameValue(const std::vector<std::uint8_t>& w)
    {
        unsigned v = 0;
        for (int k = 0; k < 8; ++k)
            v = 2 * v + ((w.size() > static_cast<std::size_t>(1 + 3 * k) && (w[1 + 3 * k] & 0x80)) ? 1 : 0);
        return static_cast<std::uint8_t>(v);
    }

    // MISO for data bit k goes into received byte 3k+3; all other received
    // bytes carry every bit set, which the link must ignore.
    static std::vector<std::uint8_t> Answer(std::uint8_t value)
    {
        std::vector<std::uint8_t> r(25, 0xFF & ~0x20);
        for (int k = 0; k < 8; ++k)
            r[static_cast<std::size_t>(3 * k + 3)] = ((value >> (7 - k)) & 1) ? 0xFF : static_cast<std::uint8_t>(0xFF & ~0x20);
        return r;
    }

    void SetUp() override
    {
        chip = [this](int, std::uint8_t sent) { return DefaultChip(sent); };
        adapter.answer = [this](const std::vector<std::uint8_t>& written) {
            if (written.size() != 25)
                return ReadFrameAnswer(written);
            const std::uint8_t sent = FrameValue(written);
            return Answer(chip(exchanges++, sent));
        };
        client.emplace(isp::Seams{
            .adapter = &adapter,
            .errorDialog = [this](const std::string&) { ++dialogs; },
            .messagePump = [this] { Mark("pump"); },
            .delay = [this](double ms) { Mark("delay " + std::to_string(static_cast<int>(ms))); },
            .sleep = [this](int ms) { Mark("sleep " + std::to_string(ms)); },
        });
    }

    void TearDown() override { client.reset(); }

    // Puts a non-adapter event into the call list, in order with the rest.
    void Mark(const std::string& what) { adapter.calls.push_back({"mark:" + what, {}, 0, 0}); }

    // The recorded calls as a script. The adapter sequences of the link are
    // folded into one token each; anything else stays visible as it is.
    std::vector<std::string> Script() const
    {
        std::vector<std::string> out;
        const auto& c = adapter.calls;
        std::size_t i = 0;
        auto is = [&](std::size_t at, const char* op) { return at < c.size() && c[at].op == op; };
        while (i < c.size()) {
            if (c[i].op.rfind("mark:", 0) == 0) {
                out.push_back(c[i].op.substr(5));
                ++i;
                continue;
            }
            if (is(i, "open") && is(i + 1, "mode") && c[i + 1].mask == 0xC8) {
                const auto mode = c[i + 1].value;
                if (mode == 0 && is(i + 2, "close")) {
                    out.push_back("bitbang off");
                    i += 3;
                    continue;
                }
                if (is(i + 2, "rate") && is(i + 3, "write")) {
                    const auto rate = c[i + 2].value;
                    const auto& w = c[i + 3].bytes;
                    if (mode == 1 && rate == 9600 && w.size() == 1 && is(i + 4, "close")) {
                        out.push_back("drive " + Hex(w[0]));
                        i += 5;
                        continue;
                    }
                    if (mode == 4 && rate == 9600 && w.size() == 25 && is(i + 4, "read") && c[i + 4].value == 25 &&
                        is(i + 5, "close") && w == ExchangeFrame(FrameValue(w))) {
                        out.push_back("xchg " + Hex(FrameValue(w)));
                        i += 6;
                        continue;
                    }
                    if (mode == 1 && rate == 38400 && is(i + 4, "close")) {
                        out.push_back("page " + std::to_string(w.size()));
                        i += 5;
                        continue;
                    }
                    if (mode == 4 && rate == 38400 && is(i + 4, "read") && c[i + 4].value == w.size() &&
                        is(i + 5, "close")) {
                        out.push_back("readback " + std::to_string(w.size()));
                        i += 6;
                        continue;
                    }
                }
            }
            out.push_back("?" + c[i].op + " " + std::to_string(c[i].value));
            ++i;
        }
        return out;
    }

    // The bytes of the page frames (asynchronous, at 38400), in order.
    std::vector<std::vector<std::uint8_t>> PageFrames() const { return FramesAt38400(1); }
    // The bytes of the read-back frames (synchronous, at 38400), in order.
    std::vector<std::vector<std::uint8_t>> ReadFrames() const { return FramesAt38400(4); }

    std::vector<std::vector<std::uint8_t>> FramesAt38400(std::uint32_t mode) const
    {
        std::vector<std::vector<std::uint8_t>> out;
        const auto& c = adapter.calls;
        for (std::size_t i = 1; i + 1 < c.size(); ++i)
            if (c[i].op == "rate" && c[i].value == 38400 && c[i + 1].op == "write" && c[i - 1].op == "mode" &&
                c[i - 1].value == mode)
                out.push_back(c[i + 1].bytes);
        return out;
    }
};

// The script of the enable sequence from a given latch, and of its end.
inline std::vector<std::string> EnableScript(const std::string& firstDrive, const std::string& pulseLow,
                                             const std::string& pulseHigh)
{
    return {"pump",       "drive " + firstDrive, "delay 50",  "drive " + pulseLow, "delay 50",
            "drive " + pulseHigh, "delay 50",    "drive " + pulseLow, "delay 50", "xchg AC",
            "xchg 53",    "xchg 00",             "pump"};
}

inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace isptest
