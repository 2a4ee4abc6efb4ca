// What the trace tests share: whether a tool is there, and what sigrok-cli's
// decoders printed, as bytes or text.
#pragma once

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace simrun {

inline bool Have(const char* program)
{
    return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

// The bytes of sigrok's "decoder-1: 4A" annotation lines, in order.
inline std::vector<int> DecodedBytes(const std::string& output)
{
    std::vector<int> bytes;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find("-1: ");
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 4);
        if (value.size() == 2 && std::isxdigit(static_cast<unsigned char>(value[0])) &&
            std::isxdigit(static_cast<unsigned char>(value[1])))
            bytes.push_back(std::stoi(value, nullptr, 16));
    }
    return bytes;
}

inline std::string AsText(const std::vector<int>& bytes)
{
    std::string text;
    for (const int b : bytes)
        text += static_cast<char>(b);
    return text;
}

} // namespace simrun
