// Feeds Timer1Timer random bytes through the window's own memos (the Qt line
// model) until both receive views have reached their bound, then compares
// ticks of 500 bytes on empty and on full views. Figures are ratios against
// baselines of the same run: the 115200-baud line rate (11,520 bytes/s) and
// the empty-view tick.
//
// The views put their changes into the document in batches at most every
// few dozen milliseconds, so most ticks of a flood write no batch; a second
// pair of figures times ticks that each end with both views' batch written
// and shown, the cost of a tick in the running window (100 ms apart).
#include "app/memo.h"
#include "app/qtlinemodel.h"
#include "bench/runtime_dir/runtime_dir.h"
#include "terminal/serialline.h"
#include "terminal/terminal.h"
#include "tests/support/fake_serial_line.h"
#include "tests/support/fake_terminal_view.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr double kLineRate = 11520.0; // bytes per second at 115200 baud
constexpr std::size_t kTickBytes = 500;

app::Memo& ReceiveMemo(app::Memo& memo, int w, int h)
{
    memo.setReadOnly(true);
    memo.resize(w, h);
    memo.show();
    return memo;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const bench::PrivateRuntimeDir runtimeDir;
    QApplication qapp(argc, argv);

    app::Memo binMemo, textMemo;
    app::QtLineModel binIn(ReceiveMemo(binMemo, 273, 121));
    app::QtLineModel textIn(ReceiveMemo(textMemo, 169, 121));
    testsupport::FakeTerminalView view(binIn, textIn);
    testsupport::FakeSerialLine line;
    line.isOpen = true;
    terminal::SetSerialLine(&line);

    std::mt19937 random(20240607);
    std::vector<std::uint8_t> stream(4'000'000);
    for (auto& b : stream)
        b = static_cast<std::uint8_t>(random());

    // One tick: the handler, then the event loop pass that follows it (the
    // views scroll and paint there).
    const auto tick = [&](std::size_t from) {
        // Serves one tick's worth of the stream as received bytes.
        const auto first = stream.begin() + static_cast<std::ptrdiff_t>(from);
        line.rx.assign(first, first + static_cast<std::ptrdiff_t>(std::min(kTickBytes, stream.size() - from)));
        terminal::Timer1Timer(view);
        QApplication::processEvents();
    };
    // A tick whose batch is written and shown before it ends.
    const auto shownTick = [&](std::size_t from) {
        tick(from);
        binIn.Flush();
        textIn.Flush();
        QApplication::processEvents();
    };
    const auto timeTicks = [&](int n, bool clearFirst, bool shown) {
        std::vector<double> ms;
        QElapsedTimer t;
        for (int i = 0; i < n; ++i) {
            if (clearFirst)
                terminal::ClearClick(view);
            const std::size_t from = (static_cast<std::size_t>(i) * kTickBytes * 7) % (stream.size() - kTickBytes);
            t.start();
            if (shown)
                shownTick(from);
            else
                tick(from);
            ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
        return Median(ms);
    };

    terminal::ClearClick(view);
    const double emptyTick = timeTicks(200, true, false);
    const double emptyShown = timeTicks(200, true, true);

    // The stream, until both views hold their bound, and past it.
    terminal::ClearClick(view);
    QElapsedTimer clock;
    clock.start();
    std::size_t fed = 0;
    std::size_t filledAt = 0;
    while (fed + kTickBytes <= stream.size()) {
        tick(fed);
        fed += kTickBytes;

        const bool full = view.MemoBinIn().LineCount() >= terminal::kMaxViewLines
                          && view.MemoTextIn().LineCount() >= terminal::kMaxViewLines;
        if (full && filledAt == 0)
            filledAt = fed;
        if (filledAt != 0 && fed >= filledAt + 500'000)
            break;
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (filledAt == 0) {
        std::printf("the views did not reach their bound\n");
        return 1;
    }

    const double fullTick = timeTicks(200, false, false);
    const double fullShown = timeTicks(200, false, true);
    const double rate = static_cast<double>(fed) / seconds;

    std::printf("views bounded at %d lines; filled after %zu bytes\n", terminal::kMaxViewLines, filledAt);
    std::printf("throughput: %zu bytes in %.2f s = %.0f bytes/s = %.1f x the 115200-baud line rate (target >= 100 x)\n",
                fed, seconds, rate, rate / kLineRate);
    std::printf("tick of %zu bytes: empty views %.3f ms, full views %.3f ms, ratio %.2f (target <= 1.2)\n",
                kTickBytes, emptyTick, fullTick, fullTick / emptyTick);
    std::printf("tick of %zu bytes, batch written and shown: empty views %.3f ms, full views %.3f ms, ratio %.2f "
                "(target <= 1.2)\n",
                kTickBytes, emptyShown, fullShown, fullShown / emptyShown);
    std::printf("lines now: MemoBinIn %d, MemoTextIn %d\n", view.MemoBinIn().LineCount(),
                view.MemoTextIn().LineCount());
    terminal::SetSerialLine(nullptr);
    return 0;
}
