#pragma once
// A private runtime folder for a benchmark that starts Qt in its own process.
// Qt wants one and warns on every start without one, as for root on a
// console; when the session gives none, this makes one (mode 0700, in /tmp)
// for the run, sets XDG_RUNTIME_DIR to it and removes it at the end. A
// session's own folder is left as it is.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace bench {

class PrivateRuntimeDir {
public:
    PrivateRuntimeDir()
    {
        const char* set = std::getenv("XDG_RUNTIME_DIR");
        if (set != nullptr && *set != '\0')
            return;
        std::string pattern = "/tmp/talven-bench-runtime.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return; // Qt then falls back to a folder of its own, with its warning
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~PrivateRuntimeDir()
    {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

private:
    std::string path_;
};

} // namespace bench
