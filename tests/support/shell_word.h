// A word quoted for sh, whatever it holds.
#pragma once

#include <string>

namespace testsupport {

// `word` as one word for sh.
inline std::string ShellWord(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace testsupport
