// A folder of files and symbolic links made for one test and removed after
// it: a stand-in for / with the parts of /dev and /sys a test needs.
#pragma once

#include "tests/support/scratch_dir.h"
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class ScratchTree {
public:
    const std::filesystem::path& Root() const { return dir_.Path(); }
    bool Made() const { return dir_.Made(); }

    // `path` is absolute as seen from the tree's root.
    void File(const std::string& path, const std::string& content = {}) const
    {
        const std::filesystem::path full = Below(path);
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << content;
    }
    void Folder(const std::string& path) const { std::filesystem::create_directories(Below(path)); }
    void Link(const std::string& path, const std::string& target) const
    {
        const std::filesystem::path full = Below(path);
        std::filesystem::create_directories(full.parent_path());
        std::filesystem::create_symlink(target, full);
    }
    // A USB device folder with its bus number and address, as sysfs has it.
    void UsbDevice(const std::string& path, int bus, int address) const
    {
        File(path + "/busnum", std::to_string(bus) + "\n");
        File(path + "/devnum", std::to_string(address) + "\n");
    }
    std::filesystem::path Below(const std::string& path) const
    {
        return Root() / std::filesystem::path(path).relative_path();
    }

private:
    ScratchDir dir_{"talven-tree"};
};

} // namespace testsupport
