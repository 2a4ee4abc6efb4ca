// The tool's programming runs without its window, as its buttons start them:
// the client's seams (the adapter, the error dialog ...) are installed for its
// lifetime, and what the window would show of a run is kept.
#pragma once

#include "devices/d2xxunit.h"
#include "devices/ftdiadapter.h"
#include "isp/flashprog.h"
#include "isp/fuses.h"
#include "isp/runguard.h"
#include "isp/seams.h"
#include "tests/support/programming_seams.h"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The fuse result boxes, Edit6, the progress bar and the read-back boxes.
struct RunViews final : isp::FuseView, isp::FlashView {
    std::map<isp::FuseBox, std::string> fuseBoxes;
    std::string edit6;
    int progressMax = -1;
    int progress = -1;
    std::vector<std::string> readBackBoxes;

    void SetFuseResult(isp::FuseBox box, const std::string& text) override { fuseBoxes[box] = text; }
    void SetEdit6Text(const std::string& text) override { edit6 = text; }
    void SetProgressMax(int max) override { progressMax = max; }
    void SetProgressPosition(int position) override { progress = position; }
    void ShowReadBackError(const std::string& text) override
    {
        readBackBoxes.push_back(text);
        if (onReadBackBox)
            onReadBackBox(text);
    }
    // Also told of each read-back box.
    std::function<void(const std::string&)> onReadBackBox;
};

class IspClient {
public:
    // Installs `seams` (the adapter among them) from a fresh programming
    // state for the client's lifetime. Every error dialog's text is kept in
    // `dialogs`, then shown by the seams' own dialog, when they have one.
    explicit IspClient(isp::Seams seams) : seams_(KeepingDialogs(std::move(seams))) {}
    explicit IspClient(devices::FtdiAdapter& adapter) : IspClient(isp::Seams{.adapter = &adapter}) {}

    // The preset's button; false when a run was still in progress. Its
    // result box's text: Result(preset).
    bool Fuses(const isp::FusePreset& preset)
    {
        views.fuseBoxes.clear();
        return isp::FuseButtonClick(preset.button, views);
    }
    const std::string& Result(const isp::FusePreset& preset) { return views.fuseBoxes[preset.box]; }

    // "HEX  >  Flash" on `image` (the whole flash, blank past `top`); false,
    // and nothing programmed, when a run was still in progress. Edit6 holds
    // its result.
    bool Flash(std::span<const std::uint8_t> image, std::int32_t top, int pageWords)
    {
        views.edit6.clear();
        views.progressMax = views.progress = -1;
        views.readBackBoxes.clear();
        const isp::RunGuard guard;
        if (!guard.Acquired())
            return false;
        isp::ProgramFlash(views, image, top, pageWords);
        return true;
    }

    RunViews views;                   // of the last run
    std::vector<std::string> dialogs; // every error dialog's text, in order

private:
    isp::Seams KeepingDialogs(isp::Seams seams)
    {
        seams.errorDialog = [this, shown = std::move(seams.errorDialog)](const std::string& text) {
            dialogs.push_back(text);
            if (shown)
                shown(text);
        };
        return seams;
    }

    ProgrammingSeams seams_;
};

} // namespace testsupport
