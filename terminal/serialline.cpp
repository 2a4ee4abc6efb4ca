/*
 * Supplies the serial line the terminal's handlers work on: an installed one if there is one,
 * otherwise a thin wrapper that forwards each call to the device functions.
 */
#include "terminal/serialline.h"

#include "devices/rscom.h"

namespace terminal {

namespace {

class DeviceLine final : public SerialLine {
public:
    std::int32_t Open(const char* descriptor) override { return devices::SerialOpen(descriptor); }
    void SetTimeouts(std::int32_t ms) override { devices::SerialSetTimeouts(ms); }
    void Close() override { devices::SerialClose(); }
    void SetRts(int on) override { devices::SerialSetRts(on); }
    bool WriteByte(std::int32_t value) override { return devices::SerialWriteByte(value); }
    bool IsOpen() override { return devices::SerialIsOpen(); }
    int ReadByte() override { return devices::SerialReadByte(); }
    std::uint32_t RxCount() override { return devices::SerialRxCount(); }
    void Purge() override { devices::SerialPurge(); }
};

SerialLine* installed = nullptr; // test seam

} // namespace

SerialLine& DevicePort()
{
    // Built on first use and then shared; it holds no state of its own.
    static DeviceLine port;
    return port;
}

SerialLine& Serial()
{
    return installed ? *installed : DevicePort();
}

void SetSerialLine(SerialLine* line)
{
    // Not owned: `line` must outlive its use here, until another line or nullptr replaces it.
    installed = line;
}

} // namespace terminal
