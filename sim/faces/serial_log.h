// talven-board run --serial-log FILE: every byte on the board's serial
// line, each way, with the run's time, as text (serial_log_lines.h), written
// as it passes so that `tail -f` follows the line.
//
// The serial bridge hands each burst over as it carries it; the log never
// makes it wait for the disk: the bytes wait in memory (at most
// kMostWaiting bytes; beyond that they are counted and a mark says how many
// were not logged) and a thread of the log's own writes them out, at least
// every kWriteEvery. A write that fails (a full disk) is told once on
// standard error; the log then only counts, and the run goes on.
#pragma once

#include "common/unique_fd.h"
#include "sim/faces/serial_log_lines.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

class SerialLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMostWaiting = 1u << 20;
    static constexpr std::chrono::milliseconds kWriteEvery{25};

    // Takes `file`, opened for writing; times count from `start`.
    SerialLog(common::UniqueFd file, std::string path, Clock::time_point start);
    ~SerialLog(); // Close()
    SerialLog(const SerialLog&) = delete;
    SerialLog& operator=(const SerialLog&) = delete;

    // From any thread, in the order the line carried them; never waits for
    // the disk. Ignored after Close.
    void Bytes(SerialDirection direction, std::span<const std::uint8_t> bytes);
    // A mark such as "break 0.250 s" (without its angle brackets).
    void Mark(SerialDirection direction, std::string_view text);

    // Writes out everything handed over and ends the writer: true when
    // every write worked. Waits at most about a second for a reader of a
    // FIFO that takes nothing.
    bool Close();

    struct Figures {
        std::uint64_t bytes = 0;   // carried by the line while the log was open
        std::uint64_t dropped = 0; // of them not logged: the writer was too far behind
        std::string error;         // the failed write, empty when none
    };
    Figures Counts() const;

private:
    struct Event {
        double seconds = 0;
        SerialDirection direction = SerialDirection::HostToBoard;
        std::vector<std::uint8_t> bytes;
        std::string mark; // non-empty: a mark instead of bytes
    };

    void Push(Event event);
    void Write();
    // The reason when the text could not be written, empty when it was.
    std::string WriteOut(const std::string& text);

    const common::UniqueFd file_;
    const std::string path_;
    const Clock::time_point start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Event> waiting_;
    std::size_t waitingBytes_ = 0;
    std::uint64_t notLogged_[2] = {0, 0}; // dropped since the last mark, each way
    bool closing_ = false; // set once by Close
    Figures figures_;
    std::thread writer_;
};

// Opens `path` for the log (created, or cut to nothing) without waiting:
// a FIFO without a reader is refused at once. Null, with the reason in
// `error`, when it cannot be written.
std::unique_ptr<SerialLog> OpenSerialLog(const std::string& path, SerialLog::Clock::time_point start,
                                         std::string* error);

} // namespace sim
