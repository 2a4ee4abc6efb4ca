// A continuous stream at 115200 baud (11,520 bytes/s, paced by the sending
// end) through a pseudo-terminal mapped to COM3 into the running window, the
// baud box set to 115200, for a given time (default 15 minutes). Prints bytes
// sent, shown, purged and shown out of order (every byte is checked against
// the sent sequence), and the process's memory over time; the targets are
// nothing purged, nothing lost, and memory that stays flat once both views
// have reached their bound.
#include "app/form1.h"
#include "bench/runtime_dir/runtime_dir.h"
#include "bench/serial_window/serial_window.h"
#include "terminal/terminal.h"
#include "tests/support/watched_port_line.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTimer>

#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

constexpr double kBytesPerSecond = 11520.0; // 115200 baud, 10 bits a byte
constexpr unsigned kSeed = 7;

// The device port, counting what the terminal takes from it.
class CountingLine final : public testsupport::WatchedPortLine {
public:
    long long shown = 0;
    long long purged = 0;
    long long purges = 0;
    long long wrong = 0;

private:
    void OnByte(unsigned char byte) override
    {
        ++shown;
        wrong += byte != static_cast<unsigned char>(expected());
    }
    void OnPurge(std::uint32_t waiting) override
    {
        purged += waiting;
        ++purges;
    }
    std::mt19937 expected{kSeed};
};

long ResidentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 900.0;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const bench::PrivateRuntimeDir runtimeDir;
    QApplication qapp(argc, argv);

    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);

    const bench::PortFolder folder("soak", name, "COM3");
    if (!folder.Ok()) {
        std::fprintf(stderr, "no folder for COM3\n");
        return 1;
    }

    CountingLine line;
    terminal::SetSerialLine(&line);
    app::TForm1 form;
    bench::ShowWindowOnPort(form, form.COM31);
    form.TabControl1.Tabs()->setCurrentIndex(terminal::kTabTerminal);
    form.BaudSel.setCurrentIndex(8); // "115200"

    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
    std::thread sender([&] {
        std::mt19937 random(kSeed);
        const auto start = std::chrono::steady_clock::now();
        unsigned char chunk[256];
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed >= seconds)
                break;
            long long due = static_cast<long long>(elapsed * kBytesPerSecond) - sent;
            while (due > 0) {
                const int n = static_cast<int>(std::min<long long>(due, sizeof chunk));
                for (int i = 0; i < n; ++i)
                    chunk[i] = static_cast<unsigned char>(random());
                const ssize_t w = ::write(master, chunk, static_cast<std::size_t>(n));
                if (w <= 0)
                    break;
                sent += w;
                due -= w;
            }
        }
    });

    std::printf("%8s %12s %12s %10s %10s %10s %10s\n", "seconds", "sent", "shown", "purged", "rss_kB", "bin_lines",
                "text_lines");
    QElapsedTimer clock;
    clock.start();
    // Lines each view holds: the row of its last line plus one (the boxes'
    // documents keep only the newest of them).
    const auto report = [&] {
        std::printf("%8.0f %12lld %12lld %10lld %10ld %10d %10d\n", clock.elapsed() / 1000.0, sent.load(),
                    line.shown, line.purged, ResidentKb(), terminal::BinInRow + 1, terminal::TextInRow + 1);
        std::fflush(stdout);
    };
    QTimer every;
    QObject::connect(&every, &QTimer::timeout, report);
    every.start(static_cast<int>(std::max(1000.0, seconds * 50.0))); // twenty reports a run
    // Memory once both views hold their bound, and the most after that.
    double boundAt = -1;
    long rssAtBound = 0, rssMaxAfter = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool full = terminal::BinInRow + 1 >= terminal::kMaxViewLines
                          && terminal::TextInRow + 1 >= terminal::kMaxViewLines;
        if (!full)
            return;
        const long rss = ResidentKb();
        if (boundAt < 0) {
            boundAt = clock.elapsed() / 1000.0;
            rssAtBound = rss;
        }
        rssMaxAfter = std::max(rssMaxAfter, rss);
    });
    watch.start(1000);
    QTimer::singleShot(static_cast<int>(seconds * 1000) + 1000, &qapp, &QApplication::quit); // a second to drain
    qapp.exec();
    stop = true;
    sender.join();
    report();

    const long long lost = sent.load() - line.shown - line.purged;
    std::printf("sent %lld, shown %lld, purged %lld in %lld purges, lost %lld, out of order %lld "
                "(targets: 0 purged, 0 lost, 0 out of order)\n",
                sent.load(), line.shown, line.purged, line.purges, lost, line.wrong);
    if (boundAt >= 0)
        std::printf("both views at their bound from %.0f s: rss then %ld kB, highest after %ld kB (%.3fx), "
                    "at the end %ld kB (%.3fx)\n",
                    boundAt, rssAtBound, rssMaxAfter, static_cast<double>(rssMaxAfter) / rssAtBound, ResidentKb(),
                    static_cast<double>(ResidentKb()) / rssAtBound);
    else
        std::printf("the views did not reach their bound\n");
    std::printf("peak memory %ld kB\n", PeakKb());
    bench::ReleaseWindowPort(form);
    ::close(master);
    ::close(slave);
    return 0;
}
