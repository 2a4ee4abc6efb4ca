// A fresh, empty folder for one test, removed with everything in it when the
// object goes (kept instead after Keep(), to look at after a failure).
// Options place it (under a given folder instead of the system's temporary
// one), open it to other users (a program the test runs as another user
// reaches files in it), or make it the working directory for the object's
// lifetime (files a test addresses by their bare name, as the settings file
// is, land in it).
#pragma once

#include "tests/support/read_text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class ScratchDir {
public:
    struct Options {
        // The folder it is made in; empty: the system's temporary folder.
        std::filesystem::path under{};
        // Others may enter it and read what is in it (0755).
        bool openToOthers = false;
        // The working directory until the object goes, then the old one again.
        bool workingDir = false;
    };

    // The folder's name starts with `prefix` (talven-app, talven-runner ...),
    // so that one left behind says which test made it.
    explicit ScratchDir(const std::string& prefix = "talven") : ScratchDir(prefix, Options{}) {}
    ScratchDir(const std::string& prefix, const Options& options)
    {
        std::error_code ec;
        std::filesystem::path parent = options.under;
        if (parent.empty())
            parent = std::filesystem::temp_directory_path(ec);
        if (ec)
            parent = "/tmp";
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
        if (options.openToOthers && Made())
            std::filesystem::permissions(path_, std::filesystem::perms(0755), ec);
        if (options.workingDir) {
            oldDir_ = std::filesystem::current_path();
            // Throws when the folder could not be made: a test must never
            // write its files into whatever folder it was started in.
            std::filesystem::current_path(path_);
        }
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!oldDir_.empty())
            std::filesystem::current_path(oldDir_, ignored);
        if (path_.empty() || keep_)
            return;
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

    // A file's whole content written, or read back (empty when it cannot be
    // read); a bare name is in the working directory.
    static void Write(const std::filesystem::path& file, std::string_view bytes)
    {
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string Read(const std::filesystem::path& file) { return ReadText(file); }

private:
    std::filesystem::path path_;
    std::filesystem::path oldDir_;
    bool keep_ = false;
};

} // namespace testsupport
