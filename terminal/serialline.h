// The serial operations the terminal uses, behind one small interface so that
// its handlers can be driven by a scripted line in tests and benchmarks.
#pragma once

#include <cstdint>

namespace terminal {

class SerialLine {
public:
    virtual ~SerialLine() = default;
    virtual std::int32_t Open(const char* descriptor) = 0;
    virtual void SetTimeouts(std::int32_t ms) = 0;
    virtual void Close() = 0;
    virtual void SetRts(int on) = 0;
    // True when the byte went out (within the write time-out).
    virtual bool WriteByte(std::int32_t value) = 0;
    virtual bool IsOpen() = 0;
    virtual int ReadByte() = 0; // 0-255, or -1 when no byte came
    virtual std::uint32_t RxCount() = 0;
    virtual void Purge() = 0;
};

// The program's serial port (devices/rscom.h).
SerialLine& DevicePort();

// The line the handlers use: the device port unless a test installed its own
// (nullptr goes back to the device port).
SerialLine& Serial();
void SetSerialLine(SerialLine* line);

} // namespace terminal
