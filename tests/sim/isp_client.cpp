// talven-isp-client: the tool's programming runs without its window, on the
// libftdi1 backend, as a separate program for tests under `talven-board run`:
//   talven-isp-client fuses N         writes preset N (its place in the preset table, from 0)
//   talven-isp-client flash IMAGE.bin programs the image (at most 32 KB)
// Prints the result text between brackets, each error dialog's text and
// the USB libraries it has mapped; exits 0 when the result is ok.
#include "devices/ftdi_libftdi.h"
#include "hex/flashimage.h"
#include "tests/support/isp_client.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string what = argv[1];
    devices::LibFtdiAdapter adapter;
    testsupport::IspClient client(isp::Seams{
        .adapter = &adapter, .errorDialog = [](const std::string& m) { std::printf("dialog: %s\n", m.c_str()); }});
    client.views.onReadBackBox = [](const std::string& text) { std::printf("read-back: %s\n", text.c_str()); };
    std::string result;
    bool ok = false;
    if (what == "fuses") {
        const std::string_view arg = argv[2];
        std::size_t n = 0;
        const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
        if (error != std::errc() || end != arg.data() + arg.size() || n >= isp::kFusePresets.size())
            return 2;
        const isp::FusePreset& preset = isp::kFusePresets[n];
        client.Fuses(preset);
        result = client.Result(preset);
        ok = result == isp::kFuseOk;
    } else if (what == "flash") {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in)
            return 2;
        std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (image.empty() || image.size() > 32768)
            return 2;
        const auto top = static_cast<std::int32_t>(image.size());
        image.resize(32768, 0xFF);
        client.Flash(image, top, hex::PageWords);
        result = client.views.edit6;
        ok = result == isp::kFlashOk;
    } else {
        return 2;
    }
    std::printf("[%s]\n", result.c_str());
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos
            && (line.find("libftdi") != std::string::npos || line.find("libusb") != std::string::npos))
            std::printf("mapped: %s\n", line.substr(at).c_str());
    return ok ? 0 : 1;
}
