#include "devices/ftdi_port_owner.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace devices {

namespace fs = std::filesystem;

namespace {

// The kernel gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinks = 40;

fs::path Below(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

// Where the absolute `path` leads once every link in it is followed,
// component by component as the kernel does it (a link in the middle of the
// path counts, and ".." after a link goes up from its target). Nothing for
// a loop of links or a link that cannot be read. The path need not exist.
std::optional<fs::path> Resolve(const fs::path& root, const fs::path& path)
{
    std::vector<fs::path> pending; // components still to walk, the next one last
    const auto push = [&pending](const fs::path& p) {
        const std::vector<fs::path> parts(p.begin(), p.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(path.relative_path());
    fs::path done = "/";
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / part;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(Below(root, next), error))) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(Below(root, next), error);
        if (error || ++links > kMaxLinks)
            return std::nullopt;
        if (target.is_absolute())
            done = "/";
        push(target.relative_path());
    }
    return done;
}

// A sysfs attribute holding one decimal number.
std::optional<int> ReadNumber(const fs::path& file)
{
    std::ifstream in(file);
    int value = 0;
    if (!(in >> value) || value < 0)
        return std::nullopt;
    return value;
}

// The identity of the file at the absolute `path` (links followed below
// `root`), as fuser compares files: its device and inode.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOf(const fs::path& root, const fs::path& path)
{
    const std::optional<fs::path> resolved = Resolve(root, path);
    struct stat st{};
    if (!resolved || ::stat(Below(root, *resolved).c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool AllDigits(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The files below /dev that processes hold open. A descriptor's link names
// the file it was opened as; pipes, sockets and the like name no path, and
// only nodes in /dev can be ttys, so the rest is passed over unread.
std::set<FileId> HeldDeviceFiles(const fs::path& root)
{
    std::set<FileId> held;
    std::error_code error;
    for (fs::directory_iterator p(Below(root, "/proc"), error), end; !error && p != end; p.increment(error)) {
        const std::string pid = p->path().filename().string();
        if (!AllDigits(pid))
            continue;
        std::error_code fdError; // a process that ended or is not ours: skipped
        for (fs::directory_iterator fd(p->path() / "fd", fdError); !fdError && fd != end; fd.increment(fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || !target.is_absolute() || !target.string().starts_with("/dev/"))
                continue;
            if (const std::optional<FileId> id = IdOf(root, target))
                held.insert(*id);
        }
    }
    return held;
}

} // namespace

std::optional<UsbAddress> UsbDeviceOfTty(const std::string& ttyPath, const fs::path& root)
{
    const fs::path given(ttyPath);
    if (!given.is_absolute())
        return std::nullopt;
    const std::optional<fs::path> tty = Resolve(root, given);
    if (!tty || !tty->has_filename())
        return std::nullopt;
    // The tty's class entry links to its place in the device tree; a USB
    // serial port sits below its USB device (under the interface, and for
    // usb-serial under a port device too). The first directory up the tree
    // with a bus number and an address is that device.
    const std::optional<fs::path> entry = Resolve(root, fs::path("/sys/class/tty") / tty->filename());
    if (!entry)
        return std::nullopt;
    for (fs::path dir = *entry; dir.has_relative_path() && dir != "/sys"; dir = dir.parent_path()) {
        const std::optional<int> bus = ReadNumber(Below(root, dir / "busnum"));
        const std::optional<int> address = ReadNumber(Below(root, dir / "devnum"));
        if (bus && address)
            return UsbAddress{*bus, *address};
    }
    return std::nullopt;
}

std::vector<UsbAddress> UsbDevicesOfHeldTtys(const fs::path& root)
{
    std::vector<UsbAddress> found;
    const std::set<FileId> held = HeldDeviceFiles(root);
    if (held.empty())
        return found;
    std::error_code error;
    for (fs::directory_iterator t(Below(root, "/sys/class/tty"), error), end; !error && t != end;
         t.increment(error)) {
        const fs::path node = fs::path("/dev") / t->path().filename();
        const std::optional<FileId> id = IdOf(root, node);
        if (!id || !held.contains(*id))
            continue;
        const std::optional<UsbAddress> owner = UsbDeviceOfTty(node.string(), root);
        if (owner && std::find(found.begin(), found.end(), *owner) == found.end())
            found.push_back(*owner);
    }
    return found;
}

} // namespace devices
