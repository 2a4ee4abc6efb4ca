// The serial port and the millisecond clock.
//
// One port at a time, opened from a descriptor such as "COM3:9600,N,8,1".
// Port names map to devices as the README describes: a symbolic link COMn
// in the port folder, else /dev/ttyUSB<n-1>. Failures are silent and show
// only in results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devices {

std::int32_t SerialOpen(const char* descriptor);
bool SerialSetTimeouts(std::int32_t ms);
void SerialClose();
// Whether a port is open (a failed write on an open port is a byte lost;
// with none open, nothing is ever sent).
bool SerialIsOpen();
bool SerialWriteByte(std::int32_t value);
int SerialReadByte();
std::uint32_t SerialRxCount();
void SerialPurge();
bool SerialSetRts(int on);

extern double ClockMsPerTick;
extern std::int64_t ClockStartCount;
void ClockStart();
double ClockElapsedMs();
void DelayMs(double ms);

// The folder searched for COMn links; by default ~/.config/talven/ports of
// the user in the password database. Tests and the simulated board point
// it elsewhere; an empty folder brings back the default.
void SerialSetPortFolder(const std::string& folder);
std::string SerialPortFolder();
// The device path that COMn maps to, as SerialOpen would open it.
std::string SerialDevicePath(unsigned number);
// The rate a descriptor's baud field stands for: digits alone, 1 to
// 4294967295. Anything else (empty, blanks, a sign, letters, 0, more) is
// no rate.
std::optional<std::uint32_t> SerialBaudRate(std::string_view field);

// The system calls the port goes through (nullptr: the real ones). Closes
// a port that is open, through the calls it was opened with.
class SerialSys;
void SerialSetSys(SerialSys* sys);

} // namespace devices
