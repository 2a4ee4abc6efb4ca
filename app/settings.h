// The settings file: one line, "COM" and the selected port's digit.
#pragma once

#include <cstdint>
#include <string>

namespace app {

inline constexpr const char* kSettingsFile = "Talven.ini";

struct SettingsRead {
    std::int32_t port = 0;  // 0 to 9
    int ioError = 0;        // a read error after the file had been opened
};

// The fourth character of the first line, when it is a digit; else port 0.
// A file that cannot be opened, or is no regular file (a folder, a device,
// a pipe), gives port 0 and no error.
SettingsRead ReadSettings(const std::string& path);

struct SettingsWrite {
    bool created = false;  // false: no file could be made (a folder or a write-protected file
                           // at `path`, or a folder that takes no new file and no regular
                           // file at `path`); nothing changed
    int ioError = 0;       // made, but writing it or putting it in place failed
};

// Writes "COM", `port` in decimal and CR LF to a new file beside `path` and
// renames it over `path`: a symbolic link at `path` is replaced, not followed,
// and a failed write leaves the old file as it was. When the folder takes no
// new file but a regular file at `path` may be written, that file is
// written in place and flushed to the disk.
SettingsWrite WriteSettings(const std::string& path, std::int32_t port);

} // namespace app
