// The tool's own start-up (app::Run), reporting its first paint.
#include "app/form1.h"
#include "app/run.h"
#include "bench/startup/firstpaint.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    bench::FirstPaint reporter(std::atoi(argv[1]));
    return app::Run(argc, argv, [&reporter](app::TForm1& form) { form.installEventFilter(&reporter); });
}
