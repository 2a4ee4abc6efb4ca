// Rewrites a HEX file from avr-objcopy (CR LF lines, 16-bit addresses) the
// way other tools write the same flash contents: LF-only lines, the
// addresses below 0x100 under an extended linear address record (type 04,
// base 0) and those from 0x100 on under an extended segment address record
// (type 02, base 0x10 x 16 = 0x100) with addresses counted from there, and a
// start linear address record (type 05) before the end record.
//
//   hex_restyle <input.hex> <output.hex>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct DataRecord {
    unsigned address;
    std::vector<unsigned> bytes;
};

unsigned Field(const std::string& line, std::size_t at) { return std::stoul(line.substr(at, 2), nullptr, 16); }

std::string RecordText(unsigned address, unsigned type, const std::vector<unsigned>& bytes)
{
    char buf[32];
    unsigned sum = static_cast<unsigned>(bytes.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(bytes.size()), address, type);
    std::string text = buf;
    for (const unsigned b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        text += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return text + buf + "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: hex_restyle <input.hex> <output.hex>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<DataRecord> low, high;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() < 11 || line[0] != ':') {
            std::cerr << "hex_restyle: not a record: " << line << "\n";
            return 1;
        }
        const unsigned count = Field(line, 1);
        const unsigned address = Field(line, 3) * 256 + Field(line, 5);
        const unsigned type = Field(line, 7);
        if (type == 1)
            break;
        if (type != 0) {
            std::cerr << "hex_restyle: expected only data records, found type " << type << "\n";
            return 1;
        }
        DataRecord record{address, {}};
        for (unsigned k = 0; k < count; ++k)
            record.bytes.push_back(Field(line, 9 + 2 * k));
        // A record that straddles 0x100 stays whole under the lower base.
        (address < 0x100 ? low : high).push_back(record);
    }
    if (low.empty() || high.empty()) {
        std::cerr << "hex_restyle: the program must reach past 0x100\n";
        return 1;
    }

    std::ofstream out(argv[2], std::ios::binary);
    out << RecordText(0, 4, {0x00, 0x00});
    for (const auto& r : low)
        out << RecordText(r.address, 0, r.bytes);
    out << RecordText(0, 2, {0x00, 0x10});
    for (const auto& r : high)
        out << RecordText(r.address - 0x100, 0, r.bytes);
    out << RecordText(0, 5, {0x00, 0x00, 0x00, 0x00});
    out << RecordText(0, 1, {});
    return out.good() ? 0 : 1;
}
