#include "sim/atmega32/trace_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

namespace sim {

void PushTraceEvent(TraceShared& shared, const TraceEvent& event)
{
    const std::uint64_t head = shared.head.load(std::memory_order_relaxed);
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
    shared.head.store(head + 1, std::memory_order_release);
}

void SharedTrace::Unmap::operator()(TraceShared* shared) const
{
    shared->~TraceShared();
    ::munmap(shared, sizeof *shared);
}

SharedTrace::SharedTrace()
{
    fd_ = common::UniqueFd(::memfd_create("talven-trace", MFD_CLOEXEC));
    if (fd_.Get() >= 0 && ::ftruncate(fd_.Get(), sizeof(TraceShared)) == 0) {
        void* page = ::mmap(nullptr, sizeof(TraceShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
        if (page != MAP_FAILED)
            shared_.reset(new (page) TraceShared);
    }
    if (shared_ == nullptr)
        fd_.Reset();
}

} // namespace sim
