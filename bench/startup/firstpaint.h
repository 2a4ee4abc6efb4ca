// Reports the moment a window is first painted to the benchmark driver (as
// CLOCK_MONOTONIC nanoseconds on the file descriptor it names) and ends the
// event loop.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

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
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
            if (::write(fd_, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns))
                ::_exit(3);
            QCoreApplication::exit(0);  // after this paint has been delivered
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int fd_;
    bool reported_ = false;
};

} // namespace bench
