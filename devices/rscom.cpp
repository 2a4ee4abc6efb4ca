#include "devices/rscom.h"

#include "devices/serial_sys.h"

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace devices {

double ClockMsPerTick = 0.000838;
std::int64_t ClockStartCount = 0;

namespace {

constexpr int kNoPort = -1;
constexpr std::int32_t kOpenTimeoutMs = 300;

// Module state: the open port (a descriptor, or none), its time-out, the
// port folder setting and the system-call seam.
int SerialHandle = kNoPort;
// Received bytes already taken from the driver but not yet read: one read
// call fetches all that waits (up to the buffer's size), so that a fast
// stream costs a few system calls per batch rather than per byte. They
// count as waiting and go with a purge, a close or a new open.
std::array<unsigned char, 4096> RxBuffer{};
std::size_t RxBegin = 0;
std::size_t RxEnd = 0;
std::int32_t SerialTimeoutMs = kOpenTimeoutMs;
std::optional<std::string> SerialFolderSetting;
SerialSys* SerialSysOverride = nullptr;

SerialSys& Sys() { return SerialSysOverride ? *SerialSysOverride : PosixSerialSys(); }

// Closes a descriptor while the open is being set up, unless it is kept.
class PendingPort {
public:
    PendingPort(SerialSys& sys, int fd) : sys_(sys), fd_(fd) {}
    PendingPort(const PendingPort&) = delete;
    PendingPort& operator=(const PendingPort&) = delete;
    ~PendingPort() {
        if (fd_ >= 0) {
            sys_.Close(fd_);
        }
    }
    int fd() const { return fd_; }
    int Keep() {
        const int fd = fd_;
        fd_ = kNoPort;
        return fd;
    }

private:
    SerialSys& sys_;
    int fd_;
};

// ---- descriptor and line settings ----------------------------------------

struct Descriptor {
    std::string_view name;
    std::string_view settings;
};

// The colon is the fifth, sixth or seventh character; all three are tested
// and the last match wins.
std::optional<Descriptor> SplitDescriptor(std::string_view text) {
    std::optional<Descriptor> found;
    for (const std::size_t colon : {4u, 5u, 6u}) {
        if (text.size() > colon && text[colon] == ':') {
            found = Descriptor{text.substr(0, colon), text.substr(colon + 1)};
        }
    }
    return found;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "COM" and one to three digits without a leading zero; anything else (the
// baud box ends up in descriptors) must never pick a path.
std::optional<unsigned> PortNumberOf(std::string_view name) {
    if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != "COM" || name[3] == '0') {
        return std::nullopt;
    }
    unsigned number = 0;
    for (const char c : name.substr(3)) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

std::string DefaultPortFolder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
    passwd entry{};
    passwd* result = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || result == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
        return {};
    }
    return std::string(entry.pw_dir) + "/.config/talven/ports";
}

std::string DevicePathFor(unsigned number) {
    const std::string folder = SerialPortFolder();
    if (!folder.empty()) {
        const std::string link = folder + "/COM" + std::to_string(number);
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))) {
            return link;
        }
    }
    return "/dev/ttyUSB" + std::to_string(number - 1);
}

enum class Parity { None, Even, Odd, Mark, Space };

struct LineSettings {
    std::uint32_t baud = 0;
    Parity parity = Parity::None;
    int data_bits = 8;
    bool two_stop_bits = false; // also 1.5: Linux has only CSTOPB
};

std::string_view Trim(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) {
        field.remove_prefix(1);
    }
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) {
        field.remove_suffix(1);
    }
    return field;
}

} // namespace

std::optional<std::uint32_t> SerialBaudRate(std::string_view field) {
    if (field.empty() || field.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t rate = 0;
    for (const char c : field) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        rate = rate * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Rate 0 would hang the line up.
    if (rate == 0 || rate > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(rate);
}

namespace {

// "baud,parity,data,stop", e.g. "9600,N,8,1". Anything else: nullopt.
std::optional<LineSettings> ParseLineSettings(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t comma = text.find(',');
        fields.push_back(Trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (fields.size() != 4) {
        return std::nullopt;
    }
    LineSettings settings;

    const std::optional<std::uint32_t> rate = SerialBaudRate(fields[0]);
    if (!rate) {
        return std::nullopt;
    }
    settings.baud = *rate;

    if (fields[1].size() != 1) {
        return std::nullopt;
    }
    switch (fields[1][0]) {
    case 'N': case 'n': settings.parity = Parity::None; break;
    case 'E': case 'e': settings.parity = Parity::Even; break;
    case 'O': case 'o': settings.parity = Parity::Odd; break;
    case 'M': case 'm': settings.parity = Parity::Mark; break;
    case 'S': case 's': settings.parity = Parity::Space; break;
    default: return std::nullopt;
    }

    if (fields[2].size() != 1 || fields[2][0] < '5' || fields[2][0] > '8') {
        return std::nullopt;
    }
    settings.data_bits = fields[2][0] - '0';

    if (fields[3] == "1") {
        settings.two_stop_bits = false;
    } else if (fields[3] == "1.5" || fields[3] == "2") {
        settings.two_stop_bits = true;
    } else {
        return std::nullopt;
    }
    return settings;
}

speed_t StandardSpeed(std::uint32_t rate) {
    struct Entry {
        std::uint32_t rate;
        speed_t code;
    };
    static constexpr Entry kTable[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const Entry& entry : kTable) {
        if (entry.rate == rate) {
            return entry.code;
        }
    }
    return B0;
}

constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

tcflag_t FrameBits(const LineSettings& settings) {
    tcflag_t bits = 0;
    switch (settings.data_bits) {
    case 5: bits |= CS5; break;
    case 6: bits |= CS6; break;
    case 7: bits |= CS7; break;
    default: bits |= CS8; break;
    }
    switch (settings.parity) {
    case Parity::None: break;
    case Parity::Even: bits |= PARENB; break;
    case Parity::Odd: bits |= PARENB | PARODD; break;
    case Parity::Mark: bits |= PARENB | PARODD | CMSPAR; break;
    case Parity::Space: bits |= PARENB | CMSPAR; break;
    }
    if (settings.two_stop_bits) {
        bits |= CSTOPB;
    }
    return bits;
}

// The frame bits that matter: odd/stick parity only with parity on.
tcflag_t SignificantFrameBits(tcflag_t cflag) {
    tcflag_t bits = cflag & (CSIZE | PARENB | CSTOPB);
    if (cflag & PARENB) {
        bits |= cflag & (PARODD | CMSPAR);
    }
    return bits;
}

// Raw bytes both ways, no parity check, no flow control, modem status
// ignored, receiver on, no hang-up on close. The frame and rate bits are
// left as they are.
void ApplyFixedLineState(termios& state) {
    state.c_iflag = 0;
    state.c_oflag = 0;
    state.c_lflag = 0;
    state.c_cflag &= ~(CRTSCTS | HUPCL);
    state.c_cflag |= CLOCAL | CREAD;
    for (cc_t& c : state.c_cc) {
        c = 0;
    }
    state.c_cc[VMIN] = 1;
    state.c_cc[VTIME] = 0;
}

// A driver may adjust an arbitrary rate to one it can make; within the
// usual UART tolerance that is not a refusal.
bool RateAccepted(std::uint32_t wanted, std::uint32_t held) {
    const std::uint64_t difference = wanted > held ? wanted - held : held - wanted;
    return difference * 100 <= static_cast<std::uint64_t>(wanted) * 3;
}

// Applies the settings (or keeps the port's own when there are none) with
// the fixed line state. False when the driver refuses or changes them.
bool ConfigurePort(SerialSys& sys, int fd, termios state,
                   const std::optional<LineSettings>& settings) {
    // Without settings the rate to keep is the one the port has now.
    std::uint32_t wanted_rate = 0;
    const bool rate_known = settings.has_value() || sys.GetRate(fd, wanted_rate) == 0;
    bool arbitrary_rate = false;
    if (settings) {
        wanted_rate = settings->baud;
        state.c_cflag = (state.c_cflag & ~kFrameBits) | FrameBits(*settings);
        const speed_t code = StandardSpeed(settings->baud);
        if (code != B0) {
            cfsetispeed(&state, code);
            cfsetospeed(&state, code);
        } else {
            arbitrary_rate = true;
        }
    }
    ApplyFixedLineState(state);
    const tcflag_t wanted_frame = SignificantFrameBits(state.c_cflag);

    if (sys.SetAttr(fd, state) != 0) {
        return false;
    }
    if (arbitrary_rate && sys.SetRate(fd, wanted_rate) != 0) {
        return false;
    }
    // tcsetattr succeeds when any part of the change was made: read back.
    termios held{};
    if (sys.GetAttr(fd, held) != 0 || SignificantFrameBits(held.c_cflag) != wanted_frame) {
        return false;
    }
    std::uint32_t held_rate = 0;
    if (rate_known && (sys.GetRate(fd, held_rate) != 0 || !RateAccepted(wanted_rate, held_rate))) {
        return false;
    }
    return true;
}

// Waits until the port is ready for `events`, at most `timeout_ms`.
bool WaitFor(SerialSys& sys, int fd, short events, std::int64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const std::int64_t wait = std::clamp<std::int64_t>(left.count(), 0, INT_MAX);
        short revents = 0;
        const int result = sys.Poll(fd, events, static_cast<int>(wait), revents);
        if (result > 0) {
            return (revents & events) != 0;
        }
        if (result == 0 || errno != EINTR) {
            return false;
        }
    }
}

std::int64_t ReadTimeoutMs() { return static_cast<std::int64_t>(SerialTimeoutMs) + 1; }
std::int64_t WriteTimeoutMs() { return static_cast<std::int64_t>(SerialTimeoutMs) + 10; }

std::int64_t CounterNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

// ---- serial port ------------------------------------------------------------

std::int32_t SerialOpen(const char* descriptor) {
    SerialClose();
    const std::optional<Descriptor> parts =
        SplitDescriptor(descriptor != nullptr ? std::string_view(descriptor) : std::string_view());
    if (!parts) {
        return 0;
    }
    const std::optional<unsigned> number = PortNumberOf(parts->name);
    if (!number) {
        return 0;
    }
    SerialSys& sys = Sys();
    PendingPort port(sys, sys.Open(DevicePathFor(*number)));
    if (port.fd() < 0) {
        return 0;
    }
    termios state{};
    if (sys.GetAttr(port.fd(), state) != 0) {
        return 0; // not a tty
    }
    if (sys.Lock(port.fd()) != 0) {
        return 0; // another program has it
    }
    sys.SetExclusive(port.fd(), true);
    // Opening a tty raises DTR and RTS; drop them at once. Devices without
    // modem lines (pseudo-terminals) refuse, which is fine.
    constexpr int kModemLines = TIOCM_DTR | TIOCM_RTS;
    sys.LowerModemLines(port.fd(), kModemLines);

    const bool configured = ConfigurePort(sys, port.fd(), state, ParseLineSettings(parts->settings));
    // A rate change away from 0 raises the lines again in some drivers.
    sys.LowerModemLines(port.fd(), kModemLines);
    sys.SetBlocking(port.fd());
    SerialHandle = port.Keep();
    SerialSetTimeouts(kOpenTimeoutMs);
    return configured ? 1 : 0;
}

bool SerialSetTimeouts(std::int32_t ms) {
    if (SerialHandle == kNoPort) {
        return false;
    }
    // A negative time-out would wait for ever.
    SerialTimeoutMs = ms < 0 ? 0 : ms;
    return true;
}

void SerialClose() {
    if (SerialHandle == kNoPort) {
        return;
    }
    SerialSys& sys = Sys();
    sys.SetExclusive(SerialHandle, false);
    sys.Close(SerialHandle);
    SerialHandle = kNoPort;
    RxBegin = RxEnd = 0;
}

bool SerialIsOpen() { return SerialHandle != kNoPort; }

bool SerialWriteByte(std::int32_t value) {
    if (SerialHandle == kNoPort) {
        return false;
    }
    SerialSys& sys = Sys();
    if (!WaitFor(sys, SerialHandle, POLLOUT, WriteTimeoutMs())) {
        return false;
    }
    const auto byte = static_cast<unsigned char>(static_cast<std::uint32_t>(value) & 0xFFu);
    return sys.Write(SerialHandle, &byte, 1) == 1;
}

int SerialReadByte() {
    if (SerialHandle == kNoPort) {
        return -1;
    }
    if (RxBegin == RxEnd) {
        SerialSys& sys = Sys();
        if (!WaitFor(sys, SerialHandle, POLLIN, ReadTimeoutMs())) {
            return -1;
        }
        // The port is readable: this returns at once with what waits.
        const long got = sys.Read(SerialHandle, RxBuffer.data(), RxBuffer.size());
        if (got <= 0) {
            return -1;
        }
        RxBegin = 0;
        RxEnd = static_cast<std::size_t>(std::min<long>(got, static_cast<long>(RxBuffer.size())));
    }
    return RxBuffer[RxBegin++];
}

std::uint32_t SerialRxCount() {
    if (SerialHandle == kNoPort) {
        return 0;
    }
    // Linux keeps no latched line-error state that would stop transfers, so
    // there is nothing to clear here; errors go unreported.
    const auto buffered = static_cast<std::uint32_t>(RxEnd - RxBegin);
    int count = 0;
    if (Sys().InputQueued(SerialHandle, count) != 0 || count < 0) {
        return buffered;
    }
    return buffered + static_cast<std::uint32_t>(count);
}

void SerialPurge() {
    if (SerialHandle == kNoPort) {
        return;
    }
    SerialSys& sys = Sys();
    sys.Flush(SerialHandle, TCOFLUSH);
    sys.Flush(SerialHandle, TCIFLUSH);
    RxBegin = RxEnd = 0;
}

bool SerialSetRts(int on) {
    if (SerialHandle == kNoPort) {
        return false;
    }
    SerialSys& sys = Sys();
    return (on != 0 ? sys.RaiseModemLines(SerialHandle, TIOCM_RTS)
                    : sys.LowerModemLines(SerialHandle, TIOCM_RTS)) == 0;
}

void SerialSetPortFolder(const std::string& folder) {
    if (folder.empty()) {
        SerialFolderSetting.reset();
    } else {
        SerialFolderSetting = folder;
    }
}

std::string SerialPortFolder() {
    return SerialFolderSetting ? *SerialFolderSetting : DefaultPortFolder();
}

std::string SerialDevicePath(unsigned number) { return DevicePathFor(number); }

void SerialSetSys(SerialSys* sys) {
    SerialClose();
    SerialSysOverride = sys;
}

// ---- clock ----------------------------------------------------------------------

void ClockStart() {
    using Period = std::chrono::steady_clock::period;
    const double ticks_per_second = static_cast<double>(Period::den) / Period::num;
    ClockMsPerTick = 1000.0 / ticks_per_second;
    ClockStartCount = CounterNow();
}

double ClockElapsedMs() {
    const std::int64_t ticks = CounterNow() - ClockStartCount;
    return static_cast<double>(ticks) * ClockMsPerTick;
}

void DelayMs(double ms) {
    const double t0 = ClockElapsedMs();
    // Spins on purpose: the programming sequences want the counter's
    // resolution, which a sleep cannot give.
    while (ClockElapsedMs() < t0 + ms) {
    }
}

} // namespace devices
