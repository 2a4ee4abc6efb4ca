#include "app/settings.h"

#include "common/textfile.h"

#include <filesystem>
#include <system_error>

namespace app {

SettingsRead ReadSettings(const std::string& path)
{
    SettingsRead result;
    // Only a regular file can hold settings. A folder would open here and fail
    // on reading (no reason for an error box), and a device or pipe could
    // block or never end (/dev/zero is one endless line).
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        return result;
    common::TextReader reader;
    if (reader.Open(path) != 0)
        return result;
    std::string line;
    if (!reader.ReadLine(line)) {
        result.ioError = reader.Error();
        return result;
    }
    if (line.size() >= 4 && line[3] >= '0' && line[3] <= '9')
        result.port = line[3] - '0';
    return result;
}

SettingsWrite WriteSettings(const std::string& path, std::int32_t port)
{
    SettingsWrite result;
    common::TextWriter writer;
    if (writer.Create(path) != 0)
        return result;
    result.created = true;
    const int writeError = writer.WriteLine("COM" + std::to_string(port));
    const int closeError = writer.Close();
    result.ioError = writeError ? writeError : closeError;
    return result;
}

} // namespace app
