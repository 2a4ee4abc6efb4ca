#include "app/settings.h"

#include "common/ioerror.h"
#include "common/textfile.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

SettingsRead ReadSettings(const std::string& path)
{
    SettingsRead result;
    // Only a regular file can hold settings. A folder would open here and fail
    // on reading (no reason for an error box), and a device or pipe could
    // block or never end (/dev/zero is one endless line).
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        return result;
    common::TextReader reader;
    if (reader.Open(path) != 0)
        return result;
    std::string line;
    if (!reader.ReadLine(line)) {
        result.ioError = reader.Error();
        return result;
    }
    if (line.size() >= 4 && line[3] >= '0' && line[3] <= '9')
        result.port = line[3] - '0';
    return result;
}

namespace {

// The folder `path` lies in, for the new file and its sync.
std::string FolderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// A regular file at `path` that we may not write to (write-protected): the
// settings are then left as they are. Opening without truncation changes
// nothing and asks the same question a plain overwrite would.
bool WriteProtected(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

// The mode a file made by a plain create would get.
mode_t DefaultFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// The folder takes no new file, but the settings file itself may be
// written: the new contents go over the old ones from the start, and only
// then is the file cut to their length, so that a write that fails (the
// disk full) leaves the old first line readable rather than an empty file.
// The contents reach the disk before it returns. 0 or an error code.
int WriteInPlace(const std::string& path, const std::string& contents)
{
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
        return common::IoCodeFromErrno(errno);
    for (std::size_t done = 0; done < contents.size();) {
        const ssize_t n = ::pwrite(fd.Get(), contents.data() + done, contents.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return common::IoCodeFromErrno(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd.Get(), static_cast<off_t>(contents.size())) != 0 || ::fsync(fd.Get()) != 0)
        return common::IoCodeFromErrno(errno);
    const int closed = fd.Close();
    return closed == 0 ? 0 : common::IoCodeFromErrno(closed);
}

void SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

SettingsWrite WriteSettings(const std::string& path, std::int32_t port)
{
    SettingsWrite result;
    struct stat st {};
    if (path.empty())
        return result;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    const bool regular = exists && S_ISREG(st.st_mode);
    if (exists) {
        if (S_ISDIR(st.st_mode))
            return result;
        if (S_ISREG(st.st_mode) && WriteProtected(path))
            return result;
    }
    const std::string line = "COM" + std::to_string(port);

    // The new contents go to a file of their own beside the old one, which a
    // rename then replaces in one step: a link named like the settings file
    // is replaced rather than followed, and a write that fails part-way
    // leaves the old file whole.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        // The folder takes no new file. A settings file that is there and
        // may be written is replaced in place; otherwise nothing is written,
        // as for a write-protected file.
        if (!regular)
            return result;
        result.created = true;
        result.ioError = WriteInPlace(path, line + "\r\n");
        return result;
    }
    const std::string fresh(name.data());
    ::fchmod(fd, DefaultFileMode());
    result.created = true;

    common::TextWriter writer;
    result.ioError = writer.Adopt(fd);
    if (result.ioError == 0) {
        const int writeError = writer.WriteLine(line);
        const int closeError = writer.Close(true);
        result.ioError = writeError ? writeError : closeError;
    }
    if (result.ioError == 0 && std::rename(fresh.c_str(), path.c_str()) != 0)
        result.ioError = common::IoCodeFromErrno(errno ? errno : EIO);
    if (result.ioError != 0) {
        ::unlink(fresh.c_str());
        return result;
    }
    SyncFolder(FolderOf(path));
    return result;
}

} // namespace app
