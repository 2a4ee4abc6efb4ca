#include "sim/board/board.h"

#include "sim/atmega32/clock_from_fuses.h"

#include <algorithm>
#include <csignal>
#include <thread>
#include <utility>

#include <pthread.h>

namespace sim {

namespace {

void SetError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// Each memory that this board left as it was at the last sync takes what
// the file holds now; those it changed stay its own.
void TakeUnchanged(AvrMemories& mine, const AvrMemories& synced, const AvrMemories& disk)
{
    if (mine.flash == synced.flash)
        mine.flash = disk.flash;
    if (mine.eeprom == synced.eeprom)
        mine.eeprom = disk.eeprom;
    if (mine.lowFuse == synced.lowFuse)
        mine.lowFuse = disk.lowFuse;
    if (mine.highFuse == synced.highFuse)
        mine.highFuse = disk.highFuse;
    if (mine.lock == synced.lock)
        mine.lock = disk.lock;
    if (mine.calibration == synced.calibration)
        mine.calibration = disk.calibration;
}

std::string Names(const std::vector<Memory>& memories)
{
    std::string text;
    for (const Memory m : memories)
        text += (text.empty() ? "" : ", ") + std::string(MemoryName(m));
    return text;
}

} // namespace

const char* MemoryName(Memory memory)
{
    switch (memory) {
    case Memory::Flash:
        return "flash";
    case Memory::Eeprom:
        return "EEPROM";
    case Memory::LowFuse:
        return "low fuse";
    case Memory::HighFuse:
        return "high fuse";
    case Memory::LockBits:
        return "lock bits";
    }
    return "?";
}

std::vector<Memory> DifferentMemories(const AvrMemories& a, const AvrMemories& b)
{
    std::vector<Memory> differ;
    if (a.flash != b.flash)
        differ.push_back(Memory::Flash);
    if (a.eeprom != b.eeprom)
        differ.push_back(Memory::Eeprom);
    if (a.lowFuse != b.lowFuse)
        differ.push_back(Memory::LowFuse);
    if (a.highFuse != b.highFuse)
        differ.push_back(Memory::HighFuse);
    if (a.lock != b.lock)
        differ.push_back(Memory::LockBits);
    return differ;
}

Board::Lines Board::LinesFor(std::uint8_t outputs, std::uint8_t mask)
{
    // Released lines: the board pulls RESET up; SCK and MOSI settle low.
    Lines lines;
    lines.reset = (mask & kPinReset) ? (outputs & kPinReset) != 0 : true;
    lines.sck = (mask & kPinSck) ? (outputs & kPinSck) != 0 : false;
    lines.mosi = (mask & kPinMosi) ? (outputs & kPinMosi) != 0 : false;
    return lines;
}

void Board::ApplyLinesLocked(const Lines& lines, double t)
{
    const bool before = target_.ResetHigh();
    target_.SetLines(lines.reset, lines.sck, lines.mosi, t);
    applied_ = lines;
    if (lineTap_)
        lineTap_(lines.reset, lines.sck, lines.mosi, (wiring_.Inputs() & kPinMiso) != 0, t);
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

void Board::Wiring::Drive(std::uint8_t outputs, std::uint8_t mask, double t)
{
    if (board_.boardAbsent_)
        return;
    board_.ApplyLinesLocked(LinesFor(outputs, mask), t);
}

std::uint8_t Board::Wiring::Inputs() const
{
    // The chip's inputs have pull-ups; MISO is the only line the part drives.
    const AvrTarget& target = board_.target_;
    if (board_.boardAbsent_ || !target.MisoDriven() || target.Miso())
        return 0xFF;
    return static_cast<std::uint8_t>(0xFF & ~kPinMiso);
}

Board::Board(ChipSettings chipSettings) : chip_(chipSettings) {}

Board::~Board()
{
    if (saver_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        lingerChanged_.notify_all();
        saver_.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (session_ || lingering_) {
            session_ = false;
            ReleaseFileLocked();
            return;
        }
        if (!file_ || (target_.Memories() == synced_ && !fileGone_))
            return;
    }
    Save();
}

bool Board::AttachFile(const std::string& path, std::string* error)
{
    auto file = std::make_unique<BoardFile>();
    if (!file->Open(path, error) || !file->Lock(BoardFile::kLockWait, error))
        return false;
    std::lock_guard lock(mutex_);
    AvrMemories memories = target_.Memories();
    const bool ok = file->Exists() ? file->Load(&memories, error) : file->Save(memories, error);
    file->Unlock();
    if (!ok)
        return false;
    target_.Memories() = memories;
    synced_ = memories;
    file_ = std::move(file);
    path_ = path;
    if (!saver_.joinable()) {
        // The saver takes no signals: they belong to the threads that wait
        // for them (the runner's SIGUSR1 and SIGUSR2).
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        saver_ = std::thread([this] { SaveWhenIdle(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return true;
}

std::string Board::FilePath() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

bool Board::LockFile(std::unique_lock<std::mutex>& lock, std::string* why)
{
    // The board's mutex is let go for the wait: another run may hold the
    // file for a while, and the firmware and the window must go on.
    ++locking_;
    lock.unlock();
    const bool locked = file_->Lock(BoardFile::kLockWait, why);
    lock.lock();
    --locking_;
    return locked;
}

bool Board::Save(std::string* error)
{
    std::unique_lock lock(mutex_);
    if (!file_)
        return true;
    if (session_)
        return SyncLocked(error);
    if (lingering_) {
        const bool ok = SyncLocked(error);
        lingering_ = false;
        file_->Unlock();
        return ok;
    }
    std::string why;
    if (!LockFile(lock, &why)) {
        SetError(error, why);
        NoteFileError(true, why);
        return false;
    }
    const bool ok = SyncLocked(error);
    file_->Unlock();
    return ok;
}

void Board::SetFileErrorListener(FileErrorListener listener)
{
    std::lock_guard lock(mutex_);
    fileErrorListener_ = std::move(listener);
}

std::size_t Board::FailedSaves() const
{
    std::lock_guard lock(mutex_);
    return failedSaves_;
}

FileState Board::FileStatus() const
{
    std::lock_guard lock(mutex_);
    FileState state;
    state.problem = problem_;
    state.reason = problemReason_;
    state.unsaved = fileGone_ ? std::vector<Memory>{Memory::Flash, Memory::Eeprom, Memory::LowFuse, Memory::HighFuse,
                                                    Memory::LockBits}
                              : DifferentMemories(target_.Memories(), synced_);
    state.note = note_;
    state.written = noteWritten_;
    return state;
}

void Board::TellLocked(const std::string& message)
{
    if (fileErrorListener_)
        fileErrorListener_(message);
}

void Board::LookAtFileLocked()
{
    // Lock may open the lock file anew meanwhile: looked at once it is done.
    if (!file_ || locking_ > 0)
        return;
    const BoardFile::Change change = file_->Look();
    if (change == looked_)
        return;
    looked_ = change;
    const std::string path = file_->Target();
    switch (change) {
    case BoardFile::Change::Missing:
        fileGone_ = true;
        problem_ = FileState::Problem::Deleted;
        problemReason_ = "board file " + path + " was deleted; this run keeps the board's memories and writes " +
                         "the file anew at its next save";
        note_ = FileState::Note::None;
        TellLocked(problemReason_);
        break;
    case BoardFile::Change::Replaced: {
        fileGone_ = false;
        const std::vector<Memory> changed = DifferentMemories(target_.Memories(), synced_);
        problem_ = FileState::Problem::Replaced;
        problemReason_ = "board file " + path + " was replaced by another file; this run writes " +
                         (changed.empty() ? std::string("only what it changes from now on")
                                          : "only what it changed (" + Names(changed) + ")") +
                         " over it at its next save";
        note_ = FileState::Note::None;
        TellLocked(problemReason_);
        break;
    }
    case BoardFile::Change::SavedByRun:
        // Another run wrote it (anew): shared use as usual.
        if (fileGone_ || problem_ == FileState::Problem::Deleted) {
            fileGone_ = false;
            problem_ = FileState::Problem::None;
            problemReason_.clear();
        }
        break;
    case BoardFile::Change::None:
        break;
    }
}

void Board::NoteFileError(bool saveFailed, const std::string& message)
{
    if (saveFailed) {
        ++failedSaves_;
        problem_ = FileState::Problem::SaveFailed;
        problemReason_ = message;
        note_ = FileState::Note::None;
    }
    // A full disk fails every save of a run: said once until it clears.
    if (message == lastFileError_)
        return;
    lastFileError_ = message;
    if (fileErrorListener_)
        fileErrorListener_(message);
}

bool Board::SyncLocked(std::string* error) { return TakeInLocked(error) && WriteOutLocked(error); }

bool Board::TakeInLocked(std::string* error)
{
    if (!file_)
        return true;
    LookAtFileLocked();
    // A deleted file has nothing to take in: the board's memories are all
    // there is now, and the next write puts them back whole.
    if (fileGone_ || !file_->ChangedSinceSeen())
        return true;
    const bool replaced = problem_ == FileState::Problem::Replaced;
    const std::vector<Memory> changed = DifferentMemories(target_.Memories(), synced_);
    AvrMemories disk;
    std::string why;
    if (!file_->Load(&disk, &why)) {
        SetError(error, why);
        NoteFileError(true, why);
        return false;
    }
    TakeUnchanged(target_.Memories(), synced_, disk);
    synced_ = disk;
    looked_ = BoardFile::Change::None;
    if (replaced) {
        // The other file is the board's now, but for this run's changes,
        // which the write that follows puts over it.
        noteWritten_ = changed;
        if (changed.empty()) {
            problem_ = FileState::Problem::None;
            problemReason_.clear();
            note_ = FileState::Note::ReplacedAndWritten;
        }
    }
    return true;
}

bool Board::WriteOutLocked(std::string* error)
{
    const AvrMemories& mine = target_.Memories();
    if (!file_ || (mine == synced_ && !fileGone_))
        return true;
    std::string why;
    if (!file_->Save(mine, &why)) {
        SetError(error, why);
        NoteFileError(true, why);
        return false;
    }
    synced_ = mine;
    lastFileError_.clear();
    looked_ = BoardFile::Change::None;
    if (fileGone_) {
        fileGone_ = false;
        note_ = FileState::Note::Recreated;
        TellLocked("board file " + file_->Target() + " written anew with the board's memories");
    } else if (problem_ == FileState::Problem::Replaced) {
        note_ = FileState::Note::ReplacedAndWritten;
        TellLocked("board file " + file_->Target() + ": this run's " + Names(noteWritten_) +
                   " written over the file that replaced it");
    }
    problem_ = FileState::Problem::None;
    problemReason_.clear();
    return true;
}

void Board::EndSessionLocked()
{
    session_ = false;
    if (target_.Memories() == synced_ || file_->Wanted()) {
        ReleaseFileLocked();
        return;
    }
    lingering_ = true;
    releaseAt_ = std::chrono::steady_clock::now() + kSaveAfterIdle;
    lingerChanged_.notify_all();
}

void Board::ReleaseFileLocked()
{
    lingering_ = false;
    SyncLocked(nullptr);
    file_->Unlock();
}

void Board::SaveWhenIdle()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // A file deleted or replaced under a run is told while it runs, not
        // only at its next save.
        if (std::chrono::steady_clock::now() >= nextLook_) {
            LookAtFileLocked();
            nextLook_ = std::chrono::steady_clock::now() + kFileLookEvery;
        }
        if (!lingering_) {
            lingerChanged_.wait_until(lock, nextLook_);
            continue;
        }
        // Another process waiting for the board ends the wait early.
        const auto until = std::min(releaseAt_, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        lingerChanged_.wait_until(lock, until);
        if (lingering_ && !stopping_ && (std::chrono::steady_clock::now() >= releaseAt_ || file_->Wanted()))
            ReleaseFileLocked();
    }
}

void Board::Change(const std::function<void(AvrMemories&)>& change)
{
    std::unique_lock lock(mutex_);
    if (!file_ || session_ || lingering_) {
        change(target_.Memories()); // saved when the adapter is closed or left idle
        return;
    }
    std::string why;
    if (!LockFile(lock, &why)) {
        change(target_.Memories());
        NoteFileError(true, why);
        return;
    }
    TakeInLocked(nullptr); // what others saved first, so that only this change goes back
    change(target_.Memories());
    SyncLocked(nullptr);
    file_->Unlock();
}

ChipStatus Board::Finish(std::unique_lock<std::mutex>& lock, ChipStatus status, bool pace)
{
    // The adapter closed or gone: the file is saved and free for others.
    if (session_ && !chip_.Info().open)
        EndSessionLocked();
    const bool real = pace && !pacedByCaller_ && chip_.Settings().pacing == Pacing::Real;
    const auto deadline = chip_.Deadline();
    std::vector<bool> events;
    events.swap(pendingResetEvents_);
    const ResetListener listener = listener_;
    lock.unlock();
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
    if (lingering_) {
        // Back within kSaveAfterIdle: the board is still ours, unsaved.
        lingering_ = false;
        const ChipStatus st = chip_.Open(index, controlTransfers, wiring_);
        session_ = true; // Finish ends it again when the open failed
        return Finish(lock, st);
    }
    if (!file_ || session_ || !chip_.Present() || index != 0)
        return Finish(lock, chip_.Open(index, controlTransfers, wiring_));
    std::string why;
    if (!LockFile(lock, &why)) {
        NoteFileError(false, why);
        return Finish(lock, ChipStatus::Busy);
    }
    TakeInLocked(nullptr); // what another run saved while it had the board
    const ChipStatus st = chip_.Open(index, controlTransfers, wiring_);
    if (st == ChipStatus::Ok)
        session_ = true;
    else
        file_->Unlock();
    return Finish(lock, st);
}

ChipStatus Board::Close()
{
    std::unique_lock lock(mutex_);
    return Finish(lock, chip_.Close()); // Finish saves and lets the file go
}

void Board::SetPacedByCaller(bool byCaller)
{
    std::lock_guard lock(mutex_);
    pacedByCaller_ = byCaller;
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

void Board::SetFlash(const std::vector<std::uint8_t>& bytes)
{
    Change([&](AvrMemories& m) {
        m.flash.fill(0xFF);
        std::copy_n(bytes.begin(), std::min(bytes.size(), m.flash.size()), m.flash.begin());
    });
}

std::vector<std::uint8_t> Board::Eeprom() const
{
    std::lock_guard lock(mutex_);
    const auto& e = target_.Memories().eeprom;
    return {e.begin(), e.end()};
}

void Board::SetEeprom(const std::vector<std::uint8_t>& bytes)
{
    Change([&](AvrMemories& m) {
        m.eeprom.fill(0xFF);
        std::copy_n(bytes.begin(), std::min(bytes.size(), m.eeprom.size()), m.eeprom.begin());
    });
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

void Board::SetFuses(std::uint8_t low, std::uint8_t high)
{
    Change([&](AvrMemories& m) {
        m.lowFuse = low;
        m.highFuse = high;
    });
}

void Board::SetLockBits(std::uint8_t lock)
{
    Change([&](AvrMemories& m) { m.lock = lock; });
}

void Board::ResetToFactory()
{
    Change([](AvrMemories& m) { m = AvrMemories::Factory(); });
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

void Board::SetResetListener(ResetListener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void Board::SetLineTap(LineTap tap)
{
    std::lock_guard lock(mutex_);
    lineTap_ = std::move(tap);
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
