// The real window under a steady stream at the line rate of each baud rate
// from 115200 up: the far end of the pseudo-terminal sends numbered lines,
// paced as a UART at that rate would send them, while the user types into
// the text send box. Every line must reach the views, in order and without a
// gap, and every typed character must reach the far end.
//
// The far end keeps the pace itself; nothing here depends on how fast the
// machine is: a slow window only makes the run longer (the pseudo-terminal
// holds what waits), and the time-outs are hang guards.
#include "tests/app/terminal_window.h"

#include "tests/support/watched_port_line.h"

#include <QTest>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace terminal_e2e;

constexpr double kSecondsPerRate = 2.0;

std::string NumberedLine(int n)
{
    char line[32];
    std::snprintf(line, sizeof line, "Zeile %06d\r\n", n);
    return line;
}

// The device port, keeping every byte the receive poll takes from it.
class KeepingLine final : public testsupport::WatchedPortLine {
public:
    std::string read;
    int purges = 0;

private:
    void OnByte(unsigned char byte) override { read.push_back(static_cast<char>(byte)); }
    void OnPurge(std::uint32_t) override { ++purges; }
};

// The board: sends `lines` numbered lines at `bytesPerSecond` on one thread
// and collects what the window sends on another.
class FarEnd {
public:
    FarEnd(int master, double bytesPerSecond, int lines)
        : master_(master), rate_(bytesPerSecond), lines_(lines)
    {
        sender_ = std::thread([this] { Send(); });
        receiver_ = std::thread([this] { Receive(); });
    }
    ~FarEnd() { Stop(); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    bool SendingDone() const { return done_; }
    void Stop()
    {
        stop_ = true;
        if (sender_.joinable())
            sender_.join();
        if (receiver_.joinable())
            receiver_.join();
    }
    std::string Received()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Send()
    {
        using Clock = std::chrono::steady_clock;
        // At most 20 ms worth at once: after a stall the far end goes on at
        // the line rate instead of bursting to catch up, as a UART would.
        const double most = rate_ * 0.02;
        auto start = Clock::now();
        double sent = 0;
        for (int n = 0; n < lines_ && !stop_;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            double due = std::chrono::duration<double>(Clock::now() - start).count() * rate_ - sent;
            if (due > most) {
                start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((due - most) / rate_));
                due = most;
            }
            std::string chunk;
            while (n < lines_ && static_cast<double>(chunk.size()) < due)
                chunk += NumberedLine(n++);
            std::size_t at = 0;
            while (at < chunk.size() && !stop_) {
                const ssize_t w = ::write(master_, chunk.data() + at, chunk.size() - at);
                if (w <= 0)
                    return;
                at += static_cast<std::size_t>(w);
            }
            sent += static_cast<double>(chunk.size());
        }
        done_ = true;
    }
    void Receive()
    {
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0 || !(entry.revents & POLLIN))
                continue;
            char chunk[256];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            const std::lock_guard<std::mutex> lock(mutex_);
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    const int master_;
    const double rate_;
    const int lines_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread sender_;
    std::thread receiver_;
};

class TerminalFlood : public TerminalWindow, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        terminal::SetSerialLine(&line_);
        TerminalWindow::SetUp();
    }
    void TearDown() override
    {
        TerminalWindow::TearDown();
        terminal::SetSerialLine(nullptr);
    }

    KeepingLine line_;
};

TEST_P(TerminalFlood, EveryLineArrivesAndTypedTextGoesOutWhole)
{
    const int baud = GetParam();
    OpenTerminalOnCom3();
    // The rate as the user sets it: 115200 is an entry of the box, the
    // higher rates are typed into it.
    if (baud == 115200)
        form_.BaudSel.setCurrentIndex(8);
    else
        form_.BaudSel.setEditText(QString::number(baud));
    ASSERT_EQ(pty_.SlaveRate(), static_cast<std::uint32_t>(baud));

    const double bytesPerSecond = baud / 10.0; // 8 data bits, start and stop
    const int lines = static_cast<int>(bytesPerSecond * kSecondsPerRate / NumberedLine(0).size());
    std::string stream;
    for (int n = 0; n < lines; ++n)
        stream += NumberedLine(n);

    FarEnd board(pty_.master(), bytesPerSecond, lines);
    // The user types while the lines come in, a key every few passes of the
    // event loop; the text has keys of the keyboard map and other characters.
    form_.MemoTextOut.setFocus();
    const QString typed = QString::fromUtf8("Hallo Welt, 0123456789! äöü ß € Ende");
    Bytes typedBytes;
    for (const QChar ch : typed) {
        Pump(20);
        if (ch.unicode() < 0x80) {
            QTest::keyClick(&form_.MemoTextOut, ch.toLatin1());
            typedBytes.push_back(static_cast<std::uint8_t>(ch.unicode()));
        } else {
            TypeText(form_.MemoTextOut, QString(ch));
            typedBytes.push_back(ch.unicode() == 0x20AC ? 0x80 : static_cast<std::uint8_t>(ch.unicode()));
        }
    }
    EXPECT_EQ(form_.MemoTextOut.toPlainText(), typed);

    ASSERT_TRUE(WaitFor([&] { return board.SendingDone() && line_.read.size() >= stream.size(); }, 120000))
        << "read " << line_.read.size() << " of " << stream.size();
    ASSERT_TRUE(WaitFor([&] { return board.Received().size() >= typedBytes.size(); }, 10000));
    board.Stop();

    // Every byte the board sent was taken from the port, in order; nothing
    // was purged; and the user's text reached the board whole.
    EXPECT_EQ(line_.purges, 1) << "only the tab entry purges";
    EXPECT_TRUE(line_.read == stream) << "the bytes read differ from the lines sent";
    const std::string received = board.Received();
    EXPECT_EQ(Bytes(received.begin(), received.end()), typedBytes);

    // The text view shows the newest lines, each in turn, up to the last.
    Lines shown;
    ASSERT_TRUE(WaitFor([&] {
        shown = Shown(form_.MemoTextIn);
        return shown.size() >= 2 && shown[shown.size() - 2] == "Zeile " + std::string(NumberedLine(lines - 1), 6, 6) + "\r";
    }));
    EXPECT_EQ(shown.back(), "");
    const int first = lines - static_cast<int>(shown.size() - 1);
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        const std::string want = NumberedLine(first + static_cast<int>(i));
        ASSERT_EQ(shown[i], want.substr(0, want.size() - 1)) << "line " << i << " of the text view";
    }
    std::printf("[ figures  ] %d baud: %d lines, %zu bytes, all shown in order; %zu typed bytes sent whole\n", baud,
                lines, stream.size(), typedBytes.size());
}

INSTANTIATE_TEST_SUITE_P(LineRates, TerminalFlood, ::testing::Values(115200, 230400, 460800, 921600),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "At" + std::to_string(info.param) + "Baud";
                         });

} // namespace
