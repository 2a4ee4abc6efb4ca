/*
 * Turns the executable's path into a title by cutting it to the last path component, then to the
 * part before the first dot, and recasing what remains.
 */
#include "app/apptitle.h"

#include <filesystem>
#include <system_error>

namespace app {

namespace {
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
} // namespace

std::string AppTitleFromPath(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without a dot, find gives npos and the whole name stays. "/opt/TALVEN.bin" becomes "Talven";
    // a name that starts with a dot gives an empty title.
    name = name.substr(0, name.find('.'));
    std::string title;
    title.reserve(name.size());
    for (const char c : name)
        title.push_back(title.empty() ? AsciiUpper(c) : AsciiLower(c));
    return title;
}

std::string AppTitle()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "Talven";  // no /proc: the name the program is installed under
    return AppTitleFromPath(exe.string());
}

} // namespace app
