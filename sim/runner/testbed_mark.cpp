#include "sim/runner/testbed_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace sim {

common::UniqueFd MarkTestbed(const std::string& testbedDir)
{
    // Locked under a name of its own and renamed into place: a sweeping run
    // never finds the mark unlocked while its runner lives.
    const std::string mark = testbedDir + "/" + kTestbedMarkName;
    const std::string fresh = mark + ".new";
    common::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Ok())
        return {};
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), mark.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return {};
    }
    // For whoever looks: which process the folder belongs to.
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto n = ::write(fd.Get(), pid.data(), pid.size());
    return fd;
}

int RemoveDeadTestbeds(const std::string& tmpDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(tmpDir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (!dir.filename().string().starts_with("umockdev."))
            continue;
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const std::string mark = (dir / kTestbedMarkName).string();
        const common::UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
        if (!fd.Ok())
            continue; // not ours
        // Held until the folder is gone, so that two runs sweeping at once
        // do not both remove it.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            continue; // its runner lives
        std::error_code removeError;
        fs::remove_all(dir, removeError);
        if (!removeError)
            ++removed;
    }
    return removed;
}

} // namespace sim
