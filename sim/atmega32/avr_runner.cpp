#include "sim/atmega32/avr_runner.h"

#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_time.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace sim {

void UniqueFd::Reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

avr_uart_t* FindUart(avr_t* avr)
{
    for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
        if (io->kind != nullptr && std::strcmp(io->kind, "uart") == 0) {
            auto* uart = reinterpret_cast<avr_uart_t*>(io); // avr_io_t is its first member
            if (uart->name == '0')
                return uart;
        }
    }
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// The ATmega32's USART registers in data space.
constexpr avr_io_addr_t kUbrrl = 0x29;
constexpr avr_io_addr_t kUcsrb = 0x2A;
constexpr avr_io_addr_t kUcsra = 0x2B;
constexpr avr_io_addr_t kUbrrhUcsrc = 0x40;
constexpr std::uint8_t kUrsel = 0x80;
constexpr std::uint8_t kUcsrcReset = 0x86; // 8 data bits, no parity, 1 stop bit

// Longest simulated stretch the core may skip while asleep: a byte that
// arrives on the line is taken at most this late.
constexpr std::uint32_t kHeartbeatUs = 1000;
// Behind the wall clock by more than this (the machine stalled, a debugger
// stopped us): start counting afresh instead of racing to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);

// simavr logs to stdout and stderr through one process-wide logger; the
// board's halts are reported through the runner's state instead.
void QuietLogger(avr_t*, int, const char*, va_list) {}

// The core sleeps by calling this; the runner does its own pacing.
void NoSleep(avr_t*, avr_cycle_count_t) {}

avr_cycle_count_t Heartbeat(avr_t* avr, avr_cycle_count_t when, void*)
{
    return when + avr_usec_to_cycles(avr, kHeartbeatUs);
}

// UBRRH and UCSRC share one address on this part; URSEL (bit 7) of the
// written value selects UCSRC. simavr's core maps the address to UBRRH only,
// so a UCSRC write would set the baud divider's high bits. This keeps both
// registers apart, leaves UCSRC in data memory (where the core's UART reads
// its frame format) and sets the UART's byte time from the real divider.
struct UartRegisters {
    avr_uart_t* uart = nullptr;
    std::uint8_t ubrrh = 0;
    std::uint8_t ucsrc = kUcsrcReset;
    struct Chained {
        avr_io_write_t write = nullptr;
        void* param = nullptr;
    } ubrrl, ucsra, ucsrb;

    void UpdateByteTime(avr_t* avr) const
    {
        if (uart == nullptr)
            return;
        const std::uint32_t ubrr = avr->data[kUbrrl] | ((ubrrh & 0x0Fu) << 8);
        const bool doubleSpeed = (avr->data[kUcsra] & 0x02) != 0;
        const std::uint32_t cyclesPerBit = (ubrr + 1) * (doubleSpeed ? 8u : 16u);
        static constexpr std::uint32_t kDataBits[8] = {5, 6, 7, 8, 8, 8, 8, 9};
        const unsigned size = ((ucsrc >> 1) & 3u) | ((avr->data[kUcsrb] & 0x04) != 0 ? 4u : 0u);
        const std::uint32_t parity = ((ucsrc >> 4) & 3u) != 0 ? 1 : 0;
        const std::uint32_t stop = (ucsrc & 0x08) != 0 ? 2 : 1;
        uart->cycles_per_byte = cyclesPerBit * (1 + kDataBits[size] + parity + stop);
    }

    void AfterReset(avr_t* avr)
    {
        ubrrh = 0;
        ucsrc = kUcsrcReset;
        avr->data[kUbrrhUcsrc] = ucsrc;
        UpdateByteTime(avr);
    }

    static void WriteShared(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        if ((v & kUrsel) != 0)
            self->ucsrc = v;
        else
            self->ubrrh = v & 0x0F;
        avr->data[addr] = self->ucsrc;
        self->UpdateByteTime(avr);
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
        self->UpdateByteTime(avr);
    }
    static void WriteUcsra(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        CallChained(self->ucsra, avr, addr, v);
        self->UpdateByteTime(avr);
    }
    static void WriteUcsrb(avr_t* avr, avr_io_addr_t addr, std::uint8_t v, void* param)
    {
        auto* self = static_cast<UartRegisters*>(param);
        CallChained(self->ucsrb, avr, addr, v);
        self->UpdateByteTime(avr);
    }

    // Takes over the write handlers of the four registers. The core's
    // handlers stay in the chain for UBRRL, UCSRA and UCSRB.
    void Install(avr_t* avr)
    {
        uart = FindUart(avr);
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

struct CoreDeleter {
    void operator()(avr_t* avr) const
    {
        avr_terminate(avr);
        std::free(avr); // allocated by the core with malloc
    }
};
using CorePtr = std::unique_ptr<avr_t, CoreDeleter>;

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

AvrRunner::AvrRunner(CoreAttachment* attachment)
    : attachment_(attachment), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    thread_ = std::thread([this] { ThreadMain(); });
}

AvrRunner::~AvrRunner()
{
    Post(Command{Command::Quit, {}, 0, false, 0});
    thread_.join();
}

void AvrRunner::Post(Command command)
{
    {
        const std::lock_guard lock(mutex_);
        command.ticket = ++posted_;
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_.Get(), &one, sizeof one);
}

void AvrRunner::Start(std::vector<std::uint8_t> flash, std::uint32_t clockHz)
{
    Post(Command{Command::Start, std::move(flash), clockHz, false, 0});
}

void AvrRunner::Stop() { Post(Command{Command::Stop, {}, 0, false, 0}); }

void AvrRunner::SetRealTime(bool on) { Post(Command{Command::RealTime, {}, 0, on, 0}); }

void AvrRunner::Sync()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = posted_ + 1;
    lock.unlock();
    Post(Command{Command::Sync, {}, 0, false, 0});
    lock.lock();
    synced_.wait(lock, [&] { return done_ >= ticket; });
}

CoreState AvrRunner::State() const
{
    const std::lock_guard lock(mutex_);
    return state_;
}

HaltReason AvrRunner::Halt() const
{
    const std::lock_guard lock(mutex_);
    return halt_;
}

std::uint32_t AvrRunner::ClockHz() const
{
    const std::lock_guard lock(mutex_);
    return clockHz_;
}

RunnerStats AvrRunner::Stats() const
{
    const std::lock_guard lock(mutex_);
    return stats_;
}

void AvrRunner::SetStateListener(std::function<void(CoreState)> listener)
{
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void AvrRunner::ThreadMain()
{
    avr_global_logger_set(&QuietLogger);
    CorePtr core(avr_make_mcu_by_name("atmega32"));
    avr_t* const avr = core.get();
    // LPM takes any 16-bit address, the core does not bound it, and this
    // part's flash is 32 KB: give the core 64 KB with the upper half a copy
    // of the lower, as the part ignores the top address bit.
    bool mirrored = false;
    if (avr != nullptr) {
        avr_init(avr);
        avr->log = LOG_NONE;
        avr->sleep = &NoSleep;
        if (auto* flash = static_cast<std::uint8_t*>(std::realloc(avr->flash, 2 * kFlashBytes))) {
            avr->flash = flash;
            mirrored = true;
        }
    }
    UartRegisters uartRegisters;
    if (avr != nullptr) {
        uartRegisters.Install(avr);
        if (attachment_ != nullptr)
            attachment_->Attach(avr);
    }

    bool running = false;
    bool realTime = true;
    std::uint32_t clockHz = 0;
    // Simulated time is measured from a base that is set at every start and
    // moved whenever the runner had to stop pacing (stall, free run).
    std::uint64_t baseCycle = 0;
    Clock::time_point baseWall = Clock::now();
    Clock::time_point lastWall = baseWall;
    std::uint64_t cyclesBefore = 0; // cycles of earlier runs
    double simSecondsBefore = 0.0;
    double wallSeconds = 0.0;

    auto setState = [this](CoreState state, HaltReason reason) {
        std::function<void(CoreState)> listener;
        {
            const std::lock_guard lock(mutex_);
            if (state_ == state && halt_ == reason)
                return;
            state_ = state;
            halt_ = reason;
            listener = listener_;
        }
        if (listener)
            listener(state);
    };
    auto realign = [&] {
        baseCycle = avr->cycle;
        baseWall = Clock::now();
    };
    auto publishStats = [&] {
        const Clock::time_point now = Clock::now();
        if (running)
            wallSeconds += std::chrono::duration<double>(now - lastWall).count();
        lastWall = now;
        RunnerStats stats;
        stats.cycles = cyclesBefore + (running && avr != nullptr ? avr->cycle : 0);
        stats.simSeconds = simSecondsBefore +
            (running && avr != nullptr && clockHz != 0 ? static_cast<double>(avr->cycle) / clockHz : 0.0);
        stats.wallSeconds = wallSeconds;
        stats.cpuSeconds = ThreadCpuSeconds();
        const std::lock_guard lock(mutex_);
        stats_ = stats;
    };
    // The core's cycle count restarts at every reset: bank the run's cycles.
    auto endRun = [&] {
        publishStats();
        if (avr != nullptr && clockHz != 0) {
            cyclesBefore += avr->cycle;
            simSecondsBefore += static_cast<double>(avr->cycle) / clockHz;
        }
        running = false;
        publishStats();
    };

    // Returns false on Quit.
    auto handleCommands = [&]() -> bool {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd_.Get(), &drained, sizeof drained);
        std::deque<Command> commands;
        {
            const std::lock_guard lock(mutex_);
            commands.swap(commands_);
        }
        bool keepGoing = true;
        for (Command& command : commands) {
            switch (command.kind) {
            case Command::Start: {
                if (running)
                    endRun();
                clockHz = command.clockHz;
                {
                    const std::lock_guard lock(mutex_);
                    clockHz_ = clockHz;
                }
                if (avr == nullptr || clockHz == 0) {
                    setState(CoreState::Halted, HaltReason::Crashed);
                    break;
                }
                std::vector<std::uint8_t> image(kFlashBytes, 0xFF);
                std::copy_n(command.flash.begin(), std::min<std::size_t>(command.flash.size(), kFlashBytes),
                            image.begin());
                avr->frequency = clockHz;
                avr_loadcode(avr, image.data(), kFlashBytes, 0);
                if (mirrored)
                    std::copy_n(image.begin(), kFlashBytes, avr->flash + kFlashBytes);
                avr_reset(avr);
                avr->state = cpu_Running;
                uartRegisters.AfterReset(avr);
                avr_cycle_timer_register_usec(avr, kHeartbeatUs, &Heartbeat, nullptr);
                if (attachment_ != nullptr)
                    attachment_->AfterReset(avr);
                running = true;
                lastWall = Clock::now();
                realign();
                setState(CoreState::Running, HaltReason::None);
                break;
            }
            case Command::Stop:
                if (running)
                    endRun();
                setState(CoreState::Stopped, HaltReason::None);
                break;
            case Command::RealTime:
                realTime = command.flag;
                if (running)
                    realign();
                break;
            case Command::Sync:
                break;
            case Command::Quit:
                keepGoing = false;
                break;
            }
            const std::lock_guard lock(mutex_);
            done_ = command.ticket;
        }
        synced_.notify_all();
        return keepGoing;
    };

    // Waits until `deadline` (or forever when null), or until a command or
    // the attachment's input arrives.
    auto wait = [&](const Clock::time_point* deadline) -> bool {
        pollfd fds[2] = {{wakeFd_.Get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (attachment_ != nullptr)
            fds[1].fd = attachment_->WaitFd();
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (deadline != nullptr) {
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        const int ready = ::ppoll(fds, 2, timeoutPtr, nullptr);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && attachment_ != nullptr)
            attachment_->Service(avr, running);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0)
            return handleCommands();
        return true;
    };

    for (;;) {
        if (!running) {
            publishStats();
            if (!wait(nullptr))
                break;
            continue;
        }

        // One slice of about a millisecond of simulated time.
        const std::uint64_t slice = std::max<std::uint64_t>(clockHz / 1000, 1000);
        const std::uint64_t end = avr->cycle + slice;
        int state = avr->state;
        while (avr->cycle < end) {
            state = avr_run(avr);
            if (state != cpu_Running && state != cpu_Sleeping)
                break;
        }
        if (attachment_ != nullptr)
            attachment_->Service(avr, true);
        if (state != cpu_Running && state != cpu_Sleeping) {
            endRun();
            setState(CoreState::Halted,
                     state == cpu_Done ? HaltReason::SleepWithInterruptsOff : HaltReason::Crashed);
            continue;
        }
        publishStats();

        if (!realTime) {
            pollfd probe{wakeFd_.Get(), POLLIN, 0};
            if (::poll(&probe, 1, 0) > 0 && !handleCommands())
                break;
            continue;
        }
        const auto simulated = std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<double>(avr->cycle - baseCycle) * 1e9 / static_cast<double>(clockHz)));
        const Clock::time_point due = baseWall + std::chrono::duration_cast<Clock::duration>(simulated);
        const Clock::time_point now = Clock::now();
        if (now - due > kMaxLag)
            realign();
        if (!wait(&due))
            break;
    }
    if (running)
        endRun();
}

} // namespace sim
