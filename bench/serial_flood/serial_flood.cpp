// Floods the terminal's receive poll through a pseudo-terminal at the
// highest rate it carries, into four QPlainTextEdit views (app::QtLineModel)
// polled by a 100 ms timer as in the window. The receive views are first
// filled to their bound of lines (through the same per-byte handler), so
// that the flood runs with the views full. Prints:
//  - memory (resident set) every few seconds, and at the end as a ratio to
//    the value when the views had just reached their bound;
//  - tick times at the bound (median, 99th percentile, longest), as a ratio
//    to ticks into empty views in the same run;
//  - how late a 10 ms probe timer ran during the flood, as a ratio to an
//    idle second measured first: whether the window still answers between
//    ticks;
//  - bytes sent, bytes read, and backlog purges (the poll drops a backlog of
//    more than 500 bytes by design).
// Usage: talven_serial_flood [seconds] (default 60). Needs no display
// (QT_QPA_PLATFORM=offscreen is set when none is given).
#include "app/qtlinemodel.h"
#include "devices/rscom.h"
#include "terminal/serialline.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
class CountingLine final : public terminal::SerialLine {
public:
    std::int32_t Open(const char* d) override { return Port().Open(d); }
    void SetTimeouts(std::int32_t ms) override { Port().SetTimeouts(ms); }
    void Close() override { Port().Close(); }
    void SetRts(int on) override { Port().SetRts(on); }
    void WriteByte(std::int32_t v) override { Port().WriteByte(v); }
    int ReadByte() override
    {
        const int b = Port().ReadByte();
        if (b >= 0)
            ++read;
        return b;
    }
    std::uint32_t RxCount() override { return Port().RxCount(); }
    void Purge() override
    {
        ++purges;
        Port().Purge();
    }
    long long read = 0;
    long long purges = 0;

private:
    static terminal::SerialLine& Port() { return terminal::DevicePort(); }
};

class Window final : public terminal::TerminalView {
public:
    Window()
        : binIn_(&widget_), binOut_(&widget_), textIn_(&widget_), textOut_(&widget_),
          binInModel(ReadOnly(binIn_)), binOutModel(binOut_), textInModel(ReadOnly(textIn_)),
          textOutModel(textOut_)
    {
        // The window's sizes: receive boxes 273 x 121 and 169 x 121.
        for (QPlainTextEdit* edit : {&binIn_, &binOut_, &textIn_, &textOut_})
            edit->setFixedHeight(121);
        binIn_.setFixedWidth(273);
        textIn_.setFixedWidth(169);
        auto* layout = new QVBoxLayout(&widget_);  // owned by the widget
        for (QPlainTextEdit* edit : {&binIn_, &binOut_, &textIn_, &textOut_})
            layout->addWidget(edit);
        widget_.resize(500, 600);
        widget_.show();
    }
    void SetComTick(int, bool) override {}
    void SetTimer(bool) override {}
    common::LineModel& MemoBinIn() override { return binInModel; }
    common::LineModel& MemoBinOut() override { return binOutModel; }
    common::LineModel& MemoTextIn() override { return textInModel; }
    common::LineModel& MemoTextOut() override { return textOutModel; }

private:
    // The receive boxes are read-only in the window (and the line model
    // keeps no undo history for read-only boxes).
    static QPlainTextEdit& ReadOnly(QPlainTextEdit& edit)
    {
        edit.setReadOnly(true);
        return edit;
    }
    QWidget widget_;
    QPlainTextEdit binIn_, binOut_, textIn_, textOut_;

public:
    app::QtLineModel binInModel, binOutModel, textInModel, textOutModel;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    QApplication qapp(argc, argv);

    // The pseudo-terminal behind COM5.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    char folderPattern[] = "/tmp/talven-flood-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folderPattern);
    std::filesystem::create_symlink(::ptsname(master), folder / "COM5");
    devices::SerialSetPortFolder(folder.string());

    CountingLine line;
    terminal::SetSerialLine(&line);
    Window window;
    std::int32_t portNumber = 0;
    terminal::ComMenuClick(5, portNumber, window);
    if (portNumber != 5) {
        std::fprintf(stderr, "COM5 did not open\n");
        return 1;
    }
    terminal::TabSteps(terminal::kTabTerminal, portNumber, window);

    // The event loop's answer: a 10 ms probe timer and how late it fires.
    std::vector<double> idleLate, floodLate;
    std::vector<double>* lateInto = &idleLate;
    QElapsedTimer probeClock;
    probeClock.start();
    qint64 lastProbe = probeClock.nsecsElapsed();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.nsecsElapsed();
        lateInto->push_back(std::max(0.0, (now - lastProbe) / 1e6 - 10.0));
        lastProbe = now;
    });
    probe.start();

    // One idle second first: the baseline.
    QTimer::singleShot(1000, [&] { qapp.quit(); });
    qapp.exec();

    // The flood: a thread writes as fast as the pseudo-terminal takes it.
    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
    std::thread writer([&] {
        std::vector<unsigned char> chunk(4096);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<unsigned char>(i % 7 == 6 ? 13 : 'A' + i % 26);
        while (!stop.load()) {
            const ssize_t n = ::write(master, chunk.data(), chunk.size());
            if (n > 0)
                sent += n;
            else
                break;
        }
    });

    // Two seconds of flood into empty views (the baseline ticks), then the
    // views are filled to their bound through the same per-byte handler,
    // then the flood goes on for the measured time with the views full.
    std::vector<double> baseTicks, ticks;  // ms
    std::vector<double>* ticksInto = &baseTicks;
    double fillSeconds = 0;
    long rssBeforeFill = 0, rssAtBound = 0, rssMax = 0;
    long long fillBytes = 0;
    QElapsedTimer flood;
    flood.start();
    lateInto = &floodLate;
    lastProbe = probeClock.nsecsElapsed();
    QTimer timer1;
    timer1.setInterval(100);
    QObject::connect(&timer1, &QTimer::timeout, [&] {
        QElapsedTimer t;
        t.start();
        terminal::Timer1Timer(window);
        ticksInto->push_back(t.nsecsElapsed() / 1e6);
        if (ticksInto == &ticks)
            rssMax = std::max(rssMax, ResidentKiB());
    });
    timer1.start();
    QTimer::singleShot(2000, [&] {
        timer1.stop();
        rssBeforeFill = ResidentKiB();
        QElapsedTimer fill;
        fill.start();
        for (long long i = 0; window.binInModel.LineCount() < terminal::kMaxViewLines ||
                              window.textInModel.LineCount() < terminal::kMaxViewLines;
             ++i, ++fillBytes)
            terminal::ShowReceivedByte(static_cast<std::uint8_t>(i % 8 == 7 ? 13 : 200 + i % 8), window);
        fillSeconds = fill.elapsed() / 1000.0;
        // Let the views lay out what they now hold before measuring on.
        QCoreApplication::processEvents();
        rssAtBound = ResidentKiB();
        std::printf("views filled to their bound (%d lines) with %lld bytes in %.1f s; rss %ld -> %ld KiB\n",
                    terminal::kMaxViewLines, fillBytes, fillSeconds, rssBeforeFill, rssAtBound);
        ticksInto = &ticks;
        flood.restart();
        line.read = 0;
        line.purges = 0;
        sent = 0;
        floodLate.clear();
        lastProbe = probeClock.nsecsElapsed();
        timer1.start();
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&] { qapp.quit(); });
    });
    QTimer report;
    report.setInterval(5000);
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::printf("%6.1f s  sent %11lld  read %10lld  purges %8lld  lines %6d/%6d  rss %7ld KiB\n",
                    flood.elapsed() / 1000.0, sent.load(), line.read, line.purges,
                    window.binInModel.LineCount(), window.textInModel.LineCount(), ResidentKiB());
        std::fflush(stdout);
    });
    report.start();
    qapp.exec();
    timer1.stop();
    stop = true;
    ::close(master);  // unblocks the writer
    writer.join();
    terminal::SetSerialLine(nullptr);
    devices::SerialClose();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    const long rssEnd = ResidentKiB();
    std::printf("\nflood %.0f s with the views at their bound: sent %lld bytes (%.2f MB/s), read %lld, "
                "%lld backlog purges\n",
                seconds, sent.load(), sent.load() / seconds / 1e6, line.read, line.purges);
    std::printf("views after the flood: %d and %d lines (bound %d)\n", window.binInModel.LineCount(),
                window.textInModel.LineCount(), terminal::kMaxViewLines);
    std::printf("memory: rss at the bound %ld KiB, at the end %ld KiB, highest %ld KiB; "
                "end/bound %.3f, highest/bound %.3f\n",
                rssAtBound, rssEnd, rssMax, static_cast<double>(rssEnd) / static_cast<double>(rssAtBound),
                static_cast<double>(rssMax) / static_cast<double>(rssAtBound));
    std::printf("ticks at the bound: %zu, median %.2f ms, p99 %.2f ms, longest %.2f ms; "
                "median against empty views (%zu ticks, median %.2f ms): %.2f\n",
                ticks.size(), Percentile(ticks, 0.5), Percentile(ticks, 0.99), Percentile(ticks, 1.0),
                baseTicks.size(), Percentile(baseTicks, 0.5),
                Percentile(baseTicks, 0.5) > 0 ? Percentile(ticks, 0.5) / Percentile(baseTicks, 0.5) : 0.0);
    std::printf("window answering (10 ms probe timer lateness): idle median %.2f ms, p99 %.2f ms; "
                "flood median %.2f ms, p99 %.2f ms, longest %.2f ms; p99 flood/idle %.2f\n",
                Percentile(idleLate, 0.5), Percentile(idleLate, 0.99), Percentile(floodLate, 0.5),
                Percentile(floodLate, 0.99), Percentile(floodLate, 1.0),
                Percentile(idleLate, 0.99) > 0 ? Percentile(floodLate, 0.99) / Percentile(idleLate, 0.99) : 0.0);
    return 0;
}
