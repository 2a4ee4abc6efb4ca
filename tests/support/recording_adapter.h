// Adapters for tests. AdapterTap passes every call on to another adapter and
// tells the test about each, before and after it; the others are built on it.
// RecordingAdapter, the stand-in for unit tests, records every call with its
// bytes and answers reads from a script (or by echoing a MISO pattern).
#pragma once

#include "devices/ftdiadapter.h"

#include <algorithm>
#include <cstdint>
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
    devices::FtStatus status = 0;    // what the call returned
};

// The call's name as the adapter layer gives it in its error message
// ("FT_SetBitMode " with its blank).
inline const char* FtName(const std::string& op)
{
    return op == "open"    ? "FT_Open"
           : op == "close" ? "FT_Close"
           : op == "read"  ? "FT_Read"
           : op == "write" ? "FT_Write"
           : op == "rate"  ? "FT_SetBaudRate"
                           : "FT_SetBitMode ";
}

class AdapterTap : public devices::FtdiAdapter {
public:
    explicit AdapterTap(devices::FtdiAdapter& inner) : inner_(inner) {}
    AdapterTap(const AdapterTap&) = delete;
    AdapterTap& operator=(const AdapterTap&) = delete;

    // Told of each call before it is passed on; false fails it with
    // FT_OTHER_ERROR instead, and nothing reaches the inner adapter.
    std::function<bool(const AdapterCall&)> before;
    // Told of each call after it, with its status.
    std::function<void(const AdapterCall&)> after;

    devices::FtStatus Open(int index, devices::FtHandle* handle) override
    {
        return Tap({"open", {}}, [&] { return inner_.Open(index, handle); });
    }
    devices::FtStatus Close(devices::FtHandle handle) override
    {
        return Tap({"close", {}, 0, 0, handle}, [&] { return inner_.Close(handle); });
    }
    devices::FtStatus Read(devices::FtHandle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t* got) override
    {
        *got = 0;
        return Tap({"read", {}, count, 0, handle}, [&] { return inner_.Read(handle, buffer, count, got); });
    }
    devices::FtStatus Write(devices::FtHandle handle, const std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t* written) override
    {
        *written = 0;
        return Tap({"write", {buffer, buffer + count}, count, 0, handle},
                   [&] { return inner_.Write(handle, buffer, count, written); });
    }
    devices::FtStatus SetBaudRate(devices::FtHandle handle, std::uint32_t rate) override
    {
        return Tap({"rate", {}, rate, 0, handle}, [&] { return inner_.SetBaudRate(handle, rate); });
    }
    devices::FtStatus SetBitMode(devices::FtHandle handle, std::uint8_t mask, std::uint8_t mode) override
    {
        return Tap({"mode", {}, mode, mask, handle}, [&] { return inner_.SetBitMode(handle, mask, mode); });
    }

private:
    template <typename Pass>
    devices::FtStatus Tap(AdapterCall call, Pass pass)
    {
        const bool admitted = !before || before(call);
        call.status = admitted ? pass() : devices::FT_OTHER_ERROR;
        if (after)
            after(call);
        return call.status;
    }

    devices::FtdiAdapter& inner_;
};

class RecordingAdapter final : public AdapterTap {
public:
    RecordingAdapter() : AdapterTap(script_)
    {
        before = [this](const AdapterCall& call) {
            calls.push_back(call);
            return true;
        };
        after = [this](const AdapterCall& call) {
            // A test may have cleared the list from its status script.
            if (!calls.empty())
                calls.back().status = call.status;
        };
    }

    std::vector<AdapterCall> calls;
    // Status returned by each operation, by name; missing means 0. Asked
    // once per call, after the call is in the list.
    std::function<devices::FtStatus(const std::string& op)> status = [](const std::string&) { return 0u; };
    // Reads: called with the bytes of the last write; fills the answer.
    // By default every answer byte is 0.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& written)> answer;
    // Reads deliver at most this many bytes.
    std::uint32_t readLimit = 0xFFFFFFFF;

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
    // Answers the calls from the script above.
    class Script final : public devices::FtdiAdapter {
    public:
        explicit Script(RecordingAdapter& owner) : owner_(owner) {}
        devices::FtStatus Open(int, devices::FtHandle* handle) override
        {
            const auto st = owner_.status("open");
            if (st == 0)
                *handle = 0x1234;
            return st;
        }
        devices::FtStatus Close(devices::FtHandle) override { return owner_.status("close"); }
        devices::FtStatus Read(devices::FtHandle, std::uint8_t* buffer, std::uint32_t count,
                               std::uint32_t* got) override
        {
            const auto st = owner_.status("read");
            *got = 0;
            if (st != 0)
                return st;
            const std::vector<std::uint8_t> reply =
                owner_.answer ? owner_.answer(lastWrite_) : std::vector<std::uint8_t>(count, 0);
            const auto n = std::min<std::uint32_t>({count, owner_.readLimit, static_cast<std::uint32_t>(reply.size())});
            std::copy_n(reply.begin(), n, buffer);
            *got = n;
            return 0;
        }
        devices::FtStatus Write(devices::FtHandle, const std::uint8_t* buffer, std::uint32_t count,
                                std::uint32_t* written) override
        {
            lastWrite_.assign(buffer, buffer + count);
            const auto st = owner_.status("write");
            *written = st == 0 ? count : 0;
            return st;
        }
        devices::FtStatus SetBaudRate(devices::FtHandle, std::uint32_t) override { return owner_.status("rate"); }
        devices::FtStatus SetBitMode(devices::FtHandle, std::uint8_t, std::uint8_t) override
        {
            return owner_.status("mode");
        }

    private:
        RecordingAdapter& owner_;
        std::vector<std::uint8_t> lastWrite_;
    };

    Script script_{*this};
};

} // namespace testsupport
