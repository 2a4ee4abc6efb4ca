/*
 * Bytes and Mark, called from whichever thread, put timed events in the queue waiting_, and one
 * writer thread turns them into text and writes it out. The queue, figures_ and closing_ are
 * shared under mutex_; the writer swaps the queue out, then formats and writes with the mutex
 * released, so a slow file holds no caller up. After a failed write sets figures_.error, nothing
 * more is queued. Close sets closing_ and joins the writer after its last pass.
 */
#include "sim/faces/serial_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr const char* kHeader =
    "# talven-board serial log: seconds since the run started, the direction, up to 16 bytes in hex, "
    "the same as text (a dot for each byte that is not printable)\n";
// How long Close waits for a FIFO's reader to take what is left.
constexpr auto kCloseWait = std::chrono::seconds(1);

std::size_t Index(SerialDirection direction) { return direction == SerialDirection::HostToBoard ? 0 : 1; }

} // namespace

SerialLog::SerialLog(common::UniqueFd file, std::string path, Clock::time_point start)
    : file_(std::move(file)), path_(std::move(path)), start_(start)
{
    // The writer takes no signals: they belong to the runner's threads that wait for them.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked before the writer
    // starts and the caller's own mask comes back right after.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    writer_ = std::thread([this] { Write(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

SerialLog::~SerialLog() { Close(); }

void SerialLog::Push(Event event)
{
    // Called with mutex_ held.
    const std::size_t size = event.bytes.size() + event.mark.size();
    waitingBytes_ += size;
    waiting_.push_back(std::move(event));
}

void SerialLog::Bytes(SerialDirection direction, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    const std::lock_guard lock(mutex_);
    if (closing_)
        return;
    figures_.bytes += bytes.size();
    if (!figures_.error.empty())
        return;
    // Read under the mutex, so times in the queue never run backwards even with several callers.
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // A burst is queued whole or not at all: with 1,048,000 bytes waiting, 576 more just fit the
    // limit of 1,048,576, while 577 are all dropped.
    if (waitingBytes_ + bytes.size() > kMostWaiting) {
        notLogged_[Index(direction)] += bytes.size();
        figures_.dropped += bytes.size();
        return;
    }
    // Room again after bytes were dropped: a mark where they are missing.
    for (const SerialDirection d : {SerialDirection::HostToBoard, SerialDirection::BoardToHost}) {
        // Resetting the count as it is read reports each gap once; the mark bears the time of the
        // first burst that fits again.
        if (const std::uint64_t n = std::exchange(notLogged_[Index(d)], 0); n > 0)
            Push({seconds, d, {}, std::to_string(n) + " bytes not logged: the log fell behind"});
    }
    Push({seconds, direction, {bytes.begin(), bytes.end()}, {}});
}

void SerialLog::Mark(SerialDirection direction, std::string_view text)
{
    const std::lock_guard lock(mutex_);
    if (closing_ || !figures_.error.empty())
        return;
    Push({std::chrono::duration<double>(Clock::now() - start_).count(), direction, {}, std::string(text)});
}

// Runs on the writer thread without mutex_, which it takes itself: a call with it held would
// deadlock.
std::string SerialLog::WriteOut(const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    auto giveUpAt = Clock::time_point::max();
    while (left > 0) {
        const ssize_t n = ::write(file_.Get(), data, left);
        if (n > 0) {
            data += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // A FIFO whose reader is slow: wait for it, but not for ever once the run ends.
            bool closing = false;
            {
                const std::lock_guard lock(mutex_);
                closing = closing_;
            }
            // The wait for a reader has no limit until closing_ is seen here; kCloseWait counts
            // from that moment, and max() means it has not started.
            if (closing && giveUpAt == Clock::time_point::max())
                giveUpAt = Clock::now() + kCloseWait;
            if (Clock::now() >= giveUpAt)
                return "its reader takes nothing";
            pollfd p{file_.Get(), POLLOUT, 0};
            (void)::poll(&p, 1, 50);
            continue;
        }
        return std::strerror(n == 0 ? ENOSPC : errno);
    }
    return {};
}

void SerialLog::Write()
{
    SerialLogLines lines;
    std::string text = kHeader;
    bool failed = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Push notifies nobody: passes come about every kWriteEvery, and only Close cuts the wait
        // short.
        wake_.wait_for(lock, kWriteEvery, [this] { return closing_; });
        // Read under the same lock as the swap: Bytes and Mark refuse once closing_ is set, so the
        // last pass holds everything still queued.
        const bool last = closing_;
        std::vector<Event> events;
        events.swap(waiting_);
        waitingBytes_ = 0;
        lock.unlock();

        for (const Event& e : events) {
            if (e.mark.empty())
                lines.Bytes(e.seconds, e.direction, e.bytes, text);
            else
                lines.Mark(e.seconds, e.direction, e.mark, text);
        }
        if (last)
            lines.Finish(text);
        else
            lines.Settle(std::chrono::duration<double>(Clock::now() - start_).count(), text);
        std::string error;
        if (!failed && !text.empty()) {
            if (const std::string why = WriteOut(text); !why.empty()) {
                failed = true;
                error = "cannot write serial log " + path_ + ": " + why;
                std::fprintf(stderr, "talven-board: %s; the run goes on without it\n", error.c_str());
            }
        }
        text.clear();

        lock.lock();
        // Events queued while the write was failing are thrown away here; the error now set keeps
        // new ones out.
        if (failed && figures_.error.empty()) {
            figures_.error = error;
            waiting_.clear();
            waitingBytes_ = 0;
        }
        if (last)
            return;
    }
}

bool SerialLog::Close()
{
    {
        const std::lock_guard lock(mutex_);
        if (closing_)
            return figures_.error.empty();
        closing_ = true;
    }
    wake_.notify_all();
    // Joined with the mutex released, as the writer needs it to end its last pass.
    if (writer_.joinable())
        writer_.join();
    const std::lock_guard lock(mutex_);
    return figures_.error.empty();
}

SerialLog::Figures SerialLog::Counts() const
{
    const std::lock_guard lock(mutex_);
    return figures_;
}

std::unique_ptr<SerialLog> OpenSerialLog(const std::string& path, SerialLog::Clock::time_point start,
                                         std::string* error)
{
    // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the run up.
    common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!file.Ok()) {
        *error = "cannot write serial log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The file stays non-blocking, hence the EAGAIN case in WriteOut.
    return std::make_unique<SerialLog>(std::move(file), path, start);
}

} // namespace sim
