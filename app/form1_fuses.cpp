// Fuse presets: the three buttons of the Fuses tab.
#include "app/form1.h"

namespace app {

void TForm1::SetupFuses() {}

void TForm1::ProgramHexClick() {}

void TForm1::ButtonKalClick() {}

void TForm1::ProgBootClick() {}

} // namespace app
