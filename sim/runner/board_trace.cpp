#include "sim/runner/board_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// The ring is taken this often (it holds far more than a period's events).
constexpr auto kTakeEvery = std::chrono::milliseconds(5);
// The buffered lines go to the file at least this often.
constexpr auto kFlushEvery = std::chrono::milliseconds(100);

constexpr int kRxdPin = 24; // PD0
constexpr int kTxdPin = 25; // PD1

std::vector<std::string> WireNames()
{
    std::vector<std::string> names;
    for (int pin = 0; pin < BoardTrace::kPins; ++pin)
        names.push_back(PinName(pin));
    for (const char* wire : {"SCK", "MOSI", "MISO", "RESET"})
        names.emplace_back(wire);
    return names;
}

// An input: its pull-up's level, else floating; RXD and TXD are wired to
// the serial chip, whose transmitter and pull-up hold them high.
char InputLevel(int pin, bool pullUp)
{
    if (pin == kRxdPin || pin == kTxdPin)
        return '1';
    return pullUp ? '1' : 'z';
}

char PinLevel(int pin, bool ddr, bool port)
{
    if (ddr)
        return port ? '1' : '0';
    return InputLevel(pin, port);
}

// At time 0 the part is in reset: its pins inputs; RESET pulled up, SCK and
// MOSI low, MISO at the adapter's pull-up.
std::string InitialLevels()
{
    std::string levels;
    for (int pin = 0; pin < BoardTrace::kPins; ++pin)
        levels += InputLevel(pin, false);
    return levels + "0011";
}

} // namespace

std::unique_ptr<BoardTrace> BoardTrace::Make(std::string* error)
{
    auto trace = std::make_unique<BoardTrace>(Key{});
    if (!trace->shared_.Ok()) {
        *error = "cannot make the trace's shared memory";
        return nullptr;
    }
    trace->thread_ = std::thread([t = trace.get()] { t->ThreadMain(); });
    return trace;
}

std::unique_ptr<BoardTrace> BoardTrace::Open(const std::string& path, std::uint64_t limitBytes, std::string* error)
{
    auto trace = Make(error);
    if (trace == nullptr || !trace->Start(path, limitBytes, error))
        return nullptr;
    return trace;
}

BoardTrace::BoardTrace(Key) : levels_(InitialLevels())
{
    for (int pin = 0; pin < kPins; ++pin)
        portLevels_[pin] = InputLevel(pin, false);
    tx_.pin = kTxdPin;
    rx_.pin = kRxdPin;
}

bool BoardTrace::Start(const std::string& path, std::uint64_t limitBytes, std::string* error)
{
    const std::lock_guard lock(mutex_);
    if (finished_) {
        *error = "the run has ended";
        return false;
    }
    // Ended before the file is opened: it may be the same file.
    StopLocked();
    // O_NONBLOCK: a FIFO without a reader fails at once.
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                               0666));
    if (!fd.Ok()) {
        *error = "cannot write trace " + path + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd.Get(), F_SETFL, O_APPEND);
    // The levels as they are at the board's time now.
    DrainLocked();
    const std::uint64_t now = shared_.Get().boardNs.load(std::memory_order_acquire);
    SettleLocked(now);
    auto writer = std::make_unique<VcdWriter>(std::move(fd), limitBytes, WireNames(), levels_, "talven-board", now);
    if (!writer->Error().empty()) {
        *error = "cannot write trace " + path + ": " + writer->Error();
        return false;
    }
    writer_ = std::move(writer);
    path_ = path;
    limitBytes_ = limitBytes;
    writing_ = true;
    told_ = false;
    NoteLimitLocked();
    return true;
}

BoardTrace::~BoardTrace() { Finish(); }

void BoardTrace::UartWire::Push(std::uint64_t at, Step step)
{
    if (!steps.empty() && at < steps.back().first)
        at = steps.back().first;
    steps.emplace_back(at, step);
}

void BoardTrace::ThreadMain()
{
    std::unique_lock lock(mutex_);
    auto flushed = std::chrono::steady_clock::now();
    while (!finished_) {
        wake_.wait_for(lock, kTakeEvery);
        if (finished_)
            break;
        DrainLocked();
        SettleLocked(shared_.Get().boardNs.load(std::memory_order_acquire));
        if (std::chrono::steady_clock::now() - flushed >= kFlushEvery) {
            if (writing_)
                writer_->Flush();
            flushed = std::chrono::steady_clock::now();
        }
        NoteLimitLocked();
    }
}

void BoardTrace::DrainLocked()
{
    TakeTraceEvents(shared_.Get(), [this](const TraceEvent& event) { TakeLocked(event); });
}

void BoardTrace::ChangeLocked(std::uint64_t ns, int wire, char level)
{
    levels_[static_cast<std::size_t>(wire)] = level;
    if (writing_)
        writer_->Change(ns, wire, level);
}

void BoardTrace::TakeLocked(const TraceEvent& event)
{
    SettleLocked(event.time);
    switch (event.kind) {
    case TraceKind::Port: {
        const int first = (event.a & 3) * 8;
        for (int bit = 0; bit < 8; ++bit) {
            const int pin = first + bit;
            const char level = PinLevel(pin, ((event.c >> bit) & 1) != 0, ((event.b >> bit) & 1) != 0);
            portLevels_[pin] = level;
            if ((pin == kTxdPin && tx_.owned) || (pin == kRxdPin && rx_.owned))
                continue; // the UART's
            PinLocked(event.time, pin, level);
        }
        break;
    }
    case TraceKind::UartTx:
        Frame(tx_, event);
        break;
    case TraceKind::UartRx:
        Frame(rx_, event);
        break;
    case TraceKind::UartMode:
        for (UartWire* wire : {&tx_, &rx_}) {
            const bool on = (wire == &tx_ ? event.a : event.b) != 0;
            if (on == wire->willOwn)
                continue;
            wire->willOwn = on;
            // The transmitter lets the pin go once its frames are out.
            wire->Push(on ? event.time : std::max(event.time, wire->busyUntil),
                       on ? UartWire::Step::Own : UartWire::Step::Disown);
        }
        break;
    case TraceKind::Reset:
        // RESET held by the runner (the reset button, power) while the
        // adapter leaves it high: low until the part starts again.
        if (event.a == 0 && reset_)
            ChangeLocked(event.time, kReset, '0');
        else if (event.a == 1 && reset_)
            ChangeLocked(event.time, kReset, '1');
        // The part in reset: every pin an input, frames under way cut off.
        for (UartWire* wire : {&tx_, &rx_}) {
            wire->steps.clear();
            wire->owned = wire->willOwn = false;
            wire->busyUntil = event.time;
        }
        for (int pin = 0; pin < kPins; ++pin) {
            portLevels_[pin] = InputLevel(pin, false);
            PinLocked(event.time, pin, portLevels_[pin]);
        }
        break;
    }
}

void BoardTrace::Frame(UartWire& wire, const TraceEvent& event)
{
    if (!(event.bitNs > 0.0) || !std::isfinite(event.bitNs))
        return;
    const int dataBits = std::clamp(event.c & 0x0F, 5, 9);
    const unsigned parity = (event.c >> 4) & 3u;
    const int stopBits = (event.c & 0x40) != 0 ? 2 : 1;
    const unsigned data = event.a | (static_cast<unsigned>(event.b & 1) << 8);
    // Start bit, data LSB first, parity, stop bits.
    std::vector<bool> bits = {false};
    unsigned ones = 0;
    for (int i = 0; i < dataBits; ++i) {
        const bool bit = ((data >> i) & 1u) != 0;
        ones += bit ? 1 : 0;
        bits.push_back(bit);
    }
    if (parity == 1)
        bits.push_back((ones & 1u) != 0); // even: the ones made even
    else if (parity == 2)
        bits.push_back((ones & 1u) == 0);
    for (int i = 0; i < stopBits; ++i)
        bits.push_back(true);
    // Back to back after the frame before.
    const std::uint64_t start = std::max(event.time, wire.busyUntil);
    bool level = true; // idle
    for (std::size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] == level)
            continue;
        level = bits[k];
        wire.Push(start + static_cast<std::uint64_t>(std::llround(static_cast<double>(k) * event.bitNs)),
                  level ? UartWire::Step::High : UartWire::Step::Low);
    }
    wire.busyUntil = start + static_cast<std::uint64_t>(std::llround(static_cast<double>(bits.size()) * event.bitNs));
}

void BoardTrace::SettleLocked(std::uint64_t ns)
{
    for (;;) {
        UartWire* next = nullptr;
        for (UartWire* wire : {&tx_, &rx_})
            if (!wire->steps.empty() && wire->steps.front().first <= ns &&
                (next == nullptr || wire->steps.front().first < next->steps.front().first))
                next = wire;
        if (next == nullptr)
            return;
        const auto [at, step] = next->steps.front();
        next->steps.pop_front();
        switch (step) {
        case UartWire::Step::Low:
        case UartWire::Step::High:
            if (next->owned)
                PinLocked(at, next->pin, step == UartWire::Step::High ? '1' : '0');
            break;
        case UartWire::Step::Own:
            next->owned = true;
            PinLocked(at, next->pin, '1');
            break;
        case UartWire::Step::Disown:
            next->owned = false;
            PinLocked(at, next->pin, portLevels_[next->pin]);
            break;
        }
    }
}

void BoardTrace::Lines(bool reset, bool sck, bool mosi, bool miso, double seconds)
{
    const std::lock_guard lock(mutex_);
    if (finished_)
        return;
    // What the core did before comes first.
    DrainLocked();
    TraceShared& shared = shared_.Get();
    const std::uint64_t board = shared.boardNs.load(std::memory_order_acquire);
    std::uint64_t ns = board;
    if (!reset_ && anchored_ && board <= lastOwnNs_) {
        // RESET held low and the core has not moved the time since: the
        // adapter's time runs on from where it took over.
        const double since = seconds - anchorSeconds_;
        ns = anchorNs_ + (since > 0 ? static_cast<std::uint64_t>(std::llround(since * 1e9)) : 0);
    } else {
        anchored_ = true;
        anchorSeconds_ = seconds;
        anchorNs_ = board;
    }
    if (ns < board)
        ns = board;
    lastOwnNs_ = ns;
    MoveBoardTime(shared, ns);
    SettleLocked(ns);
    ChangeLocked(ns, kReset, reset ? '1' : '0');
    ChangeLocked(ns, kSck, sck ? '1' : '0');
    ChangeLocked(ns, kMosi, mosi ? '1' : '0');
    ChangeLocked(ns, kMiso, miso ? '1' : '0');
    reset_ = reset;
    NoteLimitLocked();
}

void BoardTrace::NoteLimitLocked()
{
    if (!writing_)
        return;
    // A dump that reached its limit or failed has ended by itself.
    if (!writer_->Error().empty()) {
        writing_ = false;
        return;
    }
    if (!writer_->LimitReached())
        return;
    writing_ = false;
    if (told_)
        return;
    told_ = true;
    std::fprintf(stderr, "talven-board: trace %s reached its limit (%llu bytes); it ends there\n", path_.c_str(),
                 static_cast<unsigned long long>(writer_->Bytes()));
}

void BoardTrace::StopLocked()
{
    if (!writing_)
        return;
    DrainLocked();
    // Frames the UART has started go out whole; the wires' own state stays
    // at the board's time, for a dump started later.
    const UartWire tx = tx_, rx = rx_;
    const std::string levels = levels_;
    SettleLocked(UINT64_MAX);
    writer_->End(shared_.Get().boardNs.load(std::memory_order_acquire));
    tx_ = tx;
    rx_ = rx;
    levels_ = levels;
    NoteLimitLocked();
    writing_ = false;
}

void BoardTrace::Stop()
{
    const std::lock_guard lock(mutex_);
    StopLocked();
}

void BoardTrace::Finish()
{
    {
        const std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        StopLocked();
        DrainLocked();
        shared_.Get().taking.store(0, std::memory_order_relaxed);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::uint64_t BoardTrace::Bytes() const
{
    const std::lock_guard lock(mutex_);
    return writer_ ? writer_->Bytes() : 0;
}

bool BoardTrace::LimitReached() const
{
    const std::lock_guard lock(mutex_);
    return writer_ && writer_->LimitReached();
}

std::string BoardTrace::Error() const
{
    const std::lock_guard lock(mutex_);
    return writer_ ? writer_->Error() : std::string();
}

TraceStatus BoardTrace::Status() const
{
    const std::lock_guard lock(mutex_);
    TraceStatus status;
    if (!writer_)
        return status;
    status.path = path_;
    status.bytes = writer_->Bytes();
    status.limitBytes = limitBytes_;
    status.reason = writer_->Error();
    status.state = !status.reason.empty() ? TraceStatus::State::Failed
                   : writer_->LimitReached() ? TraceStatus::State::LimitReached
                   : writing_                ? TraceStatus::State::Running
                                             : TraceStatus::State::Stopped;
    return status;
}

} // namespace sim
