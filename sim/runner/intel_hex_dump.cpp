/*
 * Writes a memory image as Intel HEX text, walking it in rows and trimming the erased bytes off
 * both ends of each row. AppendRecord frames what is left as one checksummed line. A data record
 * holds just the low 16 bits of its address, so the walk keeps the upper half in force and
 * announces a change before the data that needs it.
 */
#include "sim/runner/intel_hex_dump.h"

#include "hex/hexconv.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace sim {

namespace {

constexpr std::size_t kRow = 16;
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kExtendedLinearAddress = 0x04;

// One record: count, address, type, the data and the checksum that makes
// them sum to 0.
void AppendRecord(std::string& out, std::uint16_t address, std::uint8_t type, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    out += ':';
    for (const std::uint8_t b : bytes) {
        sum += b;
        out += hex::ByteToHex(b);
    }
    // The two's complement of the low byte of the sum; the outer mask turns 0x100 into 0 when that
    // byte is 0. The end record's bytes sum to 1, so its checksum is FF.
    out += hex::ByteToHex(static_cast<int>((0x100u - (sum & 0xFFu)) & 0xFFu));
    out += "\r\n";
}

} // namespace

std::string UsedBytesAsIntelHex(std::span<const std::uint8_t> memory)
{
    std::string out;
    std::size_t segment = 0; // the upper 16 bits of the address the records are read against
    for (std::size_t row = 0; row < memory.size(); row += kRow) {
        const std::span<const std::uint8_t> bytes = memory.subspan(row, std::min(kRow, memory.size() - row));
        std::size_t first = 0;
        while (first < bytes.size() && bytes[first] == kErased)
            ++first;
        if (first == bytes.size())
            continue;
        std::size_t last = bytes.size() - 1;
        // Needs no bounds check: the byte at first is in use and stops it.
        while (bytes[last] == kErased)
            --last;
        const std::size_t address = row + first;
        // Addresses only grow, so each segment is announced once. Address 0x10005 gives segment 1,
        // upper bytes 00 01, then a data record at 0005.
        if (address >> 16 != segment) {
            segment = address >> 16;
            const std::uint8_t upper[] = {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)};
            AppendRecord(out, 0, kExtendedLinearAddress, upper);
        }
        AppendRecord(out, static_cast<std::uint16_t>(address & 0xFFFF), kData, bytes.subspan(first, last - first + 1));
    }
    AppendRecord(out, 0, 0x01, {});
    return out;
}

} // namespace sim
