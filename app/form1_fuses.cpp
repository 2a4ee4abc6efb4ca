// Fuse presets: the three buttons of the Fuses tab.
#include "app/form1.h"

#include "isp/fuses.h"

namespace app {

namespace {

// Each click handler lends the window to isp::FuseButtonClick as a short-lived view, through which
// result texts reach the edit boxes.
class FuseBoxes final : public isp::FuseView {
public:
    explicit FuseBoxes(TForm1& form) : form_(form) {}
    void SetFuseResult(isp::FuseBox box, const std::string& text) override
    {
        // Every value other than Edit4 and Edit5 falls through to Edit7, so a new box needs its
        // own branch.
        QLineEdit& edit = box == isp::FuseBox::Edit4   ? form_.Edit4
                          : box == isp::FuseBox::Edit5 ? form_.Edit5
                                                       : form_.Edit7;
        // Each byte becomes one character, and the explicit length keeps zero bytes.
        edit.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }

private:
    TForm1& form_;
};

} // namespace

void TForm1::ProgramHexClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ProgramHex, boxes);
}

void TForm1::ButtonKalClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ButtonKal, boxes);
}

void TForm1::ProgBootClick()
{
    FuseBoxes boxes(*this);
    isp::FuseButtonClick(isp::FuseButton::ProgBoot, boxes);
}

} // namespace app
