// What the core process hands the runner for the board's trace, in memory
// they share (descriptor 7 of the core process): the board's time in
// nanoseconds and a ring of events (port writes, the UART's bytes and its
// enables, resets), each at its time on that clock. It belongs to the
// runner, so the board's time goes on over every core process: each run
// counts on from the time before it.
//
// One producer at a time (the core process), one consumer (the runner's
// trace). A slot becomes visible only once it is whole (the head moves
// after it), so a producer killed within a push leaves nothing half made.
#pragma once

#include "sim/atmega32/shared_page.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace sim {

enum class TraceKind : std::uint8_t {
    Port = 1, // a: port 0..3 (A..D), b: PORT, c: DDR
    UartTx,   // a byte the UART starts to send: a: data bits 0-7, b: bit 8, c: frame, bitNs
    UartRx,   // a byte the UART received: time is where its frame began; a, b, c, bitNs as UartTx
    UartMode, // a: TXEN, b: RXEN
    Reset,    // every pin an input, the UART off; a: 0 held in reset, 1 starts from reset, 2 the core process ended
};

struct TraceEvent {
    std::uint64_t time = 0; // the board's nanoseconds
    double bitNs = 0.0;     // UartTx, UartRx: one bit's time
    TraceKind kind = TraceKind::Port;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;
    std::uint32_t reserved = 0;
};

// The frame of a UART byte in TraceEvent::c: data bits (5..9) in bits 0-3,
// parity in bits 4-5 (0 none, 1 even, 2 odd), two stop bits in bit 6.
inline std::uint8_t PackTraceFrame(int dataBits, char parity, int stopBits)
{
    const unsigned p = parity == 'E' ? 1u : parity == 'O' ? 2u : 0u;
    return static_cast<std::uint8_t>((static_cast<unsigned>(dataBits) & 0x0Fu) | (p << 4) |
                                     (stopBits == 2 ? 0x40u : 0u));
}

constexpr std::uint64_t kTraceRingSlots = 1u << 16;

struct TraceShared {
    std::atomic<std::uint64_t> boardNs{0}; // only ever moves forward (MoveBoardTime)
    std::atomic<std::uint64_t> head{0};    // events pushed, all time
    std::atomic<std::uint64_t> tail{0};    // events taken, all time
    std::atomic<std::uint32_t> taking{1};  // 0: nobody takes events any more (the trace ended)
    std::atomic<std::uint32_t> reserved{0};
    TraceEvent ring[kTraceRingSlots];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

// Moves the board's time forward to `ns` (never back); either side may.
inline void MoveBoardTime(TraceShared& shared, std::uint64_t ns)
{
    std::uint64_t seen = shared.boardNs.load(std::memory_order_relaxed);
    while (seen < ns && !shared.boardNs.compare_exchange_weak(seen, ns, std::memory_order_release,
                                                              std::memory_order_relaxed)) {
    }
}

// The producer's push: waits while the ring is full (the runner drains it
// every few milliseconds), so that no event is lost; drops the event once
// nobody takes them, or when the ring stayed full for a second.
void PushTraceEvent(TraceShared& shared, const TraceEvent& event);

// The consumer's side: every event waiting, in order, to `take`.
template <typename Take>
void TakeTraceEvents(TraceShared& shared, Take&& take)
{
    std::uint64_t tail = shared.tail.load(std::memory_order_relaxed);
    const std::uint64_t head = shared.head.load(std::memory_order_acquire);
    // A producer that wrote nonsense cannot make us read past the ring.
    if (head - tail > kTraceRingSlots)
        tail = head - kTraceRingSlots;
    for (; tail != head; ++tail)
        take(shared.ring[tail % kTraceRingSlots]);
    shared.tail.store(tail, std::memory_order_release);
}

// The shared memory of TraceShared, made by the runner.
class SharedTrace {
public:
    SharedTrace() = default;
    SharedTrace(const SharedTrace&) = delete;
    SharedTrace& operator=(const SharedTrace&) = delete;

    bool Ok() const { return shared_.Ok(); }
    TraceShared& Get() { return *shared_.Get(); }
    // Handed to the core process.
    int Fd() const { return shared_.Fd(); }

private:
    SharedPage<TraceShared> shared_{"talven-trace"};
};

} // namespace sim
