// Any bytes as the settings file. The reader gives port 0 to 9 and no error
// for any readable file; the port is the fourth byte of the first line when
// that is a digit (a line ends at CR, a lone LF stays in it, Ctrl-Z ends the
// file). Whatever was read, writing it back and reading again gives it.
#include "app/settings.h"
#include "tests/fuzz/fuzz_file.h"

#include <cstdint>

using fuzzsupport::Fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzsupport::ScratchFile file("talven-fuzz-ini");
    file.Write(data, size);

    const app::SettingsRead read = app::ReadSettings(file.path());
    if (read.ioError != 0)
        Fail("a readable file gave an error");
    if (read.port < 0 || read.port > 9)
        Fail("port outside 0-9");

    // The fourth byte of the first line, counted independently.
    int expected = 0;
    for (std::size_t at = 0; at < size && data[at] != '\r' && data[at] != 0x1A; ++at) {
        if (at == 3) {
            if (data[at] >= '0' && data[at] <= '9')
                expected = data[at] - '0';
            break;
        }
    }
    if (read.port != expected)
        Fail("port is not the fourth byte of the first line");

    const app::SettingsWrite written = app::WriteSettings(file.path(), read.port);
    if (!written.created || written.ioError != 0)
        Fail("writing the settings back failed");
    const app::SettingsRead again = app::ReadSettings(file.path());
    if (again.port != read.port || again.ioError != 0)
        Fail("the port written is not the port read back");
    return 0;
}
