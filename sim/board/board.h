// The simulated Talven board: the FTDI adapter chip in bit-bang mode wired
// to an ATmega32 (MOSI bit 7, SCK bit 6, MISO bit 5, RESET bit 3), and the
// board's persistent memories (flash, EEPROM, fuses, lock, calibration),
// optionally kept in a board file so that a board keeps its contents across
// runs and processes.
//
// Board file: several processes may share one (see board_file.h). The
// adapter's Open takes the file's lock (waiting at most
// BoardFile::kLockWait, else the open fails as with a device held by someone
// else) and loads what others saved since; its Close (or the adapter's loss)
// saves what this board changed and lets the lock go. Only memories that
// changed here are written back (flash, EEPROM, each fuse, lock bits apart):
// the others keep what the file holds. Setters outside an open adapter take
// the lock for their own save.
//
// The file is looked at before each load and save and every kFileLookEvery
// (FileStatus, for the board window): a file deleted under the board is
// written anew whole at the next save; one another program put in its place
// is taken in as another run's save would be. A failed save stays the
// file's state until a save works.
//
// A program that opens the adapter for every transfer (thousands in a flash
// run) would pay a durable save for each page: after a Close that changed
// the memories the board keeps the lock for up to kSaveAfterIdle, and an
// Open within that time goes on without a save; the save comes once the
// adapter was left closed that long, at once when another process waits
// for the board, and always before Save or the destructor return.
//
// Thread safety: every public member may be called from any thread; one
// mutex guards the whole board. Real pacing sleeps outside that mutex, so a
// running firmware thread can read the memories while a long frame is paced.
//
// RESET listener: SetResetListener installs a function called with the new
// level of the RESET line (true = high = the part runs, false = held in
// reset) each time the level changes, whether by a written pin byte, a mode
// change that releases the pins, or a fault switch. The calls happen on the
// thread that drove the adapter, in the order of the changes, after the
// board's mutex has been released for the call that caused them: the
// listener may call any Board member (for example Flash() to load the new
// program) but should not block for long, since the adapter call waits for
// it. It is not called for the level the board starts with.
#pragma once

#include "sim/atmega32/avr_target.h"
#include "sim/board/board_file.h"
#include "sim/ftdi_chip/ftdi_chip.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// Pin bits of the board's adapter port.
constexpr std::uint8_t kPinMosi = 0x80;
constexpr std::uint8_t kPinSck = 0x40;
constexpr std::uint8_t kPinMiso = 0x20;
constexpr std::uint8_t kPinReset = 0x08;

// The memories a board file keeps, each written back on its own.
enum class Memory { Flash, Eeprom, LowFuse, HighFuse, LockBits };
// "flash", "EEPROM", "low fuse", "high fuse", "lock bits".
const char* MemoryName(Memory memory);
// The memories in which `a` and `b` differ, in the order above.
std::vector<Memory> DifferentMemories(const AvrMemories& a, const AvrMemories& b);

// What became of a board's file during a run, for a window to show.
struct FileState {
    enum class Problem {
        None,
        SaveFailed, // a save or a load failed (a full disk, a file that is no board file): kept for the next save
        Deleted,    // the file is gone: written anew at the next save
        Replaced,   // another program put a file in its place: this run's changes go over it at the next save
    };
    // How the last problem was settled by a save.
    enum class Note { None, Recreated, ReplacedAndWritten };
    Problem problem = Problem::None;
    std::string reason;          // as told on standard error
    std::vector<Memory> unsaved; // what the file does not hold as the board has it (all of it when deleted)
    Note note = Note::None;
    std::vector<Memory> written; // ReplacedAndWritten: this run's changes, written over the other file
};

class Board {
public:
    using ResetListener = std::function<void(bool resetHigh)>;
    // Told about a failed save, a board that another run held too long, and
    // a board file deleted, replaced or written anew during the run.
    using FileErrorListener = std::function<void(const std::string& message)>;
    static constexpr std::chrono::milliseconds kSaveAfterIdle{100};
    // How often a bound file is looked at while nothing else touches it.
    static constexpr std::chrono::milliseconds kFileLookEvery{250};

    // A factory-fresh board without a file.
    explicit Board(ChipSettings chipSettings = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Binds the board to a file: loads it when it exists, otherwise writes
    // the board's memories there (factory-fresh for a new board). False with
    // a reason in `error` when the path is not a regular file, when it or its
    // folder cannot be written, or when the file is not a board file; the
    // board is then left as it was and unbound, and the file untouched.
    // Call it before the adapter is used.
    bool AttachFile(const std::string& path, std::string* error);
    std::string FilePath() const;
    // Saves what changed to the bound file now (true when unbound or
    // nothing changed).
    bool Save(std::string* error = nullptr);
    // Called for each failed save (once while the same failure repeats), on
    // the thread that saved, with the board's lock held: it must not call
    // the board.
    void SetFileErrorListener(FileErrorListener listener);
    // Saves that failed since the file was attached.
    std::size_t FailedSaves() const;
    // The file's state as last looked at: by each load and save, and every
    // kFileLookEvery while a file is bound.
    FileState FileStatus() const;

    // --- the adapter's side (what a driver library reaches over USB) ---
    // Each call that reaches the device is charged its USB time (see
    // ChipSettings) and counts towards the pulled-out fault.
    // Open and Close also take and give back the board file (see above).
    ChipStatus Open(int index, int controlTransfers);
    ChipStatus Close();
    // Every other adapter call: `call(FtdiChip&, PinPeer&)` runs on the chip,
    // the board behind its pins, under the board's mutex, and ends as every
    // adapter call does (see Finish): a close or the adapter's loss ends
    // the file session, RESET changes go to the listener, and under real
    // pacing the caller sleeps until the chip's deadline. Returns what
    // `call` returns. `call` must not open the chip (Open takes the board
    // file) nor call the board (its mutex is held).
    template <typename Call>
    auto Drive(Call&& call);
    // Reads the chip under the board's mutex: `look(const FtdiChip&)`, no
    // adapter time, no pacing.
    template <typename Look>
    auto Inspect(Look&& look) const;
    // A caller that completes transfers at the chip's deadline itself (the
    // USB front end) asks the calls not to sleep under real pacing.
    void SetPacedByCaller(bool byCaller);

    // --- fault switches ---
    void SetAdapterAbsent(bool absent);
    // The adapter disappears after `calls` more calls that reach it
    // (negative: never).
    void PullOutAfter(int calls);
    void SetBoardAbsent(bool absent);
    bool AdapterPresent() const;
    // Worn flash cells: these byte addresses read 0xFF whatever is
    // programmed (addresses past the flash are ignored; empty: none).
    void SetStuckFlashBytes(const std::vector<std::uint32_t>& addresses);
    // Fuse writes take their time and have no effect.
    void SetFusesStuck(bool stuck);

    // --- the microcontroller's memories (copies; setters write through) ---
    std::vector<std::uint8_t> Flash() const;              // kFlashSize bytes
    void SetFlash(const std::vector<std::uint8_t>& bytes); // up to kFlashSize
    std::vector<std::uint8_t> Eeprom() const;              // kEepromSize bytes
    void SetEeprom(const std::vector<std::uint8_t>& bytes);
    std::uint8_t LowFuse() const;
    std::uint8_t HighFuse() const;
    std::uint8_t LockBits() const;
    std::array<std::uint8_t, 4> Calibration() const;
    void SetFuses(std::uint8_t low, std::uint8_t high);
    void SetLockBits(std::uint8_t lock);
    // Back to a factory-fresh part (erased flash and EEPROM, factory fuses).
    void ResetToFactory();
    // The part's clock as its fuses select it (0: no usable clock source).
    double ClockHz() const;

    // --- lines and observation ---
    bool ResetHigh() const;
    void SetResetListener(ResetListener listener);
    // Told every level the part's programming lines are given (RESET, SCK
    // and MOSI as the adapter drives them, MISO as the adapter reads it,
    // its pull-up while the part does not drive it) with the adapter's time,
    // on the thread that drove the adapter, under the board's mutex: it
    // must not call the board.
    using LineTap = std::function<void(bool reset, bool sck, bool mosi, bool miso, double t)>;
    void SetLineTap(LineTap tap);
    bool InProgrammingMode() const;
    std::vector<Violation> Violations() const;
    void ClearViolations();
    ChipInfo Chip() const;        // mode, mask, pins, rate, charged time
    // Lets `seconds` of device time pass without waiting (for tests that
    // replace their waits under instant pacing).
    void Elapse(double seconds);
    ChipSettings Settings() const;
    void SetSettings(const ChipSettings& settings);

    std::size_t ViolationCount() const; // all recorded, also beyond the kept details

private:
    // The wiring between the chip's pins and the part's lines.
    class Wiring final : public PinPeer {
    public:
        explicit Wiring(Board& board) : board_(board) {}
        void Drive(std::uint8_t outputs, std::uint8_t mask, double t) override;
        std::uint8_t Inputs() const override;

    private:
        Board& board_;
    };

    // The levels the part sees on its lines.
    struct Lines {
        bool reset = true;
        bool sck = false;
        bool mosi = false;
    };
    static Lines LinesFor(std::uint8_t outputs, std::uint8_t mask);
    // Gives the part new line levels and notes a RESET change for the listener.
    void ApplyLinesLocked(const Lines& lines, double t);
    // A board put back sees the lines as the adapter drives them now.
    void ReattachLocked();

    // Ends an adapter call: releases the lock, tells the listener about
    // RESET changes, then waits out the charged time under real pacing.
    // `pace` false: only the listener calls (for the fault switches).
    ChipStatus Finish(std::unique_lock<std::mutex>& lock, ChipStatus status, bool pace = true);
    // With the file's lock held: takes in what others saved (for memories
    // not changed here) and saves what changed here.
    bool SyncLocked(std::string* error);
    bool TakeInLocked(std::string* error);
    bool WriteOutLocked(std::string* error);
    // Ends the adapter's hold on the file: saves and lets the lock go now or
    // after kSaveAfterIdle.
    void EndSessionLocked();
    void ReleaseFileLocked();
    void SaveWhenIdle();
    // Takes the file's lock (waiting at most BoardFile::kLockWait) with
    // `lock`, the board's mutex, let go while it waits.
    bool LockFile(std::unique_lock<std::mutex>& lock, std::string* why);
    // Changes the memories; outside an adapter session under the file's lock.
    void Change(const std::function<void(AvrMemories&)>& change);
    void NoteFileError(bool saveFailed, const std::string& message);
    void TellLocked(const std::string& message);
    // Looks whether the file was deleted or replaced since the last load or
    // save, and tells it once.
    void LookAtFileLocked();

    mutable std::mutex mutex_;
    FtdiChip chip_;
    AvrTarget target_;
    Wiring wiring_{*this};
    bool boardAbsent_ = false;
    bool pacedByCaller_ = false;
    Lines applied_;  // last levels given to the part (its power-on levels at first)
    std::string path_;
    std::unique_ptr<BoardFile> file_;
    AvrMemories synced_;   // what the file held at the last load or save
    bool session_ = false; // the adapter is open and holds the file's lock
    bool lingering_ = false; // closed, but the lock held until releaseAt_
    std::chrono::steady_clock::time_point releaseAt_;
    std::condition_variable lingerChanged_;
    bool stopping_ = false;
    std::thread saver_; // runs SaveWhenIdle while a file is bound
    FileErrorListener fileErrorListener_;
    std::string lastFileError_;
    std::size_t failedSaves_ = 0;
    FileState::Problem problem_ = FileState::Problem::None;
    std::string problemReason_;
    FileState::Note note_ = FileState::Note::None;
    std::vector<Memory> noteWritten_;
    bool fileGone_ = false; // deleted during the run: the next save writes it whole
    int locking_ = 0; // threads waiting for the file's lock, the board's mutex let go
    BoardFile::Change looked_ = BoardFile::Change::None; // the last change told
    std::chrono::steady_clock::time_point nextLook_;
    ResetListener listener_;
    LineTap lineTap_;
    std::vector<bool> pendingResetEvents_;
};

template <typename Call>
auto Board::Drive(Call&& call)
{
    std::unique_lock lock(mutex_);
    if constexpr (std::is_void_v<std::invoke_result_t<Call&, FtdiChip&, PinPeer&>>) {
        call(chip_, static_cast<PinPeer&>(wiring_));
        Finish(lock, ChipStatus::Ok);
    } else {
        auto result = call(chip_, static_cast<PinPeer&>(wiring_));
        Finish(lock, ChipStatus::Ok);
        return result;
    }
}

template <typename Look>
auto Board::Inspect(Look&& look) const
{
    std::lock_guard lock(mutex_);
    return look(std::as_const(chip_));
}

} // namespace sim
