#include "app/close_signals.h"
#include "app/form1.h"
#include "app/run.h"

#include <optional>

int main(int argc, char** argv)
{
    // A logout or a kill closes the window as its close button does.
    std::optional<app::CloseSignals> closeSignals;
    return app::Run(argc, argv, [&](app::TForm1& form) { closeSignals.emplace(form); });
}
