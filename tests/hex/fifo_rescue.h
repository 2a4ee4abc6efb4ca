// For tests that hand a FIFO to code that must never open it: should it
// open the FIFO anyway, the open would wait for a writer for ever. After a
// generous while this keeps opening and closing the writing end, which sets
// any waiting reader free (it then reads an empty file), so that the test
// fails (see Finish) instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

class FifoRescue {
public:
    explicit FifoRescue(std::string path, std::chrono::seconds after = std::chrono::seconds(30))
        : path_(std::move(path)), thread_([this, after] { Watch(after); })
    {
    }
    ~FifoRescue() { Finish(); }
    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;

    // Ends the watch; true when a reader had to be set free.
    bool Finish()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return rescued_;
    }

private:
    void Watch(std::chrono::seconds after)
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, after, [this] { return done_; }))
            return;
        rescued_ = true;
        // Fails (no reader) unless someone waits in an open for reading.
        do {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; }));
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool rescued_ = false;
    std::thread thread_; // last: starts once everything above is set up
};

} // namespace testsupport
