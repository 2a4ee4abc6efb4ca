#include "sim/board/board_file.h"

#include "common/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'T', 'A', 'L', 'V', 'B', 'R', 'D', '1'};
constexpr std::size_t kHeaderSize = 16;
static_assert(kBoardFileSize == kHeaderSize + kFlashSize + kEepromSize);

// The lock file: the save counter at offset 0, the time (steady clock, the
// same in every process) a process last waited for the lock at offset 8.
constexpr off_t kGenerationAt = 0;
constexpr off_t kWantedAt = 8;
constexpr auto kWantedFor = std::chrono::milliseconds(50);

std::int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

std::string Errno() { return std::strerror(errno); }

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string NotRegular(const std::string& path, mode_t mode)
{
    return path + " is not a regular file (" + KindOf(mode) + ")";
}

// The file a path names: a symbolic link's final target (which may not
// exist yet), as an absolute path.
std::string Resolve(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    // Links are followed one by one, so that a link to a missing file still
    // names that file.
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.lexically_normal().string();
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> Encode(const AvrMemories& m)
{
    std::vector<std::uint8_t> bytes(kBoardFileSize, 0);
    std::copy(std::begin(kMagic), std::end(kMagic), bytes.begin());
    bytes[8] = m.lowFuse;
    bytes[9] = m.highFuse;
    bytes[10] = m.lock;
    std::copy(m.calibration.begin(), m.calibration.end(), bytes.begin() + 11);
    std::copy(m.flash.begin(), m.flash.end(), bytes.begin() + kHeaderSize);
    std::copy(m.eeprom.begin(), m.eeprom.end(), bytes.begin() + kHeaderSize + kFlashSize);
    return bytes;
}

// Names the new file uniquely among the threads and processes that may save
// beside the same target at once.
std::string TempName(const std::string& target)
{
    static std::atomic<unsigned> counter{0};
    return target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

} // namespace

namespace {

// Reads the file without the lock (for a caller that holds it).
bool ReadBoardFile(const std::string& path, AvrMemories* memories, std::string* error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetError(error, "cannot open board file " + path + ": " + Errno());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, NotRegular(path, st.st_mode));
        return false;
    }
    // O_NONBLOCK: should a FIFO have taken the file's place since the stat,
    // the open does not wait for a writer; fstat then refuses it.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Ok()) {
        SetError(error, "cannot open board file " + path + ": " + Errno());
        return false;
    }
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(error, NotRegular(path, st.st_mode));
        return false;
    }
    std::vector<std::uint8_t> bytes(kBoardFileSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetError(error, "cannot read board file " + path + ": " + Errno());
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got != kBoardFileSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        SetError(error, path + " is not a board file (expected " + std::to_string(kBoardFileSize) +
                            " bytes starting with TALVBRD1, found " + std::to_string(got) +
                            (got > kBoardFileSize ? " or more)" : ")"));
        return false;
    }
    const std::uint8_t* b = bytes.data();
    AvrMemories m;
    m.lowFuse = b[8];
    m.highFuse = b[9];
    m.lock = b[10];
    std::copy_n(b + 11, 4, m.calibration.begin());
    std::copy_n(b + kHeaderSize, kFlashSize, m.flash.begin());
    std::copy_n(b + kHeaderSize + kFlashSize, kEepromSize, m.eeprom.begin());
    *memories = m;
    return true;
}

} // namespace

std::string BoardTarget(const std::string& path) { return Resolve(path); }

std::string BoardLockPath(const std::string& path) { return Resolve(path) + ".lock"; }

bool LoadBoardFile(const std::string& path, AvrMemories* memories, std::string* error)
{
    // A run that keeps the board after a close (to save once for a burst of
    // transfers) saves at once when someone waits: a reader waits too, so
    // that it sees what was written. No lock file: nobody holds the board.
    const std::string lockPath = Resolve(path) + ".lock";
    common::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (lock.Ok() && ::fstat(lock.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto deadline = std::chrono::steady_clock::now() + BoardFile::kLockWait;
        while (::flock(lock.Get(), LOCK_SH | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                SetError(error, "board file " + path + " is in use by another run");
                return false;
            }
            const std::int64_t now = SteadyNow();
            (void)::pwrite(lock.Get(), &now, sizeof now, kWantedAt);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return ReadBoardFile(path, memories, error);
}

bool SaveBoardFile(const std::string& path, const AvrMemories& memories, std::string* error)
{
    const std::string target = Resolve(path);
    const std::vector<std::uint8_t> bytes = Encode(memories);
    const std::string temp = TempName(target);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.Ok()) {
        SetError(error, "cannot write board file " + target + ": " + Errno());
        return false;
    }
    const auto fail = [&](const std::string& what) {
        SetError(error, what + " board file " + target + ": " + Errno());
        ::unlink(temp.c_str());
        return false;
    };
    // The new file keeps the old one's permissions.
    if (existed)
        (void)::fchmod(fd.Get(), old.st_mode & 07777);
    if (!WriteAll(fd.Get(), bytes.data(), bytes.size()) || ::fsync(fd.Get()) != 0 || fd.Close() != 0)
        return fail("cannot write");
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail("cannot replace");
    // The rename itself reaches the disk only with its folder.
    const std::string folder = fs::path(target).parent_path().string();
    common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Ok() || ::fsync(dir.Get()) != 0) {
        SetError(error, "cannot sync the folder of board file " + target + ": " + Errno());
        return false;
    }
    return true;
}

BoardFile::~BoardFile()
{
    if (lockFd_ >= 0)
        ::close(lockFd_); // releases the flock with it
}

bool BoardFile::Open(const std::string& path, std::string* error)
{
    target_ = Resolve(path);
    std::error_code ec;
    const std::string shown =
        target_ == fs::absolute(path, ec).lexically_normal().string() ? path : path + " (" + target_ + ")";
    const std::string folder = fs::path(target_).parent_path().string();
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            SetError(error, NotRegular(shown, st.st_mode));
            return false;
        }
        if (::faccessat(AT_FDCWD, target_.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            SetError(error, "cannot write board file " + shown + ": " + Errno());
            return false;
        }
    } else if (errno != ENOENT) {
        SetError(error, "cannot use board file " + shown + ": " + Errno());
        return false;
    }
    // Saves put a new file into the folder.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        SetError(error, "cannot write board file " + shown + ": its folder " + folder + ": " + Errno());
        return false;
    }
    lockPath_ = target_ + ".lock";
    // O_NONBLOCK and O_NOFOLLOW: no FIFO or link planted there holds us up.
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (lockFd_ < 0) {
        SetError(error, "cannot open the lock file " + lockPath_ + ": " + Errno());
        return false;
    }
    if (::fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(error, NotRegular(lockPath_, st.st_mode));
        return false;
    }
    return true;
}

bool BoardFile::Exists() const
{
    struct stat st {};
    return ::stat(target_.c_str(), &st) == 0;
}

bool BoardFile::Lock(std::chrono::milliseconds wait, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto busy = [&] {
        SetError(error, "board file " + target_ + " is in use by another run (waited " +
                            std::to_string(wait.count()) + " ms)");
        return false;
    };
    {
        std::unique_lock lock(mutex_);
        if (!released_.wait_until(lock, deadline, [this] { return !held_; }))
            return busy();
        held_ = true;
    }
    const auto giveUp = [&] {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_one();
        return false;
    };
    // Polled rather than blocking, so that the wait stays bounded. A short
    // pause keeps the chance high of catching a run that lets the board go
    // between two of its transfers.
    for (;;) {
        if (lockFd_ < 0) {
            SetError(error, "board file " + target_ + " has no lock file");
            return giveUp();
        }
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            // A lock file removed or replaced meanwhile locks nobody out:
            // start again on the one now in place.
            struct stat held {}, now {};
            if (::fstat(lockFd_, &held) == 0 && ::stat(lockPath_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
                held.st_dev == now.st_dev) {
                locked_ = true;
                return true;
            }
            ::close(std::exchange(lockFd_, -1));
            lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (lockFd_ < 0) {
                SetError(error, "cannot open the lock file " + lockPath_ + ": " + Errno());
                return giveUp();
            }
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            SetError(error, "cannot lock " + lockPath_ + ": " + Errno());
            return giveUp();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            busy();
            return giveUp();
        }
        Want();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BoardFile::Unlock()
{
    {
        const std::lock_guard lock(mutex_);
        if (!held_)
            return;
        held_ = false;
        locked_ = false;
        if (lockFd_ >= 0)
            ::flock(lockFd_, LOCK_UN);
    }
    released_.notify_one();
}

std::uint64_t BoardFile::Generation() const
{
    std::uint64_t g = 0;
    if (::pread(lockFd_, &g, sizeof g, kGenerationAt) != static_cast<ssize_t>(sizeof g))
        return 0;
    return g;
}


void BoardFile::Want() const
{
    const std::int64_t now = SteadyNow();
    (void)::pwrite(lockFd_, &now, sizeof now, kWantedAt);
}

bool BoardFile::Wanted() const
{
    std::int64_t at = 0;
    if (::pread(lockFd_, &at, sizeof at, kWantedAt) != static_cast<ssize_t>(sizeof at) || at == 0)
        return false;
    return SteadyNow() - at < std::chrono::nanoseconds(kWantedFor).count();
}

// Catches writers that do not take the lock (a copy over the file): every
// save renames a new file into place, so the inode changes with it.
std::int64_t BoardFile::Stamp() const
{
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_ino) * 1'000'003 ^ static_cast<std::int64_t>(st.st_mtim.tv_nsec) ^
           (static_cast<std::int64_t>(st.st_mtim.tv_sec) << 20) ^ static_cast<std::int64_t>(st.st_size) ^
           (static_cast<std::int64_t>(st.st_ctim.tv_nsec) << 7);
}

void BoardFile::Seen()
{
    generation_ = Generation();
    stamp_ = Stamp();
}

bool BoardFile::ChangedSinceSeen() const { return Generation() != generation_ || Stamp() != stamp_; }

BoardFile::Change BoardFile::Look() const
{
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0)
        return errno == ENOENT ? Change::Missing : Change::None;
    if (Generation() != generation_)
        return Change::SavedByRun;
    if (Stamp() == stamp_)
        return Change::None;
    if (!locked_) {
        // Another run renames its new file into place before it counts the
        // save: while it holds the board the change is not judged.
        common::UniqueFd fd(::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!fd.Ok() || ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
            return Change::None;
        if (Generation() != generation_)
            return Change::SavedByRun;
        if (Stamp() == stamp_)
            return Change::None;
    }
    return Change::Replaced;
}

bool BoardFile::Load(AvrMemories* memories, std::string* error)
{
    if (!ReadBoardFile(target_, memories, error))
        return false;
    Seen();
    return true;
}

bool BoardFile::Save(const AvrMemories& memories, std::string* error)
{
    if (!SaveBoardFile(target_, memories, error))
        return false;
    const std::uint64_t next = Generation() + 1;
    // Without the counter the others still see the new inode.
    (void)::pwrite(lockFd_, &next, sizeof next, kGenerationAt);
    Seen();
    return true;
}

} // namespace sim
