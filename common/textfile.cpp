/*
 * Reads and writes byte-exact text lines over C stdio streams, turning errno values into
 * input/output codes. Reading pulls single bytes through one function that handles look-ahead,
 * Ctrl-Z and errors, and the line splitter sits on top of it. A writer is given a file by path or
 * descriptor, takes lines, and must be closed explicitly for late failures to be reported.
 */
#include "common/textfile.h"

#include "common/ioerror.h"

#include <cerrno>

#include <unistd.h>

namespace common {

namespace {
constexpr int kCtrlZ = 0x1A;
}

int TextReader::Open(const std::string& path)
{
    // All state is reset first, so one reader can be reused; a previous file is closed even when
    // the new path is empty.
    file_.reset();
    atEnd_ = false;
    atCtrlZ_ = false;
    error_ = 0;
    pending_ = -2;
    if (path.empty())
        return 2;
    errno = 0;
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_)
        return IoCodeFromErrno(errno ? errno : ENOENT);
    return 0;
}

int TextReader::Get()
{
    // The byte held back is served before the end and error checks. -2 marks "none" because it is
    // neither a byte value (0-255) nor the EOF that Get() returns.
    if (pending_ != -2) {
        const int c = pending_;
        pending_ = -2;
        return c;
    }
    // End and error are sticky: bytes behind a Ctrl-Z are never delivered.
    if (atEnd_ || error_ || !file_)
        return EOF;
    errno = 0;
    const int c = std::fgetc(file_.get());
    if (c == EOF) {
        if (std::ferror(file_.get()))
            error_ = IoCodeFromErrno(errno ? errno : EIO);
        else
            atEnd_ = true;
        return EOF;
    }
    if (c == kCtrlZ) {
        atEnd_ = true;
        atCtrlZ_ = true;
        return EOF;
    }
    return c;
}

bool TextReader::ReadLine(std::string& line)
{
    line.clear();
    int c = Get();
    if (c == EOF)
        return false;
    // A last line without a line break still counts as a line; only the following call returns
    // false.
    while (c != EOF && c != '\r' && !(loneLfEndsLine_ && c == '\n')) {
        if (line.size() < kMaxLineLength)
            line.push_back(static_cast<char>(c));
        c = Get();
    }
    if (c == '\r') {
        // For "a\r\nb" the LF is swallowed here; for "a\rb" the "b" is kept as the first byte of
        // the next line.
        const int next = Get();
        if (next != '\n' && next != EOF)
            pending_ = next;
    }
    return error_ == 0;
}

int TextWriter::Create(const std::string& path)
{
    file_.reset();
    error_ = 0;
    if (path.empty())
        return 2;
    errno = 0;
    file_.reset(std::fopen(path.c_str(), "wb"));
    if (!file_)
        return IoCodeFromErrno(errno ? errno : EACCES);
    return 0;
}

int TextWriter::Adopt(int fd)
{
    file_.reset();
    error_ = 0;
    errno = 0;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        // errno is saved before close(), which may overwrite it.
        const int err = errno ? errno : EBADF;
        ::close(fd);
        return IoCodeFromErrno(err);
    }
    return 0;
}

int TextWriter::WriteLine(std::string_view text)
{
    if (!file_)
        return error_ ? error_ : 5;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()
        || std::fwrite("\r\n", 1, 2, file_.get()) != 2) {
        // The error is also remembered, so Close() reports it even if later writes succeed.
        error_ = IoCodeFromErrno(errno ? errno : EIO);
        return error_;
    }
    return 0;
}

int TextWriter::Close(bool sync)
{
    if (!file_)
        return error_;
    errno = 0;
    // fflush() must precede fsync(): the first hands stdio's buffer to the kernel, the second only
    // syncs what the kernel already has.
    bool flushed = std::fflush(file_.get()) == 0;
    int flushErr = errno;
    if (flushed && sync && ::fsync(::fileno(file_.get())) != 0) {
        flushed = false;
        flushErr = errno;
    }
    errno = 0;
    // release() gives up ownership so the deleter does not close the stream a second time, and
    // calling fclose() directly keeps its result.
    const bool closed = std::fclose(file_.release()) == 0;
    const int closeErr = errno;
    // The earliest failure wins: a write error, then flush or sync, then close.
    if (error_)
        return error_;
    if (!flushed)
        return error_ = IoCodeFromErrno(flushErr ? flushErr : EIO);
    if (!closed)
        return error_ = IoCodeFromErrno(closeErr ? closeErr : EIO);
    return 0;
}

} // namespace common
