// The ioctls a program makes on the testbed's tty (/dev/ttyUSB0). Without
// a handler umockdev's preload answers most of them with ENOTTY, so serial
// programs fail to open the port. The handler runs each request on the
// program's own descriptor (the pseudo-terminal's slave, in the program's
// process, with its own memory behind pointer arguments) and answers with
// that result and errno: the line behaves as a pseudo-terminal does.
//
// It also notes the rates the program sets. glibc's tcsetattr reaches the
// kernel without passing the preload, so the rate is read back from the
// testbed's side of the pseudo-terminal (which sees the slave's settings)
// after every ioctl and whenever Observe is called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace sim {

class LineIoctls {
public:
    // `masterFd`: the testbed's end of `devnode`'s pseudo-terminal (duplicated here).
    LineIoctls(UMockdevTestbed* testbed, const std::string& devnode, int masterFd);
    ~LineIoctls();
    LineIoctls(const LineIoctls&) = delete;
    LineIoctls& operator=(const LineIoctls&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    // Reads the line's rate now and notes it when it changed.
    void Observe();
    // Each distinct rate the program set, in the order it first came (the
    // line is read once more first).
    std::vector<std::uint32_t> Rates() const;
    // The rate set last, or 0 when the program set none.
    std::uint32_t LastRate() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    UMockdevIoctlBase* handler_ = nullptr;
    unsigned long signal_ = 0;
    std::string error_;
};

} // namespace sim
