#include "sim/atmega32/avr_core.h"

#include "sim/atmega32/core_debugger.h"
#include "sim/atmega32/core_link.h"
#include "sim/atmega32/pin_watch.h"
#include "sim/atmega32/trace_tap.h"
#include "sim/atmega32/uart_line.h"
#include "sim/base/serial_frame.h"

#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_time.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
namespace link = core_link;

constexpr std::uint32_t kFlashBytes = 32 * 1024;

// The ATmega32's USART registers in data space.
constexpr avr_io_addr_t kUbrrl = 0x29;
constexpr avr_io_addr_t kUcsrb = 0x2A;
constexpr avr_io_addr_t kUcsra = 0x2B;
constexpr avr_io_addr_t kUbrrhUcsrc = 0x40;
constexpr std::uint8_t kUrsel = 0x80;
constexpr std::uint8_t kU2x = 0x02;   // UCSRA
constexpr std::uint8_t kUcsz2 = 0x04; // UCSRB
constexpr std::uint8_t kTxen = 0x08;  // UCSRB
constexpr std::uint8_t kRxen = 0x10;  // UCSRB
constexpr std::uint8_t kUsbs = 0x08;  // UCSRC
constexpr std::uint8_t kUcsrcReset = 0x86; // 8 data bits, no parity, 1 stop bit

// UBRRH and UCSRC share one address on this part; URSEL (bit 7) of the
// written value selects UCSRC. simavr's core maps the address to UBRRH only,
// so a UCSRC write would set the baud divider's high bits. This keeps both
// registers apart, leaves UCSRC in data memory (where the core's UART reads
// its frame format), sets the UART's byte time from the real divider, U2X
// and frame (the core's own count takes a parity bit always), and tells the
// runner the rate and frame once the firmware enables the UART.
struct UartRegisters {
    avr_uart_t* uart = nullptr;
    UartLine* line = nullptr;
    TraceTap* trace = nullptr;
    std::uint8_t ubrrh = 0;
    std::uint8_t ucsrc = kUcsrcReset;
    bool enabled = false; // the firmware set TXEN or RXEN
    struct Chained {
        avr_io_write_t write = nullptr;
        void* param = nullptr;
    } ubrrl, ucsra, ucsrb;

    std::uint32_t CyclesPerBit(const avr_t* avr) const
    {
        const std::uint32_t ubrr = avr->data[kUbrrl] | ((ubrrh & 0x0Fu) << 8);
        const bool doubleSpeed = (avr->data[kUcsra] & kU2x) != 0;
        return (ubrr + 1) * (doubleSpeed ? 8u : 16u);
    }

    LineFrame Frame(const avr_t* avr) const
    {
        static constexpr int kDataBits[8] = {5, 6, 7, 8, 8, 8, 8, 9}; // 4 to 6 are reserved
        LineFrame frame;
        frame.baud = static_cast<double>(avr->frequency) / CyclesPerBit(avr);
        frame.dataBits = kDataBits[((ucsrc >> 1) & 3u) | ((avr->data[kUcsrb] & kUcsz2) != 0 ? 4u : 0u)];
        const unsigned upm = (ucsrc >> 4) & 3u; // 1 is reserved
        frame.parity = upm == 2 ? 'E' : upm == 3 ? 'O' : 'N';
        frame.stopBits = (ucsrc & kUsbs) != 0 ? 2 : 1;
        return frame;
    }

    void Update(avr_t* avr) const
    {
        const LineFrame frame = Frame(avr);
        if (uart != nullptr)
            uart->cycles_per_byte = CyclesPerBit(avr) * static_cast<std::uint32_t>(frame.BitsPerFrame());
        if (line != nullptr)
            line->PublishFrame(enabled ? std::optional<LineFrame>(frame) : std::nullopt);
        if (trace != nullptr) {
            const std::uint8_t ucsrb = avr->data[kUcsrb];
            trace->UartSettings(avr, (ucsrb & kTxen) != 0, (ucsrb & kRxen) != 0, frame, CyclesPerBit(avr));
        }
    }

    void AfterReset(avr_t* avr)
    {
        ubrrh = 0;
        ucsrc = kUcsrcReset;
        enabled = false;
        avr->data[kUbrrhUcsrc] = ucsrc;
        // The core's reset enables the transmitter for its own console; the
        // part resets UCSRB to 0.
        avr->data[kUcsrb] &= static_cast<std::uint8_t>(~kTxen);
        Update(avr);
    }

    // The firmware no longer runs.
    void Forget() const
    {
        if (line != nullptr)
            line->PublishFrame(std::nullopt);
    }

    static void WriteShared(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        if ((v & kUrsel) != 0)
            self->ucsrc = v;
        else
            self->ubrrh = v & 0x0F;
        avr->data[addr] = self->ucsrc;
        self->Update(avr);
    }

    static void CallChained(const Chained& chained, avr_t* avr, avr_io_addr_t addr, std::uint8_t v)
    {
        if (chained.write != nullptr)
            chained.write(avr, addr, v, chained.param);
        else
            avr->data[addr] = v;
    }
    static void WriteUbrrl(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        CallChained(self->ubrrl, avr, addr, v);
        self->Update(avr);
    }
    static void WriteUcsra(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        CallChained(self->ucsra, avr, addr, v);
        self->Update(avr);
    }
    static void WriteUcsrb(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        CallChained(self->ucsrb, avr, addr, v);
        self->enabled = (v & (kTxen | kRxen)) != 0;
        self->Update(avr);
    }

    // Takes over the write handlers of the four registers. The core's
    // handlers stay in the chain for UBRRL, UCSRA and UCSRB.
    void Install(avr_t* avr, UartLine* uartLine, TraceTap* traceTap)
    {
        uart = FindUart(avr);
        line = uartLine;
        trace = traceTap;
        auto take = [avr](avr_io_addr_t addr, Chained* chained, avr_io_write_t write, void* self) {
            auto& slot = avr->io[AVR_DATA_TO_IO(addr)].w;
            if (chained != nullptr)
                *chained = {slot.c, slot.param};
            slot.c = write;
            slot.param = self;
        };
        take(kUbrrl, &ubrrl, &WriteUbrrl, this);
        take(kUcsra, &ucsra, &WriteUcsra, this);
        take(kUcsrb, &ucsrb, &WriteUcsrb, this);
        take(kUbrrhUcsrc, nullptr, &WriteShared, this);
    }
};

// Longest simulated stretch the core may skip while asleep: a byte that
// arrives on the line is taken at most this late.
constexpr std::uint32_t kHeartbeatUs = 1000;
// Behind the wall clock by more than this (the machine stalled, a debugger
// stopped us): start counting afresh instead of racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
// Figures go up at most this often while the core runs (and always before
// a change of state or the answer to a Sync).
constexpr auto kStatsEvery = std::chrono::milliseconds(100);
// Least slice in slow motion: at 1/1000 a millisecond of wall time is a few
// cycles.
constexpr std::uint64_t kMinSlowSlice = 16;

// simavr logs to stdout and stderr through one process-wide logger; the
// board's halts are reported through the runner's state instead.
void QuietLogger(avr_t*, int, const char*, va_list) {}

// The core sleeps by calling this; the loop does its own pacing.
void NoSleep(avr_t*, avr_cycle_count_t) {}

avr_cycle_count_t Heartbeat(avr_t* avr, avr_cycle_count_t when, void*)
{
    return when + avr_usec_to_cycles(avr, kHeartbeatUs);
}

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The loop's state between messages.
class Core {
public:
    Core(int socketFd, UartLine* line, PinWatch* pins, TraceTap* trace)
        : socket_(socketFd), line_(line), pins_(pins), trace_(trace)
    {
    }

    // False when the core could not be made.
    bool Make()
    {
        avr_global_logger_set(&QuietLogger);
        avr_ = avr_make_mcu_by_name("atmega32");
        if (avr_ == nullptr)
            return false;
        avr_init(avr_);
        avr_->log = LOG_NONE;
        avr_->sleep = &NoSleep;
        // LPM takes any 16-bit address, the core does not bound it, and this
        // part's flash is 32 KB: give the core 64 KB with the upper half a
        // copy of the lower, as the part ignores the top address bit.
        if (auto* flash = static_cast<std::uint8_t*>(std::realloc(avr_->flash, 2 * kFlashBytes))) {
            avr_->flash = flash;
            mirrored_ = true;
        }
        uartRegisters_.Install(avr_, line_, trace_);
        if (line_ != nullptr)
            line_->Attach(avr_);
        if (pins_ != nullptr)
            pins_->Attach(avr_);
        if (trace_ != nullptr)
            trace_->Attach(avr_);
        return true;
    }

    int Run()
    {
        for (;;) {
            const bool held = DebuggerHolds(); // first: it notes when a hold ends
            if (!running_ || Paused() || held) {
                PublishStats();
                if (!Wait(nullptr))
                    return 0;
                continue;
            }

            // One slice of about a millisecond of wall time (of simulated
            // time when not paced).
            const std::uint64_t slice = realTime_ && speed_ < 1.0
                ? std::max<std::uint64_t>(static_cast<std::uint64_t>(clockHz_ / 1000 * speed_), kMinSlowSlice)
                : std::max<std::uint64_t>(clockHz_ / 1000, 1000);
            const std::uint64_t end = avr_->cycle + slice;
            int state = avr_->state;
            if (debugger_ != nullptr && debugger_->Steers()) {
                state = debugger_->RunSlice(end);
            } else {
                while (avr_->cycle < end) {
                    state = avr_run(avr_);
                    if (state != cpu_Running && state != cpu_Sleeping)
                        break;
                }
            }
            if (line_ != nullptr)
                line_->Service(avr_, true);
            if (pins_ != nullptr)
                pins_->Advance(avr_);
            if (trace_ != nullptr)
                trace_->Advance(avr_);
            if (state != cpu_Running && state != cpu_Sleeping) {
                EndRun();
                SendState(link::UpState::Halted,
                          state == cpu_Done ? link::UpHalt::SleepWithInterruptsOff : link::UpHalt::Crashed);
                continue;
            }
            if (Clock::now() - lastSent_ >= kStatsEvery)
                PublishStats();

            if (!realTime_ && debugger_ != nullptr) {
                const Clock::time_point now = Clock::now(); // a look at every descriptor, no wait
                if (!Wait(&now))
                    return 0;
                continue;
            }
            if (!realTime_) {
                pollfd probe{socket_, POLLIN, 0};
                if (::poll(&probe, 1, 0) > 0 && !HandleMessages())
                    return 0;
                continue;
            }
            const auto simulated = std::chrono::nanoseconds(static_cast<std::int64_t>(
                static_cast<double>(avr_->cycle - baseCycle_) * 1e9 / (static_cast<double>(clockHz_) * speed_)));
            const Clock::time_point due = baseWall_ + std::chrono::duration_cast<Clock::duration>(simulated);
            if (Clock::now() - due > kMaxLag)
                Realign();
            if (!Wait(&due))
                return 0;
        }
    }

private:
    bool Send(const link::Up& up) const
    {
        return ::send(socket_, &up, sizeof up, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof up);
    }

    void SendState(link::UpState state, link::UpHalt halt) const
    {
        link::Up up;
        up.kind = link::UpKind::State;
        up.state = state;
        up.halt = halt;
        Send(up);
    }

    void Realign()
    {
        baseCycle_ = avr_->cycle;
        baseWall_ = Clock::now();
    }

    void PublishStats()
    {
        const Clock::time_point now = Clock::now();
        // Wall time while the debugger holds the part is not run time.
        if (running_ && !heldByDebugger_)
            wallSeconds_ += std::chrono::duration<double>(now - lastWall_).count();
        lastWall_ = now;
        lastSent_ = now;
        link::Up up;
        up.kind = link::UpKind::Stats;
        up.cycles = cyclesBefore_ + (running_ ? avr_->cycle : 0);
        up.simSeconds = simSecondsBefore_ +
            (running_ && clockHz_ != 0 ? static_cast<double>(avr_->cycle) / clockHz_ : 0.0);
        up.wallSeconds = wallSeconds_;
        up.cpuSeconds = ProcessCpuSeconds();
        Send(up);
    }

    bool Paused() const { return !(speed_ > 0.0); }

    // The core's cycle count restarts at every reset: bank the run's cycles.
    void EndRun()
    {
        PublishStats();
        if (pins_ != nullptr)
            pins_->Advance(avr_);
        if (trace_ != nullptr)
            trace_->Advance(avr_);
        if (clockHz_ != 0) {
            cyclesBefore_ += avr_->cycle;
            simSecondsBefore_ += static_cast<double>(avr_->cycle) / clockHz_;
        }
        running_ = false;
        uartRegisters_.Forget();
        PublishStats();
    }

    void Start(const link::Down& down, const std::uint8_t* flash, std::size_t size)
    {
        // What the line brought while nothing ran is not for this run.
        if (!running_ && line_ != nullptr)
            line_->Service(avr_, false);
        if (running_)
            EndRun();
        clockHz_ = down.clockHz;
        realTime_ = down.flag != 0;
        SetSpeed(down.speed);
        if (clockHz_ == 0) {
            SendState(link::UpState::Halted, link::UpHalt::Crashed);
            return;
        }
        std::vector<std::uint8_t> image(kFlashBytes, 0xFF);
        std::copy_n(flash, std::min<std::size_t>(size, kFlashBytes), image.begin());
        avr_->frequency = clockHz_;
        avr_loadcode(avr_, image.data(), kFlashBytes, 0);
        if (mirrored_)
            std::copy_n(image.begin(), kFlashBytes, avr_->flash + kFlashBytes);
        avr_reset(avr_);
        avr_->state = cpu_Running;
        if (trace_ != nullptr)
            trace_->AfterReset(avr_);
        uartRegisters_.AfterReset(avr_);
        avr_cycle_timer_register_usec(avr_, kHeartbeatUs, &Heartbeat, nullptr);
        if (line_ != nullptr)
            line_->AfterReset(avr_);
        if (pins_ != nullptr)
            pins_->AfterReset(avr_);
        running_ = true;
        started_ = true;
        lastWall_ = Clock::now();
        Realign();
        if (debugger_ != nullptr)
            debugger_->Started();
        SendState(link::UpState::Running, link::UpHalt::None);
    }

    // The debugger holds the part (simulated time stands still, and so
    // does the run's wall time); pacing starts afresh when it lets go.
    bool DebuggerHolds()
    {
        const bool holds = debugger_ != nullptr && debugger_->Held();
        if (holds != heldByDebugger_)
            PublishStats(); // the time up to here as it was spent
        if (heldByDebugger_ && !holds)
            Realign();
        heldByDebugger_ = holds;
        return holds;
    }

    // Carries out every message waiting; false when the socket has ended.
    bool HandleMessages()
    {
        for (;;) {
            common::UniqueFd fd;
            const ssize_t got = link::ReceiveWaiting(socket_, buffer_.data(), buffer_.size(), &fd);
            if (got == 0)
                return true;
            if (got < 0)
                return false;
            if (static_cast<std::size_t>(got) < sizeof(link::Down))
                continue; // not ours
            link::Down down;
            std::memcpy(&down, buffer_.data(), sizeof down);
            switch (down.kind) {
            case link::DownKind::Start:
                Start(down, buffer_.data() + sizeof down, static_cast<std::size_t>(got) - sizeof down);
                break;
            case link::DownKind::Stop:
                if (running_)
                    EndRun();
                // Held in reset, the part's pins are inputs.
                if (pins_ != nullptr)
                    pins_->Release(avr_);
                if (trace_ != nullptr)
                    trace_->Release(avr_);
                SendState(link::UpState::Stopped, link::UpHalt::None);
                break;
            case link::DownKind::RealTime:
                realTime_ = down.flag != 0;
                if (running_)
                    Realign();
                break;
            case link::DownKind::Speed:
                SetSpeed(down.speed);
                if (running_)
                    Realign();
                break;
            case link::DownKind::Debugger:
                if (debugger_ == nullptr)
                    debugger_ = std::make_unique<CoreDebugger>(avr_, mirrored_ ? 2u : 1u, socket_);
                debugger_->Take(buffer_.data() + sizeof down, static_cast<std::size_t>(got) - sizeof down,
                                std::move(fd), started_);
                break;
            case link::DownKind::Sync: {
                PublishStats();
                link::Up up;
                up.kind = link::UpKind::Done;
                up.ticket = down.ticket;
                Send(up);
                break;
            }
            }
        }
    }

    void SetSpeed(double speed)
    {
        // A share of real time; faster is real time, and anything else (0,
        // below, not a number) holds the core.
        speed_ = speed > 0.0 && speed <= 1.0 ? speed : speed > 1.0 ? 1.0 : 0.0;
    }

    // Waits until `deadline` (or forever when null), or until a message or
    // the line's input arrives; false when the socket has ended. While the
    // core is paused, what arrives on the line stays there.
    bool Wait(const Clock::time_point* deadline)
    {
        const bool watchLine = line_ != nullptr && !(running_ && Paused());
        const bool debugging = debugger_ != nullptr;
        pollfd fds[3] = {{socket_, POLLIN, 0},
                         {watchLine ? line_->WaitFd() : -1, POLLIN, 0},
                         {debugging ? debugger_->Fd() : -1, debugging ? debugger_->Events() : short{0}, 0}};
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (deadline != nullptr) {
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        const int ready = ::ppoll(fds, 3, timeoutPtr, nullptr);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && watchLine)
            line_->Service(avr_, running_);
        if (ready > 0 && fds[2].revents != 0 && debugger_ != nullptr)
            debugger_->Service(fds[2].revents);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return HandleMessages();
        return true;
    }

    const int socket_;
    UartLine* const line_;
    PinWatch* const pins_;
    TraceTap* const trace_;
    avr_t* avr_ = nullptr; // never freed: the process ends instead
    bool mirrored_ = false;
    UartRegisters uartRegisters_;
    std::unique_ptr<CoreDebugger> debugger_; // once the runner hands one down
    bool heldByDebugger_ = false;
    bool started_ = false; // a firmware was started in this process
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(link::kMaxDown + 1);

    bool running_ = false;
    bool realTime_ = true;
    double speed_ = 1.0; // board time per wall time; 0: paused
    std::uint32_t clockHz_ = 0;
    // Simulated time is measured from a base that is set at every start and
    // moved whenever the loop had to stop pacing (stall, free run).
    std::uint64_t baseCycle_ = 0;
    Clock::time_point baseWall_ = Clock::now();
    Clock::time_point lastWall_ = baseWall_;
    Clock::time_point lastSent_ = baseWall_;
    std::uint64_t cyclesBefore_ = 0; // cycles of earlier runs
    double simSecondsBefore_ = 0.0;
    double wallSeconds_ = 0.0;
};

} // namespace

int RunCore(int socketFd, UartLine* line, PinWatch* pins, TraceTap* trace)
{
    Core core(socketFd, line, pins, trace);
    if (!core.Make()) {
        // Every start is answered with a crash.
        link::Up up;
        up.kind = link::UpKind::State;
        up.state = link::UpState::Halted;
        up.halt = link::UpHalt::Crashed;
        ::send(socketFd, &up, sizeof up, MSG_NOSIGNAL);
        return 1;
    }
    return core.Run();
}

} // namespace sim
