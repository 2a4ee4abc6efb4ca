// The program's serial port as the terminal uses it, with a look at each byte
// the receive poll takes and at each purge: tests and benchmarks count or keep
// what the terminal read without changing what it does.
#pragma once

#include "terminal/serialline.h"

#include <cstdint>

namespace testsupport {

class WatchedPortLine : public terminal::SerialLine {
public:
    std::int32_t Open(const char* descriptor) override { return Port().Open(descriptor); }
    void SetTimeouts(std::int32_t ms) override { Port().SetTimeouts(ms); }
    void Close() override { Port().Close(); }
    void SetRts(int on) override { Port().SetRts(on); }
    bool WriteByte(std::int32_t value) override { return Port().WriteByte(value); }
    bool IsOpen() override { return Port().IsOpen(); }
    int ReadByte() override
    {
        const int b = Port().ReadByte();
        if (b >= 0)
            OnByte(static_cast<unsigned char>(b));
        return b;
    }
    std::uint32_t RxCount() override { return Port().RxCount(); }
    void Purge() override
    {
        OnPurge(Port().RxCount());
        Port().Purge();
    }

protected:
    virtual void OnByte(unsigned char /*byte*/) {}
    // `waiting`: the bytes the purge is about to drop.
    virtual void OnPurge(std::uint32_t /*waiting*/) {}

private:
    static terminal::SerialLine& Port() { return terminal::DevicePort(); }
};

} // namespace testsupport
