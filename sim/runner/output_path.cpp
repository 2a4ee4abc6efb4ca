#include "sim/runner/output_path.h"

#include "sim/board/board_file.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace sim {

namespace {

namespace fs = std::filesystem;

// The path with every link followed, the final one included, and its
// folders resolved as far as they exist.
std::string Canonical(const std::string& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(BoardTarget(path), ec);
    return ec ? BoardTarget(path) : resolved.string();
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // One of them does not exist (yet): the same file only by name.
    return Canonical(a) == Canonical(b);
}

} // namespace

bool CheckOutputPath(const std::string& board, const std::string& output, const std::string& what,
                     std::string* error)
{
    const struct {
        std::string path;
        const char* is;
    } kept[] = {{BoardTarget(board), "the board file"}, {BoardLockPath(board), "the board's lock file"}};
    for (const auto& k : kept) {
        if (!SameFile(output, k.path))
            continue;
        if (error)
            *error = "refusing to write the " + what + " to " + output + ": it is " + k.is + " " + k.path +
                     ", which it would destroy";
        return false;
    }
    return true;
}

} // namespace sim
