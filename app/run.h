// Start-up: create the main window, run its creation handler, show it and
// run the event loop until it closes.
#pragma once

#include <functional>

namespace app {

class TForm1;

// `beforeCreate`, when given, sees the window after it has been built from
// its layout and before FormCreate runs (the start-up benchmark hooks in).
int Run(int& argc, char** argv, const std::function<void(TForm1&)>& beforeCreate = {});

} // namespace app
