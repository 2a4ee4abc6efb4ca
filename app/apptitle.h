// The application's title, which heads the about box and the error box.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The program file's name without directory and without everything from its
// first "."; the first character in upper case, every other in lower case
// (ASCII only: the title comes from a file name).
std::string AppTitleFromPath(std::string_view path);

// The title of the running executable (/proc/self/exe, never the command line).
std::string AppTitle();

} // namespace app
