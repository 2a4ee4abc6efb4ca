#include "sim/atmega32/avr_target.h"

#include "sim/atmega32/clock_from_fuses.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

constexpr std::size_t kKeptViolations = 256; // details kept; all are counted

// Instructions that only read. While a write is in progress they are the
// part's data polling: they answer 0xFF (the poll instruction: busy) and
// are not lost; everything else that arrives then is lost.
bool IsRead(std::uint8_t code)
{
    switch (code) {
    case 0x20: case 0x28: case 0xA0: case 0x30: case 0x38: case 0x50: case 0x58: case 0xF0:
        return true;
    default:
        return false;
    }
}

std::string Hex4(const std::array<std::uint8_t, 4>& b)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
    return text;
}

} // namespace

AvrMemories AvrMemories::Factory()
{
    AvrMemories m;
    m.flash.fill(0xFF);
    m.eeprom.fill(0xFF);
    return m;
}

const char* ViolationName(Violation::Kind kind)
{
    switch (kind) {
    case Violation::Kind::BusyInstruction: return "instruction while busy";
    case Violation::Kind::ShortSckPhase: return "SCK phase too short";
    case Violation::Kind::ResetWhileSckHigh: return "RESET changed while SCK high";
    }
    return "?";
}

AvrTarget::AvrTarget() : mem_(AvrMemories::Factory()) { pageBuffer_.fill(0xFF); }

double AvrTarget::ClockHz() const { return ClockHzFromFuses(mem_.lowFuse, mem_.highFuse); }

bool AvrTarget::MisoDriven() const { return !reset_ && ClockHz() > 0; }

void AvrTarget::ClearViolations()
{
    violations_.clear();
    violationCount_ = 0;
}

void AvrTarget::SetStuckFlash(const std::vector<std::uint32_t>& addresses)
{
    stuckFlash_.clear();
    for (const std::uint32_t a : addresses)
        if (a < kFlashSize)
            stuckFlash_.push_back(a);
    std::sort(stuckFlash_.begin(), stuckFlash_.end());
}

void AvrTarget::Record(Violation::Kind kind, double t, std::string detail)
{
    ++violationCount_;
    if (violations_.size() < kKeptViolations)
        violations_.push_back({kind, t, std::move(detail)});
}

void AvrTarget::EnterReset()
{
    programming_ = false;
    shiftIn_ = 0;
    bitsIn_ = 0;
    shiftOut_ = 0;
    loadOut_ = false;
    miso_ = false;
    byteIndex_ = 0;
    lostInstruction_ = false;
    lastByte_ = 0;
    lastSckEdge_ = -1;
    pageBuffer_.fill(0xFF);
    eepromPageLoaded_.fill(false);
}

void AvrTarget::SetLines(bool reset, bool sck, bool mosi, double t)
{
    const double clock = ClockHz();
    if (reset != reset_) {
        if (sck_ || sck)
            Record(Violation::Kind::ResetWhileSckHigh, t, reset ? "RESET rose" : "RESET fell");
        reset_ = reset;
        if (reset)
            programming_ = false; // the part runs
        else
            EnterReset();
    }
    mosi_ = mosi;
    if (sck == sck_)
        return;
    sck_ = sck;
    // The serial programming interface listens only while RESET is held low
    // and the part has a clock to sample SCK with.
    if (reset_ || clock <= 0)
        return;
    if (lastSckEdge_ >= 0 && t - lastSckEdge_ < 2.0 / clock) {
        char text[80];
        std::snprintf(text, sizeof text, "SCK %s phase %.3f us, part clock %.0f Hz", sck ? "low" : "high",
                      (t - lastSckEdge_) * 1e6, clock);
        Record(Violation::Kind::ShortSckPhase, t, text);
    }
    lastSckEdge_ = t;
    if (sck)
        RisingEdge(t);
    else
        FallingEdge();
}

void AvrTarget::RisingEdge(double t)
{
    shiftIn_ = static_cast<std::uint8_t>((shiftIn_ << 1) | (mosi_ ? 1 : 0));
    if (++bitsIn_ == 8) {
        bitsIn_ = 0;
        loadOut_ = true;
        ByteReceived(shiftIn_, t);
    }
}

void AvrTarget::FallingEdge()
{
    if (loadOut_) {
        loadOut_ = false;
        shiftOut_ = nextOut_;
        miso_ = (shiftOut_ & 0x80) != 0;
    } else if (bitsIn_ > 0) {
        miso_ = ((shiftOut_ >> (7 - bitsIn_)) & 1) != 0;
    }
}

void AvrTarget::ByteReceived(std::uint8_t value, double t)
{
    if (t < busyUntil_ && !IsRead(byteIndex_ == 0 ? value : instr_[0]))
        lostInstruction_ = true;
    instr_[static_cast<std::size_t>(byteIndex_)] = value;
    // Programming Enable counts only in step: its bytes at the positions the
    // part has counted since RESET went low.
    if (byteIndex_ == 1 && instr_[0] == 0xAC && value == 0x53 && !programming_)
        programming_ = true;
    // In programming mode the part echoes each byte while the next one is
    // clocked (a read instruction answers with its data during the fourth
    // byte instead); before it, nothing comes back, so an out-of-step
    // programmer sees no 0x53.
    nextOut_ = programming_ ? value : 0x00;
    if (byteIndex_ == 2 && programming_ && !lostInstruction_)
        nextOut_ = ReadAnswer(value, t);
    if (byteIndex_ == 3) {
        Execute(t);
        byteIndex_ = 0;
        lostInstruction_ = false;
    } else {
        ++byteIndex_;
    }
    lastByte_ = value;
}

std::uint8_t AvrTarget::ReadAnswer(std::uint8_t echo, double t) const
{
    const std::uint8_t b0 = instr_[0], b1 = instr_[1], b2 = instr_[2];
    const std::size_t word = (static_cast<std::size_t>(b1 & 0x3F) << 8) | b2;
    if (t < busyUntil_)
        return 0xFF; // data polling: the value is not there yet
    switch (b0) {
    case 0x20: return mem_.flash[2 * word];
    case 0x28: return mem_.flash[2 * word + 1];
    case 0xA0: return mem_.eeprom[(static_cast<std::size_t>(b1 & 0x03) << 8) | b2];
    case 0x30: return (b2 & 3) < 3 ? kSignature[b2 & 3] : 0xFF;
    case 0x38: return mem_.calibration[b2 & 3];
    case 0x50: return b1 == 0x00 ? mem_.lowFuse : 0xFF;
    case 0x58: return b1 == 0x08 ? mem_.highFuse : (b1 == 0x00 ? mem_.lock : 0xFF);
    case 0xF0: return 0xFE; // ready (busy answers 0xFF above)
    default: return echo;
    }
}

void AvrTarget::Execute(double t)
{
    if (!programming_)
        return;
    const std::uint8_t b0 = instr_[0], b1 = instr_[1], b2 = instr_[2], b3 = instr_[3];
    if (lostInstruction_) {
        Record(Violation::Kind::BusyInstruction, t, "lost " + Hex4(instr_));
        return;
    }
    // Lock bit LB1 programmed: flash, EEPROM and fuses can no longer be
    // written (a chip erase clears the lock).
    const bool locked = (mem_.lock & 0x01) == 0;
    const auto busy = [&](double seconds) { busyUntil_ = t + seconds; };
    switch (b0) {
    case 0xAC:
        if ((b1 & 0xE0) == 0x80) { // Chip Erase
            mem_.flash.fill(0xFF);
            if ((mem_.highFuse & 0x08) != 0) // EESAVE unprogrammed
                mem_.eeprom.fill(0xFF);
            mem_.lock = kFactoryLock;
            pageBuffer_.fill(0xFF);
            busy(kChipEraseBusy);
        } else if (b1 == 0xA0 && !locked) {
            if (!fusesStuck_)
                mem_.lowFuse = b3;
            busy(kFuseWriteBusy);
        } else if (b1 == 0xA8 && !locked) {
            if (!fusesStuck_)
                mem_.highFuse = b3;
            busy(kFuseWriteBusy);
        } else if ((b1 & 0xE0) == 0xE0) { // lock bits: only ever programmed
            mem_.lock = static_cast<std::uint8_t>(mem_.lock & (b3 | 0xC0));
            busy(kFuseWriteBusy);
        }
        break;
    case 0x40:
    case 0x48:
        pageBuffer_[2 * (b2 & 0x3F) + (b0 == 0x48 ? 1 : 0)] = b3;
        break;
    case 0x4C: {
        const std::size_t word = (static_cast<std::size_t>(b1 & 0x3F) << 8) | b2;
        const std::size_t base = (word >> 6) * kFlashPageBytes;
        if (!locked) {
            // Programming only clears bits; only an erase sets them again.
            for (std::size_t i = 0; i < kFlashPageBytes; ++i)
                mem_.flash[base + i] &= pageBuffer_[i];
            const auto first = std::lower_bound(stuckFlash_.begin(), stuckFlash_.end(), base);
            for (auto it = first; it != stuckFlash_.end() && *it < base + kFlashPageBytes; ++it)
                mem_.flash[*it] = 0xFF;
        }
        pageBuffer_.fill(0xFF);
        busy(kPageWriteBusy);
        break;
    }
    case 0xC0:
        if (!locked) {
            mem_.eeprom[(static_cast<std::size_t>(b1 & 0x03) << 8) | b2] = b3;
        }
        busy(kEepromWriteBusy);
        break;
    case 0xC1:
        eepromPage_[b2 & 3] = b3;
        eepromPageLoaded_[b2 & 3] = true;
        break;
    case 0xC2: {
        const std::size_t base = ((static_cast<std::size_t>(b1 & 0x03) << 8) | b2) & ~std::size_t{3};
        if (!locked) {
            for (std::size_t i = 0; i < 4; ++i)
                if (eepromPageLoaded_[i])
                    mem_.eeprom[base + i] = eepromPage_[i];
        }
        eepromPageLoaded_.fill(false);
        busy(kEepromWriteBusy);
        break;
    }
    default: // reads answered during the fourth byte; unknown codes ignored
        break;
    }
}

} // namespace sim
