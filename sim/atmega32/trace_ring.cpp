/*
 * Puts one event into the shared ring, sleeping in short steps while the ring is full.
 */
#include "sim/atmega32/trace_ring.h"


#include <chrono>
#include <thread>

namespace sim {

void PushTraceEvent(TraceShared& shared, const TraceEvent& event)
{
    const std::uint64_t head = shared.head.load(std::memory_order_relaxed);
    // Head and tail count on without wrapping to the ring's size, so their difference is the
    // number of events waiting.
    if (head - shared.tail.load(std::memory_order_acquire) >= kTraceRingSlots) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (head - shared.tail.load(std::memory_order_acquire) >= kTraceRingSlots) {
            if (shared.taking.load(std::memory_order_relaxed) == 0 || std::chrono::steady_clock::now() > giveUp)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (shared.taking.load(std::memory_order_relaxed) == 0)
        return;
    shared.ring[head % kTraceRingSlots] = event;
    // The release order makes the slot's contents visible to a consumer that sees the new head.
    shared.head.store(head + 1, std::memory_order_release);
}

} // namespace sim
