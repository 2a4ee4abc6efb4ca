// The example firmware's counter lines ("count N", then `lineEnd`) taken out
// of what came from the board: they may fall between echoed bytes.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

inline std::string WithoutCounterLines(const std::string& text, const std::string& lineEnd)
{
    static const std::string kCount = "count ";
    std::string rest;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at + kCount.size();
        while (text.compare(at, kCount.size(), kCount) == 0 && end < text.size()
               && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + kCount.size() && text.compare(end, lineEnd.size(), lineEnd) == 0)
            at = end + lineEnd.size();
        else
            rest += text[at++];
    }
    return rest;
}

} // namespace testsupport
