// Fuse presets: a button for each preset of the Fuses tab.
#include "app/form1.h"

#include "isp/fuses.h"

namespace app {

namespace {

class FuseBoxes final : public isp::FuseView {
public:
    explicit FuseBoxes(TForm1& form) : form_(form) {}
    void SetFuseResult(isp::FuseBox box, const std::string& text) override
    {
        form_.FuseGroupOf(box).Box.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }

private:
    TForm1& form_;
};

} // namespace

FuseGroup& TForm1::FuseGroupOf(isp::FuseButton button) { return FuseGroups[isp::PresetIndex(button)]; }

FuseGroup& TForm1::FuseGroupOf(isp::FuseBox box) { return FuseGroups[isp::PresetIndex(box)]; }

void TForm1::FusePresetClick(isp::FuseButton button)
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(button, boxes);
}

void TForm1::ProgramHexClick() { FusePresetClick(isp::FuseButton::ProgramHex); }
void TForm1::ButtonKalClick() { FusePresetClick(isp::FuseButton::ButtonKal); }
void TForm1::ProgBootClick() { FusePresetClick(isp::FuseButton::ProgBoot); }

} // namespace app
