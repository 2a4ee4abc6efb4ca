// A T in memory that the runner shares with its core processes: a memfd of
// T's size, mapped and T made in place; its descriptor is handed to every
// core process, which maps the same page (MapSharedPage).
#pragma once

#include "common/unique_fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace sim {

template <typename T>
class SharedPage {
public:
    // `name` shows in /proc for the memfd. Not Ok() when no page could be made.
    explicit SharedPage(const char* name)
    {
        fd_ = common::UniqueFd(::memfd_create(name, MFD_CLOEXEC));
        if (fd_.Get() >= 0 && ::ftruncate(fd_.Get(), sizeof(T)) == 0) {
            void* page = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
            if (page != MAP_FAILED)
                page_.reset(new (page) T);
        }
        if (page_ == nullptr)
            fd_.Reset();
    }
    SharedPage(const SharedPage&) = delete;
    SharedPage& operator=(const SharedPage&) = delete;

    bool Ok() const { return page_ != nullptr; }
    T* Get() const { return page_.get(); }
    // For the core process (-1 when not Ok()).
    int Fd() const { return fd_.Get(); }

private:
    struct Unmap {
        void operator()(T* page) const
        {
            page->~T();
            ::munmap(page, sizeof(T));
        }
    };
    common::UniqueFd fd_;
    std::unique_ptr<T, Unmap> page_;
};

// The core process's side: the runner's page on descriptor `fd`, or null
// when it gave none. Never unmapped: the process ends instead.
template <typename T>
T* MapSharedPage(int fd)
{
    void* page = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page != MAP_FAILED ? static_cast<T*>(page) : nullptr;
}

} // namespace sim
