// A flood into the running window (offscreen): a pseudo-terminal behind
// COM5, chosen in the COM menu, the Terminal tab shown and the baud box set
// to the flood's rate. The far end sends lines paced at the line rate (ten
// bits a byte), or as fast as the pseudo-terminal carries them with rate 0.
// The receive views are first filled to their bound of lines (by an unpaced
// burst through the same port), so that the flood runs with the views full.
// Prints:
//  - how late a 10 ms timer of the window fires during the flood (median,
//    99th percentile, longest), beside an idle second measured first: whether
//    the window still answers while it keeps up with the line;
//  - bytes sent, bytes the receive poll took, bytes lost (sent but never
//    taken) and purges after the tab entry (both targets 0);
//  - memory (resident set) every few seconds, and at the end as a ratio to
//    the value when the views had just reached their bound.
// Usage: talven_serial_flood [seconds (default 60)] [baud (default 921600;
// 0: unpaced)]. Needs no display (QT_QPA_PLATFORM=offscreen is set when none
// is given).
#include "app/form1.h"
#include "bench/runtime_dir/runtime_dir.h"
#include "bench/serial_window/serial_window.h"
#include "terminal/terminal.h"
#include "tests/support/watched_port_line.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTimer>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The device port, counting what the poll takes and drops.
class CountingLine final : public testsupport::WatchedPortLine {
public:
    std::atomic<long long> read{0};
    long long purges = 0;

private:
    void OnByte(unsigned char) override { ++read; }
    void OnPurge(std::uint32_t) override { ++purges; }
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

bool ViewsFull()
{
    return terminal::BinInRow + 1 >= terminal::kMaxViewLines && terminal::TextInRow + 1 >= terminal::kMaxViewLines;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 921600;
    const bench::PrivateRuntimeDir runtimeDir;
    QApplication qapp(argc, argv);

    // The pseudo-terminal behind COM5.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const bench::PortFolder folder("flood", ::ptsname(master), "COM5");
    if (!folder.Ok()) {
        std::fprintf(stderr, "no folder for COM5\n");
        return 1;
    }

    CountingLine line;
    terminal::SetSerialLine(&line);
    app::TForm1 form;
    bench::ShowWindowOnPort(form, form.COM51);
    if (app::PortNumber != 5) {
        std::fprintf(stderr, "COM5 did not open\n");
        return 1;
    }
    form.TabControl1.Tabs()->setCurrentIndex(terminal::kTabTerminal);
    if (baud > 0)
        form.BaudSel.setEditText(QString::number(baud));
    const long long purgesAtEntry = line.purges;

    // The event loop's answer: a 10 ms timer of the window and how late it
    // fires.
    std::vector<double> idleLate, floodLate;
    std::vector<double>* lateInto = &idleLate;
    QElapsedTimer probeClock;
    probeClock.start();
    qint64 lastProbe = probeClock.nsecsElapsed();
    QTimer probe(&form);
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.nsecsElapsed();
        if (lateInto)
            lateInto->push_back(std::max(0.0, (now - lastProbe) / 1e6 - 10.0));
        lastProbe = now;
    });
    probe.start();
    const auto runFor = [&](int ms) {
        QTimer::singleShot(ms, &qapp, &QApplication::quit);
        qapp.exec();
    };
    runFor(1000); // idle: the baseline
    lateInto = nullptr;

    // The far end: everything at once while the views fill, then nothing
    // until the window has read it all, then the flood.
    enum Mode : int { kBurst, kHold, kFlood };
    std::atomic<int> mode{kBurst};
    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
    std::thread writer([&] {
        using Clock = std::chrono::steady_clock;
        std::string pattern;
        for (int i = 0; i < 64; ++i)
            pattern += "Zeile " + std::to_string(100000 + i) + " \xE4\xF6\xFC\r\n";
        const double bytesPerSecond = baud / 10.0;
        // At most 20 ms worth at once: after a stall the far end goes on at
        // the line rate instead of bursting to catch up, as a UART would.
        const double most = bytesPerSecond * 0.02;
        std::size_t at = 0;
        Clock::time_point start{};
        long long floodSent = -1;
        while (!stop) {
            std::size_t n = pattern.size() - at;
            if (mode == kHold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (mode == kFlood && baud > 0) {
                if (floodSent < 0) {
                    start = Clock::now();
                    floodSent = 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                double owed = std::chrono::duration<double>(Clock::now() - start).count() * bytesPerSecond
                              - static_cast<double>(floodSent);
                if (owed > most) {
                    start += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>((owed - most) / bytesPerSecond));
                    owed = most;
                }
                if (owed < 1)
                    continue;
                n = std::min(n, static_cast<std::size_t>(owed));
            }
            const ssize_t w = ::write(master, pattern.data() + at, n);
            if (w <= 0)
                break;
            sent += w;
            if (floodSent >= 0)
                floodSent += w;
            at = (at + static_cast<std::size_t>(w)) % pattern.size();
        }
    });

    // Fill the views to their bound.
    QElapsedTimer fill;
    fill.start();
    const long rssBeforeFill = ResidentKiB();
    while (!ViewsFull())
        runFor(200);
    mode = kHold;
    runFor(50); // a write under way ends
    while (line.read < sent)
        runFor(50);
    const long long fillBytes = sent;
    const long rssAtBound = ResidentKiB();
    std::printf("views filled to their bound (%d lines) with %lld bytes in %.1f s; rss %ld -> %ld KiB\n",
                terminal::kMaxViewLines, fillBytes, fill.elapsed() / 1000.0, rssBeforeFill, rssAtBound);
    std::fflush(stdout);
    mode = kFlood;

    // The flood.
    const long long sentBefore = sent, readBefore = line.read;
    long rssMax = 0;
    QElapsedTimer flood;
    flood.start();
    QTimer report(&form);
    report.setInterval(5000);
    QObject::connect(&report, &QTimer::timeout, [&] {
        rssMax = std::max(rssMax, ResidentKiB());
        std::printf("%6.1f s  sent %11lld  read %11lld  rss %7ld KiB\n", flood.elapsed() / 1000.0,
                    sent - sentBefore, line.read - readBefore, ResidentKiB());
        std::fflush(stdout);
    });
    report.start();
    lastProbe = probeClock.nsecsElapsed();
    lateInto = &floodLate;
    runFor(static_cast<int>(seconds * 1000));
    lateInto = nullptr;
    stop = true;
    writer.join();
    const double floodSeconds = flood.elapsed() / 1000.0;
    const long long floodSent = sent - sentBefore;
    // What is still on its way is read within a few ticks.
    QElapsedTimer drain;
    drain.start();
    while (line.read < sent && drain.elapsed() < 30000)
        runFor(50);
    const long long floodRead = line.read - readBefore;
    rssMax = std::max(rssMax, ResidentKiB());
    const long rssEnd = ResidentKiB();

    bench::ReleaseWindowPort(form);
    ::close(master);

    if (baud > 0)
        std::printf("\nflood %.0f s at %d baud (%.0f bytes/s), views at their bound: ", floodSeconds, baud,
                    baud / 10.0);
    else
        std::printf("\nflood %.0f s as fast as the pseudo-terminal carries it, views at their bound: ", floodSeconds);
    std::printf("sent %lld bytes (%.0f bytes/s), read %lld, lost %lld, purges after the tab entry %lld "
                "(targets 0 and 0)\n",
                floodSent, floodSent / floodSeconds, floodRead, floodSent - floodRead, line.purges - purgesAtEntry);
    std::printf("views after the flood: rows %d and %d (bound %d)\n", terminal::BinInRow + 1,
                terminal::TextInRow + 1, terminal::kMaxViewLines);
    std::printf("memory: rss at the bound %ld KiB, at the end %ld KiB, highest %ld KiB; "
                "end/bound %.3f, highest/bound %.3f\n",
                rssAtBound, rssEnd, rssMax, static_cast<double>(rssEnd) / static_cast<double>(rssAtBound),
                static_cast<double>(rssMax) / static_cast<double>(rssAtBound));
    std::printf("10 ms timer lateness: idle median %.2f ms, p99 %.2f ms; flood median %.2f ms, p99 %.2f ms, "
                "longest %.2f ms (target p99 <= 50 ms); %zu firings in the flood\n",
                Percentile(idleLate, 0.5), Percentile(idleLate, 0.99), Percentile(floodLate, 0.5),
                Percentile(floodLate, 0.99), Percentile(floodLate, 1.0), floodLate.size());
    return 0;
}
