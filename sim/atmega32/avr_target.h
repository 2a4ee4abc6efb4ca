// The ATmega32's serial programming interface, followed line by line:
// RESET, SCK and MOSI in, MISO out, SPI mode 0 (MOSI sampled on the rising
// edge of SCK, MISO changed on the falling edge), the four-byte instruction
// set, busy times after writes, and a record of what real silicon would not
// tolerate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr std::size_t kFlashSize = 32768;
constexpr std::size_t kFlashPageBytes = 128;
constexpr std::size_t kEepromSize = 1024;
constexpr std::array<std::uint8_t, 3> kSignature = {0x1E, 0x95, 0x02};
constexpr std::uint8_t kFactoryLowFuse = 0xE1;
constexpr std::uint8_t kFactoryHighFuse = 0x99;
constexpr std::uint8_t kFactoryLock = 0xFF;

// Busy times after writes, in seconds.
constexpr double kPageWriteBusy = 4.5e-3;
constexpr double kChipEraseBusy = 9.0e-3;
constexpr double kFuseWriteBusy = 4.5e-3;
constexpr double kEepromWriteBusy = 9.0e-3;

struct AvrMemories {
    std::array<std::uint8_t, kFlashSize> flash{};
    std::array<std::uint8_t, kEepromSize> eeprom{};
    std::uint8_t lowFuse = kFactoryLowFuse;
    std::uint8_t highFuse = kFactoryHighFuse;
    std::uint8_t lock = kFactoryLock;
    // Oscillator calibration for 1, 2, 4 and 8 MHz.
    std::array<std::uint8_t, 4> calibration = {0xA7, 0xA3, 0xA1, 0x9E};

    static AvrMemories Factory();
    bool operator==(const AvrMemories&) const = default;
};

struct Violation {
    enum class Kind {
        BusyInstruction,    // an instruction arrived while a write was in progress (it was lost)
        ShortSckPhase,      // an SCK phase shorter than two periods of the part's clock
        ResetWhileSckHigh,  // RESET changed while SCK was high
    };
    Kind kind;
    double time;          // device time, seconds
    std::string detail;
};

const char* ViolationName(Violation::Kind kind);

class AvrTarget {
public:
    AvrTarget();

    // New line levels from device time `t` on (t never goes back).
    void SetLines(bool reset, bool sck, bool mosi, double t);
    // MISO as the part drives it; false when it does not drive it (the line
    // then floats to the adapter's pull-up).
    bool MisoDriven() const;
    bool Miso() const { return miso_; }

    bool ResetHigh() const { return reset_; }
    bool InProgrammingMode() const { return programming_; }
    double ClockHz() const;

    AvrMemories& Memories() { return mem_; }
    const AvrMemories& Memories() const { return mem_; }

    const std::vector<Violation>& Violations() const { return violations_; }
    std::size_t ViolationCount() const { return violationCount_; }
    void ClearViolations();

    // Faults of the part itself. Stuck flash bytes (byte addresses; those
    // past the flash are ignored) read 0xFF whatever a page write gives them,
    // as worn cells do. Stuck fuses: fuse writes take their time but change
    // nothing.
    void SetStuckFlash(const std::vector<std::uint32_t>& addresses);
    void SetFusesStuck(bool stuck) { fusesStuck_ = stuck; }

private:
    void RisingEdge(double t);
    void FallingEdge();
    void ByteReceived(std::uint8_t value, double t);
    void Execute(double t);
    // Data a read instruction gives in its fourth byte (else the echo).
    std::uint8_t ReadAnswer(std::uint8_t echo, double t) const;
    void Record(Violation::Kind kind, double t, std::string detail);
    void EnterReset();

    AvrMemories mem_;
    bool reset_ = true;
    bool sck_ = false;
    bool mosi_ = false;
    bool miso_ = false;
    bool programming_ = false;
    double lastSckEdge_ = -1;   // <0: no edge since RESET went low
    double busyUntil_ = 0;
    std::uint8_t shiftIn_ = 0;
    int bitsIn_ = 0;
    std::uint8_t shiftOut_ = 0;
    std::uint8_t nextOut_ = 0;
    bool loadOut_ = false;
    bool lostInstruction_ = false;
    std::array<std::uint8_t, 4> instr_{};
    int byteIndex_ = 0;          // position within the four-byte instruction
    std::uint8_t lastByte_ = 0;
    std::array<std::uint8_t, kFlashPageBytes> pageBuffer_{};
    std::array<std::uint8_t, 4> eepromPage_{};
    std::array<bool, 4> eepromPageLoaded_{};
    std::vector<Violation> violations_;
    std::size_t violationCount_ = 0;
    std::vector<std::uint32_t> stuckFlash_; // sorted, within the flash
    bool fusesStuck_ = false;
};

} // namespace sim
