// The board window's drawing on a running board, read as a screen reader
// reads it: each pin's LED is an accessible object named after its pin with
// its state as its description. The light runs across port B in order, the
// PWM pin shows its duty, inputs and pull-ups show as such, TX and RX blink
// with a byte, the speed box slows the core down, and the reset button on
// the drawing resets the core.
#include "sim/board/board.h"
#include "sim/runner/running_board.h"
#include "sim/window/board_facts.h"
#include "sim/window/board_window.h"
#include "tests/sim/run/fixtures.h"
#include "tests/support/board_window_on_board.h"
#include "tests/support/qt_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using simrun::Firmware;
using simrun::SerialEnd;
using Clock = std::chrono::steady_clock;

// The test's own application, gone with the test: Qt's input devices must
// not outlive it into the process's exit. Another test's may be there first.
class Application {
public:
    Application()
    {
        if (QApplication::instance() == nullptr)
            own_ = std::make_unique<QApplication>(argc_, argv_);
    }

private:
    int argc_ = 1;
    char name_[24] = "talven_sim_run_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> own_;
};

// A running board on the crystal with its window, fed frames as the runner
// feeds them.
struct WindowOnRunningBoard {
    explicit WindowOnRunningBoard(const std::string& firmware, sim::Speed speed = sim::Speed::Run)
    {
        board.SetFlash(Firmware(firmware));
        board.SetFuses(0xBF, 0xDF);
        running = std::make_unique<sim::RunningBoard>(board, true, speed);
        sim::window::BoardLinks links;
        links.face = [this] { return running->SampleFace(); };
        links.setSpeed = [this](sim::Speed s) { running->SetSpeed(s); };
        window = std::make_unique<testsupport::BoardWindowOnBoard>(board, *running, links);
    }
    // The LED's state as the accessibility tree has it.
    std::string State(const char* pin) const
    {
        const QWidget* led = window->board.Led(pin);
        return led == nullptr ? "(none)" : led->accessibleDescription().toStdString();
    }
    // A frame of `length`, shown as the runner shows one. The window's own
    // refresh timer runs before it, so that the frame read is this one.
    void Frame(std::chrono::milliseconds length)
    {
        QApplication::processEvents();
        std::this_thread::sleep_for(length);
        window->Refresh();
    }
    // The pins of port B whose LED says "hoch".
    std::vector<int> HighOnPortB() const
    {
        std::vector<int> high;
        for (int bit = 0; bit < 8; ++bit)
            if (State(("PB" + std::to_string(bit)).c_str()) == "hoch")
                high.push_back(bit);
        return high;
    }

    Application application; // first made, last gone
    sim::Board board;
    std::unique_ptr<sim::RunningBoard> running;
    std::unique_ptr<testsupport::BoardWindowOnBoard> window;
};

// The test firmware's light steps every 10 ms of board time; at a tenth of
// real time that is every 100 ms, so 20 ms frames see every step.
TEST(BoardWindowFace, TheLightRunsAcrossPortBInOrderAndInputsShowAsSuch)
{
    WindowOnRunningBoard w("pins_50", sim::Speed::Tenth);
    ASSERT_TRUE(
        testsupport::WaitForWithEvents([&] { return w.running->Runner().State() == sim::CoreState::Running; }, 10000));
    EXPECT_EQ(w.window->speed.currentText().toStdString(), "1/10");
    std::vector<int> seen;
    const auto end = Clock::now() + 10s;
    while (seen.size() < 10 && Clock::now() < end) {
        w.Frame(20ms);
        const std::vector<int> high = w.HighOnPortB();
        if (high.size() == 1 && (seen.empty() || seen.back() != high.front()))
            seen.push_back(high.front());
    }
    ASSERT_GE(seen.size(), 10u);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 8) << "step " << i;
    EXPECT_EQ(w.State("PC0"), "Eingang mit Pull-up");
    EXPECT_EQ(w.State("PC1"), "Eingang");
    EXPECT_EQ(w.State("ON"), "an");
    EXPECT_EQ(w.State("ISP"), "aus");
}

// At real time the 1 kHz PWM changes within every frame: its LED says its
// share, within 5 points of the duty; chosen "Pause" in the speed box, the
// core's cycles stand still and the PWM pin shows a level.
TEST(BoardWindowFace, ThePwmPinShowsItsDutyAndPauseHoldsTheCore)
{
    WindowOnRunningBoard w("pins_50");
    ASSERT_TRUE(
        testsupport::WaitForWithEvents([&] { return w.running->Runner().State() == sim::CoreState::Running; }, 10000));
    w.Frame(50ms);
    for (int frame = 0; frame < 5; ++frame) {
        w.Frame(100ms);
        const std::string state = w.State("PD5");
        ASSERT_TRUE(state.ends_with(" %")) << state;
        EXPECT_NEAR(std::stoi(state), 50, 5) << state;
    }

    const int pause = w.window->speed.findText(QStringLiteral("Pause"));
    ASSERT_GE(pause, 0);
    w.window->speed.setCurrentIndex(pause);
    emit w.window->speed.activated(pause);
    EXPECT_EQ(w.running->Speed(), sim::Speed::Pause);
    w.running->Runner().Sync();
    w.Frame(100ms);
    const std::uint64_t before = w.running->Runner().Stats().cycles;
    w.Frame(300ms);
    w.running->Runner().Sync();
    EXPECT_EQ(w.running->Runner().Stats().cycles, before) << "paused, the core does not move";
    const std::string held = w.State("PD5");
    EXPECT_TRUE(held == "hoch" || held == "tief") << held;
    EXPECT_EQ(w.window->speed.currentText().toStdString(), "Pause");
}

// A byte each way lights TX and RX for a blink; a click on the reset button
// of the drawing resets the core, and the greeting comes again.
TEST(BoardWindowFace, TxAndRxBlinkAndTheDrawnResetButtonResetsTheCore)
{
    WindowOnRunningBoard w("hello");
    SerialEnd line(w.running->Pty().SlavePath());
    ASSERT_TRUE(line.WaitForText(simrun::kGreeting));
    ASSERT_TRUE(testsupport::WaitForWithEvents([&] {
        w.Frame(20ms);
        return w.State("TX") == "aus" && w.State("RX") == "aus";
    }, 10000)) << "dark once the greeting is out";

    line.Forget();
    line.Send("x");
    ASSERT_TRUE(line.WaitForText("x"));
    w.Frame(5ms);
    EXPECT_EQ(w.State("RX"), "an");
    EXPECT_EQ(w.State("TX"), "an");
    ASSERT_TRUE(testsupport::WaitForWithEvents([&] {
        w.Frame(20ms);
        return w.State("TX") == "aus" && w.State("RX") == "aus";
    }, 10000)) << "a blink, then dark";

    line.Forget();
    w.window->resize(w.window->sizeHint());
    QApplication::processEvents();
    const QRectF reset = w.window->board.ElementRect(QStringLiteral("RESET"));
    ASSERT_FALSE(reset.isEmpty());
    // A press and release as the mouse gives them (QTest's own mouse
    // outlives the application at exit).
    const QPointF at = reset.center();
    QMouseEvent press(QEvent::MouseButtonPress, at, w.window->board.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w.window->board.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w.window->board, &press);
    QApplication::sendEvent(&w.window->board, &release);
    EXPECT_TRUE(line.WaitForText(simrun::kGreeting)) << line.Received();
}

} // namespace
