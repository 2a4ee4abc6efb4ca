// One check through the window: the adapter pulled out in the middle of a
// fuse preset clicked in the window. The click ends with a result in the
// button's box, each failed adapter call shows one "Fehler" box with its
// message, and after the adapter is back the next click programs the board.
#include "app/dialogs.h"
#include "app/form1.h"
#include "devices/d2xxunit.h"
#include "isp/fuses.h"
#include "isp/pacing.h"
#include "sim/board.h"
#include "sim/ftdi_chip/sim_adapter.h"
#include "tests/faults/counting_adapter.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace {

TEST(WindowFault, FuseClickWithTheAdapterPulledOutShowsEachFailureOnceAndTheNextClickWorks)
{
    static int argc = 1;
    static char name[] = "talven_window_fault_tests";
    static char* argv[] = {name, nullptr};
    QApplication qapp(argc, argv);

    // USB calls charged 10 ms each cover the part's busy times without real
    // waits (see isp_faults_test.cpp).
    sim::ChipSettings settings;
    settings.usbCallSeconds = 10e-3;
    sim::Board board(settings);
    sim::SimAdapter simAdapter(board);
    faults::CountingAdapter adapter(simAdapter, board);
    devices::UsbSetAdapter(&adapter);
    isp::SetDelay([](double) {});
    isp::SetSleep([](int) {});

    {
        app::TForm1 form;
        auto recording = std::make_unique<app::RecordingDialogs>();
        app::RecordingDialogs* dialogs = recording.get();
        form.SetDialogs(std::move(recording));
        form.FormCreate();
        form.show();

        board.PullOutAfter(40);  // mid-way through the enable's exchanges
        form.ProgramHex.click();
        EXPECT_EQ(form.Edit4.text().toStdString(), isp::kFuseFailed);
        ASSERT_FALSE(adapter.failed.empty());
        ASSERT_EQ(dialogs->shown.size(), adapter.failed.size());
        for (std::size_t i = 0; i < adapter.failed.size(); ++i) {
            EXPECT_EQ(dialogs->shown[i].title, QStringLiteral("Fehler"));
            EXPECT_EQ(dialogs->shown[i].text.toStdString(),
                      devices::UsbErrorMessage(adapter.failed[i].name, adapter.failed[i].status));
        }

        board.SetAdapterAbsent(true);
        board.SetAdapterAbsent(false);
        adapter.Reset();
        dialogs->shown.clear();
        form.ButtonKal.click();
        EXPECT_EQ(form.Edit5.text().toStdString(), isp::kFuseOk);
        EXPECT_TRUE(dialogs->shown.empty());
        EXPECT_EQ(board.HighFuse(), 0xDF);
        EXPECT_EQ(board.LowFuse(), 0xA4);
    }
    devices::UsbSetAdapter(nullptr);
    isp::SetDelay(nullptr);
    isp::SetSleep(nullptr);
}

} // namespace
