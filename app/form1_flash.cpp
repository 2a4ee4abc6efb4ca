// Flash programming: "HEX  >  Flash" loads a HEX file and programs it.
#include "app/form1.h"

namespace app {

void TForm1::SetupFlash() {}

void TForm1::UploadClick() {}

} // namespace app
