/*
 * Joins a simulated USB adapter chip to a simulated AVR part and keeps the part's memories in a
 * board file. Calls from the host take one mutex and go to chip_, which reaches the part through
 * wiring_: Drive turns its outputs into line levels for target_, and Inputs gives back MISO. RESET
 * changes seen on the way are queued, and Finish hands them to the listener after unlocking, then
 * sleeps until the chip's deadline when pacing is real. Open first picks up a file changed by
 * others, and Close writes back what was programmed. Methods ending in Locked expect the mutex to
 * be held already.
 */
#include "sim/board.h"

#include "sim/atmega32/clock_from_fuses.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace sim {

// Board file layout, 33,808 bytes:
//   8 bytes  "TALVBRD1"
//   8 bytes  low fuse, high fuse, lock, calibration 0..3, one reserved 0
//   32768    flash
//   1024     EEPROM
namespace {

// Listed as single characters so that the array has no closing zero: exactly these 8 bytes are
// compared and written, and the low fuse follows at offset 8.
constexpr char kMagic[8] = {'T', 'A', 'L', 'V', 'B', 'R', 'D', '1'};
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kFileSize = kHeaderSize + kFlashSize + kEepromSize;

// Identifies one version of the file: every save renames a new file into
// place, so the inode changes even when the clock's granularity hides it.
std::int64_t FileStamp(const std::string& path)
{
    // A file that cannot be examined gives 0, which differs from the stamp of a file read before,
    // so a deleted file counts as changed.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // The result is meant for equality tests alone; a larger stamp does not mean a newer file.
    return static_cast<std::int64_t>(st.st_ino) * 1'000'003 ^ static_cast<std::int64_t>(st.st_mtim.tv_nsec) ^
           (static_cast<std::int64_t>(st.st_mtim.tv_sec) << 20) ^ static_cast<std::int64_t>(st.st_size);
}

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

} // namespace

// On failure *memories is left as it was, so a caller can go on with what it had.
bool LoadBoardFile(const std::string& path, AvrMemories* memories, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        SetError(error, "cannot open board file " + path);
        return false;
    }
    // One byte more than a valid file holds, so that a longer file shows up: it yields at least
    // 33,809 bytes and fails the size test, where a buffer of the exact size would accept it.
    std::vector<char> bytes(kFileSize + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got != kFileSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        SetError(error, path + " is not a board file (expected " + std::to_string(kFileSize) +
                            " bytes starting with TALVBRD1)");
        return false;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    AvrMemories m;
    m.lowFuse = b[8];
    m.highFuse = b[9];
    m.lock = b[10];
    // Calibration takes bytes 11 to 14. Byte 15 is the reserved one and is not checked.
    std::copy_n(b + 11, 4, m.calibration.begin());
    std::copy_n(b + kHeaderSize, kFlashSize, m.flash.begin());
    std::copy_n(b + kHeaderSize + kFlashSize, kEepromSize, m.eeprom.begin());
    *memories = m;
    return true;
}

bool SaveBoardFile(const std::string& path, const AvrMemories& m, std::string* error)
{
    // The zero fill also supplies the reserved byte 15, which nothing below sets.
    std::vector<std::uint8_t> bytes(kFileSize, 0);
    std::copy(std::begin(kMagic), std::end(kMagic), bytes.begin());
    bytes[8] = m.lowFuse;
    bytes[9] = m.highFuse;
    bytes[10] = m.lock;
    std::copy(m.calibration.begin(), m.calibration.end(), bytes.begin() + 11);
    std::copy(m.flash.begin(), m.flash.end(), bytes.begin() + kHeaderSize);
    std::copy(m.eeprom.begin(), m.eeprom.end(), bytes.begin() + kHeaderSize + kFlashSize);
    // Written aside and renamed, so that a reader in another process never
    // sees half a board.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test, because buffered bytes may reach the disk only now and a full
        // disk would otherwise go unnoticed.
        out.close();
        if (!out) {
            SetError(error, "cannot write board file " + temp);
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The temporary file lies in the same directory as the target, so the rename stays within one
    // file system and replaces the old file in a single step.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        SetError(error, "cannot replace board file " + path + ": " + ec.message());
        // The error text is built before this call, which reuses ec and overwrites it.
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

// A set mask bit means the adapter drives that line, and the matching bit of outputs gives its
// level. With SCK and MOSI in the mask and only SCK set in outputs, the result is RESET high
// (released), SCK high and MOSI low.
Board::Lines Board::LinesFor(std::uint8_t outputs, std::uint8_t mask)
{
    // Released lines: the board pulls RESET up; SCK and MOSI settle low.
    Lines lines;
    lines.reset = (mask & kPinReset) ? (outputs & kPinReset) != 0 : true;
    lines.sck = (mask & kPinSck) ? (outputs & kPinSck) != 0 : false;
    lines.mosi = (mask & kPinMosi) ? (outputs & kPinMosi) != 0 : false;
    return lines;
}

// Compares the part's RESET level before and after the change, so a call that leaves RESET alone
// queues nothing. The listener is not called from here, as the mutex is held; Finish delivers the
// queue.
void Board::ApplyLinesLocked(const Lines& lines, double t)
{
    const bool before = target_.ResetHigh();
    target_.SetLines(lines.reset, lines.sck, lines.mosi, t);
    // Remembered as the levels the part last saw; ReattachLocked starts from them when the board
    // comes back.
    applied_ = lines;
    if (target_.ResetHigh() != before)
        pendingResetEvents_.push_back(!before);
}

void Board::ReattachLocked()
{
    // While away the part kept the levels it had when it was removed; the
    // adapter may have moved every line since. A falling SCK is given first
    // and a rising one last, so RESET changes with SCK low unless SCK was high
    // both when the board left and now (a RESET change under a high SCK then
    // really reaches the part). No line takes two edges, so no clock pulse is
    // made up.
    const ChipInfo chip = chip_.Info();
    const Lines now = LinesFor(chip.latch, chip.mask);
    const double t = chip_.Now();
    Lines step = applied_;
    // If the part last saw RESET and SCK high and MOSI low, and now RESET and SCK are low and MOSI
    // is high, SCK falls here and the other two move in the second step. With SCK going from low
    // to high instead, this step is skipped and SCK rises last.
    if (step.sck && !now.sck) {
        step.sck = false;
        ApplyLinesLocked(step, t);
    }
    step.reset = now.reset;
    step.mosi = now.mosi;
    ApplyLinesLocked(step, t);
    if (step.sck != now.sck)
        ApplyLinesLocked(now, t);
}

// Runs inside a chip_ call made under the mutex, so it must not lock again: a std::mutex is not
// recursive. While the board is absent the change is dropped and applied_ keeps its old value,
// from which ReattachLocked later catches up.
void Board::Wiring::Drive(std::uint8_t outputs, std::uint8_t mask, double t)
{
    if (board_.boardAbsent_)
        return;
    board_.ApplyLinesLocked(LinesFor(outputs, mask), t);
}

// The MISO bit reads 0 only when the board is present and the part drives the line low; the other
// bits read 1 in any case.
std::uint8_t Board::Wiring::Inputs() const
{
    // The chip's inputs have pull-ups; MISO is the only line the part drives.
    const AvrTarget& target = board_.target_;
    if (board_.boardAbsent_ || !target.MisoDriven() || target.Miso())
        return 0xFF;
    return static_cast<std::uint8_t>(0xFF & ~kPinMiso);
}

Board::Board(ChipSettings chipSettings) : chip_(chipSettings) {}

// Covers a board destroyed without Close. There is nobody left to report a failed save to.
Board::~Board()
{
    std::lock_guard lock(mutex_);
    if (target_.TakeDirty())
        SaveLocked(nullptr);
}

// An existing file replaces the memories; a missing one is created from what the board holds now.
bool Board::AttachFile(const std::string& path, std::string* error)
{
    std::lock_guard lock(mutex_);
    // Cleared first, so that a failed load leaves the board without a file and later saves cannot
    // overwrite the one that was refused.
    path_.clear();
    AvrMemories loaded;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        if (!LoadBoardFile(path, &loaded, error))
            return false;
        target_.Memories() = loaded;
        // What was just loaded matches the file, so a change mark left from before is taken and
        // ignored.
        target_.TakeDirty();
        path_ = path;
        fileStamp_ = FileStamp(path);
        return true;
    }
    path_ = path;
    if (!SaveLocked(error)) {
        path_.clear();
        return false;
    }
    return true;
}

std::string Board::FilePath() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

bool Board::Save(std::string* error)
{
    std::lock_guard lock(mutex_);
    return SaveLocked(error);
}

// Without a file there is nothing to write, and that counts as success. After a write the stamp is
// taken anew, or the next Open would mistake our own save for a change by another process.
bool Board::SaveLocked(std::string* error)
{
    if (path_.empty())
        return true;
    if (!SaveBoardFile(path_, target_.Memories(), error))
        return false;
    fileStamp_ = FileStamp(path_);
    return true;
}

void Board::ReloadIfChangedLocked()
{
    // Another process (talven-board, another program) may have changed the
    // board file since we last read or wrote it.
    if (path_.empty() || FileStamp(path_) == fileStamp_)
        return;
    AvrMemories loaded;
    // Unsaved changes of this board win over the other process's file: they are written over it,
    // and the file is not read.
    if (target_.TakeDirty()) {
        SaveLocked(nullptr);
        return;
    }
    // If the load fails, memories and stamp both stay as they are, so the next Open tries again.
    if (LoadBoardFile(path_, &loaded, nullptr)) {
        target_.Memories() = loaded;
        fileStamp_ = FileStamp(path_);
    }
}

// Ends a call that may have moved lines or used adapter time. The lock comes in held; on return it
// is held again only if the call slept, so callers must read whatever they need from the board
// beforehand.
ChipStatus Board::Finish(std::unique_lock<std::mutex>& lock, ChipStatus status, bool pace)
{
    const bool real = pace && !pacedByCaller_ && chip_.Settings().pacing == Pacing::Real;
    // Deadline, events and listener are copied while the lock is held, since other threads may
    // change them once it is released. The swap also empties the queue, so that no event is
    // delivered twice.
    const auto deadline = chip_.Deadline();
    std::vector<bool> events;
    events.swap(pendingResetEvents_);
    const ResetListener listener = listener_;
    lock.unlock();
    // Called without the mutex, so a listener may call back into the board without deadlock. A
    // listener replaced at this moment can still get the events already taken.
    if (listener)
        for (const bool high : events)
            listener(high);
    if (real) {
        // An absolute deadline: oversleep here is reported to the chip and
        // taken off the next call, so it does not add up over a run.
        std::this_thread::sleep_until(deadline);
        lock.lock();
        chip_.Woke();
    }
    return status;
}

ChipStatus Board::Open(int index, int controlTransfers)
{
    std::unique_lock lock(mutex_);
    // Must come before the chip opens, so that the session starts on the file's current content.
    ReloadIfChangedLocked();
    return Finish(lock, chip_.Open(index, controlTransfers, wiring_));
}

ChipStatus Board::Close()
{
    std::unique_lock lock(mutex_);
    const ChipStatus st = chip_.Close();
    // Saved whatever status the chip gave, and before Finish, which gives up the lock.
    if (target_.TakeDirty())
        SaveLocked(nullptr);
    return Finish(lock, st);
}

ChipStatus Board::SetBitMode(std::uint8_t mask, std::uint8_t mode)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.SetBitMode(mask, mode, wiring_));
}

ChipStatus Board::SetDividerBaud(double dividerBaud)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.SetDividerBaud(dividerBaud));
}

ChipStatus Board::Write(const std::uint8_t* data, std::size_t count, std::size_t* written)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Write(data, count, written, wiring_));
}

ChipStatus Board::WriteReadingAlong(const std::uint8_t* data, std::size_t count, std::size_t* written,
                                    std::size_t hostWants)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Write(data, count, written, wiring_, HostReads::Outstanding, hostWants));
}

ChipStatus Board::Read(std::uint8_t* data, std::size_t count, std::size_t* got)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Read(data, count, got, wiring_));
}

ChipStatus Board::ReadTransfer(std::size_t capacityBytes, std::size_t* dataBytes)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.ReadTransfer(capacityBytes, dataBytes, wiring_));
}

std::size_t Board::TakeReceived(std::uint8_t* data, std::size_t count)
{
    std::unique_lock lock(mutex_);
    // The count is kept in a local because Finish releases the lock, after which another thread
    // may take bytes too.
    const std::size_t n = chip_.TakeReceived(data, count);
    Finish(lock, ChipStatus::Ok);
    return n;
}

std::size_t Board::Received() const
{
    std::lock_guard lock(mutex_);
    return chip_.Received();
}

std::size_t Board::PendingInChip() const
{
    std::lock_guard lock(mutex_);
    return chip_.Pending();
}

ChipStatus Board::SetLatencyTimer(int ms)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.SetLatencyTimer(ms));
}

// Unlike Elapse, this goes through Finish, so with real pacing the calling thread waits as well.
void Board::WaitFor(double seconds)
{
    std::unique_lock lock(mutex_);
    chip_.Wait(seconds);
    Finish(lock, ChipStatus::Ok);
}

ChipStatus Board::ReadPins(std::uint8_t* pins)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.ReadPins(pins, wiring_));
}

ChipStatus Board::Purge()
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Purge());
}

ChipStatus Board::Purge(FtdiChip::Buffer buffer)
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Purge(buffer));
}

void Board::TakePackets(std::size_t maxPackets, std::vector<std::uint8_t>* data, std::vector<std::size_t>* packets)
{
    std::unique_lock lock(mutex_);
    chip_.TakePackets(maxPackets, data, packets);
    Finish(lock, ChipStatus::Ok);
}

// When set, Finish neither sleeps nor calls Woke; the caller can wait for Deadline() itself.
void Board::SetPacedByCaller(bool byCaller)
{
    std::lock_guard lock(mutex_);
    pacedByCaller_ = byCaller;
}

std::chrono::steady_clock::time_point Board::Deadline() const
{
    std::lock_guard lock(mutex_);
    return chip_.Deadline();
}

void Board::StartEarlier(std::chrono::steady_clock::duration callerTime)
{
    std::lock_guard lock(mutex_);
    // Has an effect only when the caller does the pacing and the pacing is real. The time is
    // passed on in seconds: 1500 microseconds become 0.0015.
    if (pacedByCaller_ && chip_.Settings().pacing == Pacing::Real)
        chip_.StartEarlier(std::chrono::duration<double>(callerTime).count());
}

ChipStatus Board::ControlTransfer()
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.ControlTransfer());
}

void Board::SetAdapterAbsent(bool absent)
{
    std::unique_lock lock(mutex_);
    chip_.SetPresent(!absent, wiring_);
    Finish(lock, ChipStatus::Ok);
}

void Board::PullOutAfter(int calls)
{
    std::lock_guard lock(mutex_);
    chip_.PullOutAfter(calls);
}

void Board::SetBoardAbsent(bool absent)
{
    std::unique_lock lock(mutex_);
    // Only the step from absent to present brings the lines up to date; setting the same state
    // again does not touch them.
    const bool back = boardAbsent_ && !absent;
    boardAbsent_ = absent;
    if (back)
        ReattachLocked();
    Finish(lock, ChipStatus::Ok, false); // a fault switch: no adapter time to wait out
}

void Board::SetStuckFlashBytes(const std::vector<std::uint32_t>& addresses)
{
    std::lock_guard lock(mutex_);
    target_.SetStuckFlash(addresses);
}

void Board::SetFusesStuck(bool stuck)
{
    std::lock_guard lock(mutex_);
    target_.SetFusesStuck(stuck);
}

bool Board::AdapterPresent() const
{
    std::lock_guard lock(mutex_);
    return chip_.Present();
}

std::vector<std::uint8_t> Board::Flash() const
{
    std::lock_guard lock(mutex_);
    const auto& f = target_.Memories().flash;
    return {f.begin(), f.end()};
}

// The rest of the flash is filled with 0xFF, the erased state: 3 bytes given leave 32,765 at 0xFF.
// Bytes beyond the flash's size are ignored. A failed save is not reported, and the new content
// stays in memory.
void Board::SetFlash(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(mutex_);
    auto& f = target_.Memories().flash;
    f.fill(0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), f.size()), f.begin());
    SaveLocked(nullptr);
}

std::vector<std::uint8_t> Board::Eeprom() const
{
    std::lock_guard lock(mutex_);
    const auto& e = target_.Memories().eeprom;
    return {e.begin(), e.end()};
}

void Board::SetEeprom(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(mutex_);
    auto& e = target_.Memories().eeprom;
    e.fill(0xFF);
    // The smaller size wins: of 1030 bytes given, the first 1024 are stored.
    std::copy_n(bytes.begin(), std::min(bytes.size(), e.size()), e.begin());
    SaveLocked(nullptr);
}

std::uint8_t Board::LowFuse() const
{
    std::lock_guard lock(mutex_);
    return target_.Memories().lowFuse;
}

std::uint8_t Board::HighFuse() const
{
    std::lock_guard lock(mutex_);
    return target_.Memories().highFuse;
}

std::uint8_t Board::LockBits() const
{
    std::lock_guard lock(mutex_);
    return target_.Memories().lock;
}

std::array<std::uint8_t, 4> Board::Calibration() const
{
    std::lock_guard lock(mutex_);
    return target_.Memories().calibration;
}

// Both fuses change under one lock and in one save, so neither another thread nor the file sees a
// new low fuse with an old high one.
void Board::SetFuses(std::uint8_t low, std::uint8_t high)
{
    std::lock_guard lock(mutex_);
    target_.Memories().lowFuse = low;
    target_.Memories().highFuse = high;
    SaveLocked(nullptr);
}

void Board::SetLockBits(std::uint8_t lock)
{
    // Named guard because the parameter already uses the name lock.
    std::lock_guard guard(mutex_);
    target_.Memories().lock = lock;
    SaveLocked(nullptr);
}

void Board::ResetToFactory()
{
    std::lock_guard lock(mutex_);
    // Replaces the whole set, so flash, EEPROM, fuses, lock bits and calibration all go, in the
    // board file as well.
    target_.Memories() = AvrMemories::Factory();
    SaveLocked(nullptr);
}

double Board::ClockHz() const
{
    std::lock_guard lock(mutex_);
    return target_.ClockHz();
}

bool Board::ResetHigh() const
{
    std::lock_guard lock(mutex_);
    return target_.ResetHigh();
}

// An empty listener turns the reports off; Finish then discards the queued events instead of
// keeping them for a later listener.
void Board::SetResetListener(ResetListener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

bool Board::InProgrammingMode() const
{
    std::lock_guard lock(mutex_);
    return target_.InProgrammingMode();
}

std::vector<Violation> Board::Violations() const
{
    std::lock_guard lock(mutex_);
    return target_.Violations();
}

std::size_t Board::ViolationCount() const
{
    std::lock_guard lock(mutex_);
    return target_.ViolationCount();
}

void Board::ClearViolations()
{
    std::lock_guard lock(mutex_);
    target_.ClearViolations();
}

ChipInfo Board::Chip() const
{
    std::lock_guard lock(mutex_);
    return chip_.Info();
}

// Does not go through Finish, so the calling thread does not sleep for this time here.
void Board::Elapse(double seconds)
{
    std::lock_guard lock(mutex_);
    chip_.Elapse(seconds);
}

ChipSettings Board::Settings() const
{
    std::lock_guard lock(mutex_);
    return chip_.Settings();
}

void Board::SetSettings(const ChipSettings& settings)
{
    std::lock_guard lock(mutex_);
    chip_.SetSettings(settings);
}

} // namespace sim
