// A fresh, empty folder for one test, removed with everything in it when the
// object goes (kept instead after Keep(), to look at after a failure).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class ScratchDir {
public:
    // The folder's name starts with `prefix` (talven-app, talven-runner ...),
    // so that one left behind says which test made it.
    explicit ScratchDir(const std::string& prefix = "talven")
    {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
        if (ec)
            pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchDir()
    {
        if (path_.empty() || keep_)
            return;
        std::error_code ignored;
        // A test may have made a file or folder read-only; the removal must not
        // stop there.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                         ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& Path() const { return path_; }
    bool Made() const { return !path_.empty(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    void Keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

} // namespace testsupport
