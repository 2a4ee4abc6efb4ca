// Reports the moment a window's first frame is complete to the benchmark
// driver (as CLOCK_MONOTONIC nanoseconds on the file descriptor it names) and
// ends the event loop.
//
// The window's own paint event comes before its children are painted, so the
// report waits for a zero timer posted from it: that runs once the whole
// first frame, text and pictures of every child included, has been painted
// and flushed.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace bench {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(int fd) : fd_(fd) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !reported_) {
            reported_ = true;
            QTimer::singleShot(0, this, [this] { Report(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void Report() const
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (::write(fd_, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns))
            ::_exit(3);
        QCoreApplication::exit(0);
    }

    int fd_;
    bool reported_ = false;
};

} // namespace bench
