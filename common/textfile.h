// Text files line by line, as the settings file and the HEX loader use them.
//
// Reading: a line ends at CR, and an LF right after that CR is skipped; a
// lone LF stays in the line; a Ctrl-Z byte (0x1A) ends the file. A reader
// made with LoneLf::EndsLine also ends a line at a lone LF (HEX files as
// toolchains and editors write them); the settings file keeps the rule above.
// Writing: every line ends with CR LF.
// Failures are input/output codes (common/ioerror.h), 0 for success.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace common {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// What a lone LF (one not right after a CR) does in a line being read.
enum class LoneLf {
    StaysInLine,
    EndsLine,
};

class TextReader {
public:
    explicit TextReader(LoneLf loneLf = LoneLf::StaysInLine) : loneLfEndsLine_(loneLf == LoneLf::EndsLine) {}

    // Bytes of a line kept; the rest of a longer line is read and dropped, so
    // memory stays bounded. No reader of ours looks that far into a line.
    static constexpr std::size_t kMaxLineLength = 64 * 1024;

    // Opens `path` for reading; returns 0 or the code of why it could not.
    int Open(const std::string& path);
    // Reads the next line into `line`. Returns false at the end of the file
    // (or at Ctrl-Z) and on a read error; Error() tells them apart.
    bool ReadLine(std::string& line);
    // True once the end of the file (or Ctrl-Z) has been reached.
    bool AtEnd() const { return atEnd_; }
    // True when a Ctrl-Z byte ended the file (before its real end).
    bool AtCtrlZ() const { return atCtrlZ_; }
    // 0, or the code of the read error that stopped reading.
    int Error() const { return error_; }
    void Close() { file_.reset(); }

private:
    int Get();  // next byte, or EOF (at end, Ctrl-Z or error)
    bool loneLfEndsLine_;
    FilePtr file_;
    bool atEnd_ = false;
    bool atCtrlZ_ = false;
    int error_ = 0;
    int pending_ = -2;  // one byte of look-ahead; -2 means none
};

class TextWriter {
public:
    // Creates (or truncates) `path`; returns 0 or the code of why not.
    int Create(const std::string& path);
    // Writes to a file the caller has just created and opened for writing;
    // the writer owns the descriptor from now on.
    int Adopt(int fd);
    // Writes `text` and CR LF; returns 0 or an error code.
    int WriteLine(std::string_view text);
    // Flushes and closes; returns 0 or an error code (for example a full disk).
    // With `sync`, the contents reach the disk before it returns, so that a
    // file renamed into place afterwards is whole even after a power loss.
    int Close(bool sync = false);

private:
    FilePtr file_;
    int error_ = 0;
};

} // namespace common
