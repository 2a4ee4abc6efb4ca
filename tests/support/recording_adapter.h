// A stand-in adapter for unit tests: records every call with its bytes, and
// answers reads from a script (or by echoing a MISO pattern).
#pragma once

#include "devices/ftdiadapter.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct AdapterCall {
    std::string op;                  // "open", "close", "read", "write", "rate", "mode"
    std::vector<std::uint8_t> bytes;  // written bytes (write)
    std::uint32_t value = 0;         // count (read), rate, or mode
    std::uint32_t mask = 0;          // mode: the direction mask
    devices::FtHandle handle = 0;    // the handle passed (0 for open)
};

class RecordingAdapter final : public devices::FtdiAdapter {
public:
    std::vector<AdapterCall> calls;
    // Status returned by each operation, by name; missing means 0.
    std::function<devices::FtStatus(const std::string& op)> status = [](const std::string&) { return 0u; };
    // Reads: called with the bytes of the last write; fills the answer.
    // By default every answer byte is 0.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& written)> answer;
    // Reads deliver at most this many bytes.
    std::uint32_t readLimit = 0xFFFFFFFF;

    devices::FtStatus Open(int, devices::FtHandle* handle) override
    {
        calls.push_back({"open", {}, 0, 0});
        const auto st = status("open");
        if (st == 0)
            *handle = 0x1234;
        return st;
    }
    devices::FtStatus Close(devices::FtHandle handle) override
    {
        calls.push_back({"close", {}, 0, 0, handle});
        return status("close");
    }
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override
    {
        calls.push_back({"read", {}, count, 0, handle});
        const auto st = status("read");
        *got = 0;
        if (st != 0)
            return st;
        std::vector<std::uint8_t> reply = answer ? answer(lastWrite_) : std::vector<std::uint8_t>(count, 0);
        const auto n = std::min<std::uint32_t>({count, readLimit, static_cast<std::uint32_t>(reply.size())});
        std::copy_n(reply.begin(), n, buffer);
        *got = n;
        return 0;
    }
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override
    {
        lastWrite_.assign(buffer, buffer + count);
        calls.push_back({"write", lastWrite_, count, 0, handle});
        const auto st = status("write");
        *written = st == 0 ? count : 0;
        return st;
    }
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override
    {
        calls.push_back({"rate", {}, rate, 0, handle});
        return status("rate");
    }
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override
    {
        calls.push_back({"mode", {}, mode, mask, handle});
        return status("mode");
    }

    // All bytes written, in order, across all writes.
    std::vector<std::uint8_t> AllWritten() const
    {
        std::vector<std::uint8_t> out;
        for (const auto& c : calls)
            if (c.op == "write")
                out.insert(out.end(), c.bytes.begin(), c.bytes.end());
        return out;
    }
    // The sequence of operation names, e.g. "open mode rate write close".
    std::string Ops() const
    {
        std::string s;
        for (const auto& c : calls)
            s += (s.empty() ? "" : " ") + c.op;
        return s;
    }

private:
    std::vector<std::uint8_t> lastWrite_;
};

} // namespace testsupport
