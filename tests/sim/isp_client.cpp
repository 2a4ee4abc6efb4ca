// talven-isp-client: the tool's programming runs without its window, on the
// libftdi1 backend, as a separate program for tests under `talven-board run`:
//   talven-isp-client fuses N         writes preset N (0, 1, 2)
//   talven-isp-client flash IMAGE.bin programs the image (at most 32 KB)
// Prints the result text between brackets, each error dialog's text and
// the USB libraries it has mapped; exits 0 when the result is ok.
#include "devices/d2xxunit.h"
#include "devices/ftdi_libftdi.h"
#include "hex/flashimage.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/seams.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Views final : isp::FuseView, isp::FlashView {
    std::string result;
    void SetFuseResult(isp::FuseBox, const std::string& text) override { result = text; }
    void SetEdit6Text(const std::string& text) override { result = text; }
    void SetProgressMax(int) override {}
    void SetProgressPosition(int) override {}
    void ShowReadBackError(const std::string& text) override { std::printf("read-back: %s\n", text.c_str()); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string what = argv[1];
    devices::LibFtdiAdapter adapter;
    const isp::ScopedSeams seams({.adapter = &adapter,
                                  .errorDialog = [](const std::string& m) { std::printf("dialog: %s\n", m.c_str()); }});
    Views views;
    bool ok = false;
    if (what == "fuses") {
        const int n = std::stoi(argv[2]);
        if (n < 0 || n > 2)
            return 2;
        isp::FuseButtonClick(isp::kFusePresets[static_cast<std::size_t>(n)].button, views);
        ok = views.result == isp::kFuseOk;
    } else if (what == "flash") {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in)
            return 2;
        std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (image.empty() || image.size() > 32768)
            return 2;
        const auto top = static_cast<std::int32_t>(image.size());
        image.resize(32768, 0xFF);
        isp::ProgramFlash(views, image, top, hex::PageWords);
        ok = views.result == isp::kFlashOk;
    } else {
        return 2;
    }
    std::printf("[%s]\n", views.result.c_str());
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos
            && (line.find("libftdi") != std::string::npos || line.find("libusb") != std::string::npos))
            std::printf("mapped: %s\n", line.substr(at).c_str());
    return ok ? 0 : 1;
}
