// The board file: the simulated part's memories on disk, shared by every
// process that runs or looks after the same board.
//
// Format (33,808 bytes): "TALVBRD1", low fuse, high fuse, lock, calibration
// 0..3, one reserved 0, the 32 KB flash, the 1 KB EEPROM.
//
// Sharing: several runs may use one board at once and take turns on it as
// programs take turns on one real board. A lock file beside the board
// (BOARD.lock, next to the link's target when BOARD is a symbolic link) is
// held with flock() while one process has the board: a lock on the board
// file itself would be lost with every save, which renames a new file over
// it. The lock file also holds a save counter, so that a process sees in one
// read whether anyone saved since its own last load or save, and the time a
// process last waited for the lock, so that a holder that would keep the
// lock a little longer (to save once for many transfers) lets it go.
//
// Saves are atomic: a new file beside the target, fsync, rename over the
// target, fsync of the folder. A symbolic link is followed and kept.
#pragma once

#include "sim/atmega32/avr_target.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace sim {

constexpr std::size_t kBoardFileSize = 16 + kFlashSize + kEepromSize;

// Reads a board file, after any run that holds the board has saved (waiting
// at most BoardFile::kLockWait). Anything but a regular file (a FIFO, a
// device, a folder) is refused without being opened; so is a file of another
// size or without the magic.
bool LoadBoardFile(const std::string& path, AvrMemories* memories, std::string* error);
// Writes a board file atomically (see above), without taking the lock.
bool SaveBoardFile(const std::string& path, const AvrMemories& memories, std::string* error);
// The file a board path names (a symbolic link's final target, which may
// not exist yet) as an absolute path, and the lock file beside it.
std::string BoardTarget(const std::string& path);
std::string BoardLockPath(const std::string& path);

// One process's handle on a shared board file: its lock and what it last
// saw of the file. Lock and Unlock may come from different threads; the lock
// also keeps out other handles in the same process.
class BoardFile {
public:
    // How long Lock waits for a board that another run holds.
    static constexpr std::chrono::milliseconds kLockWait{5000};

    BoardFile() = default;
    ~BoardFile();
    BoardFile(const BoardFile&) = delete;
    BoardFile& operator=(const BoardFile&) = delete;

    // Checks `path` before anything uses it: it must be a regular file (or
    // missing, to be created) that this user can write, in a folder this
    // user can write; then opens the lock file. Never opens anything that is
    // not a regular file, so it never blocks.
    bool Open(const std::string& path, std::string* error);
    // The board file itself: the link's target when the path is a link.
    const std::string& Target() const { return target_; }
    bool Exists() const;

    // Waits at most `wait` for the board; false with a reason on time-out.
    bool Lock(std::chrono::milliseconds wait, std::string* error);
    void Unlock();
    // Under the lock: another process waited for it just now.
    bool Wanted() const;

    // Under the lock: true when someone saved the file since this handle's
    // last Load or Save (one read of the lock file and one stat).
    bool ChangedSinceSeen() const;

    // What became of the file since this handle's last Load or Save, with
    // or without the lock: gone; saved by another run (the save counter
    // moved); replaced or rewritten by another program (a new inode or
    // new contents without the counter). A change while another process
    // holds the board may be a run in the middle of its save: it is told
    // once that run let the board go.
    enum class Change { None, Missing, SavedByRun, Replaced };
    Change Look() const;
    bool Load(AvrMemories* memories, std::string* error);
    bool Save(const AvrMemories& memories, std::string* error);

private:
    // The save counter in the lock file (0 when it holds none yet).
    std::uint64_t Generation() const;
    std::int64_t Stamp() const;
    void Seen();
    void Want() const;

    std::string target_;
    std::string lockPath_;
    int lockFd_ = -1;
    std::atomic<bool> locked_{false}; // this handle holds the flock
    std::uint64_t generation_ = 0;
    std::int64_t stamp_ = 0;

    // The lock among threads of this process (flock() only tells processes
    // and open files apart).
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

} // namespace sim
