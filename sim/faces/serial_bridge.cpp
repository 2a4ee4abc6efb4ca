#include "sim/faces/serial_bridge.h"

#include "sim/faces/serial_log.h"

#include <umockdev.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace sim {

namespace {

using namespace std::chrono_literals;

// Line time read from the program at once: short enough that the line's
// bytes reach the board as they would one by one, long enough not to wake
// for every byte at high rates.
constexpr std::chrono::duration<double> kChunk = 5ms;
// A wake-up late by up to this much still sends the next bytes back to
// back (the next read takes what fell due meanwhile), so that the line
// keeps its rate on a loaded machine. A line that had nothing to send
// starts afresh with the next byte.
constexpr std::chrono::duration<double> kSlack = 250ms;
// How often the rate is read back for a program whose tcsetattr we do not see.
constexpr auto kObserveEvery = 100ms;
// A program that has the line closed is looked for again this often.
constexpr auto kAbsentRetry = 20ms;
// See Drain.
constexpr auto kSettle = 5ms;
// The rate the cable's driver keeps at B0.
constexpr double kRateAtB0 = 9600;

// Raw bytes, no echo, no line editing (a wire), at 9600 baud 8N1: what a
// USB serial cable's port starts with, where a pseudo-terminal would start
// at 38400.
void MakeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(fd, TCSANOW, &t);
    }
}

std::size_t Waiting(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::chrono::duration<double> FrameTime(const LineFrame& f)
{
    const double baud = f.baud > 0 ? f.baud : kRateAtB0;
    return std::chrono::duration<double>(f.BitsPerFrame() / baud);
}

} // namespace

SerialBridge::SerialBridge(UMockdevTestbed* testbed, const std::string& uartPath, const std::string& parentSysPath,
                           BoardFrameSource boardFrame, SerialLog* log)
    : boardFrame_(std::move(boardFrame)), log_(log)
{
    const std::string devpath =
        parentSysPath.empty() ? "/devices/virtual/tty/ttyUSB0" : parentSysPath + "/ttyUSB0/tty/ttyUSB0";
    // A USB serial port's own major is 188, but umockdev's isatty() calls
    // only major 4 a terminal, and terminal programs check isatty() first:
    // the line takes a serial port's number there (ttyS0's, 4:64).
    const std::string description = "P: " + devpath + "\nN: ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\n"
                                    + "E: MAJOR=4\nE: MINOR=64\nA: dev=4:64\\n\n";
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &err)) {
        error_ = std::string("cannot add /dev/ttyUSB0: ") + (err ? err->message : "");
        g_clear_error(&err);
        return;
    }
    const int line = umockdev_testbed_get_dev_fd(testbed, "/dev/ttyUSB0");
    if (line < 0) {
        error_ = "the testbed gave no pseudo-terminal for /dev/ttyUSB0";
        return;
    }
    line_ = common::UniqueFd(fcntl(line, F_DUPFD_CLOEXEC, 0));
    uart_ = common::UniqueFd(open(uartPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    wake_ = common::UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (line_.Get() < 0 || uart_.Get() < 0 || wake_.Get() < 0) {
        error_ = "cannot open the UART's line " + uartPath + ": " + std::strerror(errno);
        return;
    }
    fcntl(line_.Get(), F_SETFL, fcntl(line_.Get(), F_GETFL) | O_NONBLOCK);
    MakeRaw(line_.Get());
    MakeRaw(uart_.Get());
    // Attached before the program starts, so that its first ioctl finds it.
    LineHooks hooks{[this] { Drain(); }, [this](double seconds) { SendBreak(seconds); },
                    [this](bool on) { HoldBreak(on); }, [this] { FlushInput(); }};
    ioctls_ = std::make_unique<LineIoctls>(testbed, "/dev/ttyUSB0", line_.Get(), std::move(hooks));
    if (!ioctls_->Ok()) {
        error_ = ioctls_->Error();
        return;
    }
    thread_ = std::thread([this] { Pump(); });
}

SerialBridge::~SerialBridge()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(wake_.Get(), &one, sizeof one);
        thread_.join();
    }
    // Its worker may wait in Drain or a break, which end now.
    ioctls_.reset();
}

std::vector<std::uint32_t> SerialBridge::Rates() const
{
    return ioctls_ ? ioctls_->Rates() : std::vector<std::uint32_t>{};
}

std::uint32_t SerialBridge::LastRate() const { return ioctls_ ? ioctls_->LastRate() : 0; }
std::vector<std::string> SerialBridge::Frames() const
{
    return ioctls_ ? ioctls_->Frames() : std::vector<std::string>{};
}
std::string SerialBridge::LastFrame() const { return ioctls_ ? ioctls_->LastFrame() : ""; }
LineFrame SerialBridge::HostFrame() const { return ioctls_ ? ioctls_->HostFrame() : LineFrame{}; }
std::optional<LineFrame> SerialBridge::BoardFrame() const
{
    return boardFrame_ ? boardFrame_() : std::nullopt;
}
ModemLines SerialBridge::Modem() const { return ioctls_ ? ioctls_->Modem() : ModemLines{}; }
std::uint64_t SerialBridge::Breaks() const { return ioctls_ ? ioctls_->Breaks() : 0; }

SerialErrors SerialBridge::Errors() const
{
    return {framingBoard_.load(), parityBoard_.load(), framingHost_.load(), parityHost_.load(),
            droppedToHost_.load()};
}

bool SerialBridge::DrainedLocked(Clock::time_point now) const
{
    return stopping_ || (!toBoardWaiting_ && Waiting(line_.Get()) == 0 && now >= lineFreeAt_);
}

// tcdrain: until what the program wrote has been read at the line's pace
// and its last byte's time on the line is over.
// Bytes just written pass the kernel's flip buffer before the line's side
// counts them: the line must stay empty this long to count as drained.
void SerialBridge::Drain()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        if (DrainedLocked(now)) {
            const auto freeAt = lineFreeAt_;
            changed_.wait_for(lock, kSettle, [this] { return stopping_; });
            if (DrainedLocked(Clock::now()) && lineFreeAt_ == freeAt)
                return;
            continue;
        }
        const auto next = std::max(lineFreeAt_, now + std::chrono::milliseconds(1));
        changed_.wait_until(lock, std::min(next, now + kAbsentRetry));
    }
}

// The line held low: the host's bytes wait meanwhile; the board's UART
// reads a 0x00 with a framing error.
void SerialBridge::SendBreak(double seconds)
{
    std::unique_lock lock(mutex_);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (log_ != nullptr) {
        char text[48];
        std::snprintf(text, sizeof text, "break %.3f s", seconds);
        log_->Mark(SerialDirection::HostToBoard, text);
    }
    breakUntil_ = std::max(breakUntil_, end);
    ++breaksToSend_;
    const std::uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
    changed_.wait_until(lock, end, [this] { return stopping_; });
}

// TCIFLUSH: what the cable held for the program goes too.
void SerialBridge::FlushInput()
{
    const std::lock_guard lock(toHostMutex_);
    toHost_.clear();
}

void SerialBridge::HoldBreak(bool on)
{
    const std::lock_guard lock(mutex_);
    if (log_ != nullptr && breakHeld_ != on)
        log_->Mark(SerialDirection::HostToBoard, on ? "break on" : "break off");
    if (breakHeld_ && !on)
        breakUntil_ = std::max(breakUntil_, Clock::now());
    breakHeld_ = on;
    breaksToSend_ += on ? 1 : 0;
    const std::uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
}

void SerialBridge::FlushToBoard()
{
    while (!toBoard_.empty()) {
        const ssize_t w = write(uart_.Get(), toBoard_.data(), toBoard_.size());
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break; // no room: the bytes wait for the board
        toBoard_.erase(toBoard_.begin(), toBoard_.begin() + w);
        toBoardCount_ += static_cast<std::uint64_t>(w);
    }
}

void SerialBridge::FlushToHost()
{
    std::array<std::uint8_t, 4096> buffer{};
    const std::lock_guard lock(toHostMutex_);
    while (!toHost_.empty()) {
        const std::size_t n = std::min(buffer.size(), toHost_.size());
        std::copy_n(toHost_.begin(), n, buffer.begin());
        const ssize_t w = write(line_.Get(), buffer.data(), n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break; // the program's side is full: held until it reads
        toHost_.erase(toHost_.begin(), toHost_.begin() + w);
        fromBoardCount_ += static_cast<std::uint64_t>(w);
    }
}

// Reads what the line sends next (at the program's rate) and passes it on.
void SerialBridge::ToBoard(Clock::time_point now, const LineFrame& host, const std::optional<LineFrame>& board)
{
    const auto frameTime = FrameTime(host);
    int breaks = 0;
    {
        const std::lock_guard lock(mutex_);
        breaks = std::exchange(breaksToSend_, 0);
    }
    for (int i = 0; i < breaks; ++i) {
        toBoard_.push_back(0x00);
        ++framingBoard_;
    }
    FlushToBoard();
    {
        const std::lock_guard lock(mutex_);
        const bool lineLow = breakHeld_ || now < breakUntil_;
        // The line was low: the next byte starts after the break.
        lineFreeAt_ = std::max(lineFreeAt_, breakUntil_);
        toBoardWaiting_ = !toBoard_.empty();
        if (toBoardWaiting_ || lineLow || now < hostAbsentUntil_)
            return;
        // An idle line starts now; a late wake-up keeps the bytes back to back.
        if (lineIdle_ || lineFreeAt_ + std::chrono::duration_cast<Clock::duration>(kSlack) < now)
            lineFreeAt_ = std::max(lineFreeAt_, now);
        if (lineFreeAt_ > now)
            return;
    }
    std::array<std::uint8_t, 8192> buffer{};
    ssize_t got = 0;
    {
        // Read and the line's clock moved on as one step, so that a drain
        // never sees the bytes gone from the pseudo-terminal and not yet on
        // the line.
        const std::lock_guard lock(mutex_);
        const std::chrono::duration<double> due = now - lineFreeAt_;
        const std::size_t want =
            std::clamp<std::size_t>(static_cast<std::size_t>((due + kChunk) / frameTime), 1, buffer.size());
        got = read(line_.Get(), buffer.data(), want);
        if (got > 0) {
            lineFreeAt_ += std::chrono::duration_cast<Clock::duration>(frameTime * static_cast<double>(got));
            toBoardWaiting_ = true;
        }
    }
    lineIdle_ = got <= 0;
    if (got <= 0) {
        if (got == 0 || errno == EIO) // nobody has the line open
            hostAbsentUntil_ = now + kAbsentRetry;
        return;
    }
    const std::span<const std::uint8_t> sent(buffer.data(), static_cast<std::size_t>(got));
    if (log_ != nullptr)
        log_->Bytes(SerialDirection::HostToBoard, sent);
    if (board) {
        for (const ReceivedByte& r : Reframe(sent, host, *board)) {
            toBoard_.push_back(r.value);
            framingBoard_ += r.framingError ? 1 : 0;
            parityBoard_ += r.parityError ? 1 : 0;
        }
    } else {
        toBoard_.insert(toBoard_.end(), sent.begin(), sent.end());
    }
    FlushToBoard();
    const std::lock_guard lock(mutex_);
    toBoardWaiting_ = !toBoard_.empty();
}

void SerialBridge::FromBoard(const LineFrame& host, const std::optional<LineFrame>& board)
{
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        const ssize_t got = read(uart_.Get(), buffer.data(), buffer.size());
        if (got <= 0)
            break;
        const std::span<const std::uint8_t> sent(buffer.data(), static_cast<std::size_t>(got));
        if (log_ != nullptr)
            log_->Bytes(SerialDirection::BoardToHost, sent);
        std::vector<ReceivedByte> received;
        if (board) {
            received = Reframe(sent, *board, host);
        } else {
            for (const std::uint8_t b : sent)
                received.push_back({b, false, false});
        }
        // With the line closed the cable's driver takes nothing: its chip
        // keeps what fits its buffer and loses the rest.
        const std::size_t hold = hostClosed_ ? kChipBuffer : kHoldToHost;
        const std::lock_guard lock(toHostMutex_);
        for (const ReceivedByte& r : received) {
            framingHost_ += r.framingError ? 1 : 0;
            parityHost_ += r.parityError ? 1 : 0;
            if (toHost_.size() < hold)
                toHost_.push_back(r.value);
            else
                ++droppedToHost_;
        }
    }
    FlushToHost();
}

void SerialBridge::Pump()
{
    auto observed = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now - observed >= kObserveEvery) {
            // A program that sets its rate through a tcsetattr we do not see
            // (statically linked): read back now and then.
            ioctls_->Observe();
            observed = now;
        }
        const LineFrame host = ioctls_->HostFrame();
        const std::optional<LineFrame> board = BoardFrame();
        ToBoard(now, host, board);
        FromBoard(host, board);
        changed_.notify_all();

        // Sleep until something can move or the line's next byte is due.
        Clock::time_point until = observed + kObserveEvery;
        bool readLine = false;
        {
            const std::lock_guard lock(mutex_);
            if (toBoard_.empty() && !breakHeld_ && breaksToSend_ == 0) {
                const auto free = std::max({lineFreeAt_, breakUntil_, hostAbsentUntil_});
                if (free <= now)
                    readLine = true;
                else
                    until = std::min(until, free);
            }
            if (breaksToSend_ > 0)
                until = now;
        }
        // The program's side is watched for a hang-up too, except while it
        // is known to be closed (it would report one at once, again and again).
        const bool hostPresent = now >= hostAbsentUntil_;
        pollfd fds[3] = {{wake_.Get(), POLLIN, 0},
                         {uart_.Get(), static_cast<short>(POLLIN | (toBoard_.empty() ? 0 : POLLOUT)), 0},
                         {line_.Get(), 0, 0}};
        bool holding = false;
        {
            const std::lock_guard lock(toHostMutex_);
            holding = !toHost_.empty();
        }
        fds[2].events = static_cast<short>((readLine ? POLLIN : 0) | (holding ? POLLOUT : 0));
        const auto left = std::max(until - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int ready = ppoll(fds, hostPresent ? 3 : 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!read(wake_.Get(), &count, sizeof count);
            const std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        // Nobody has the line open: look again a little later rather than spin.
        if (hostPresent) {
            hostClosed_ = (fds[2].revents & POLLHUP) != 0 && (fds[2].revents & POLLIN) == 0;
            if (hostClosed_)
                hostAbsentUntil_ = Clock::now() + kAbsentRetry;
        }
    }
}

} // namespace sim
