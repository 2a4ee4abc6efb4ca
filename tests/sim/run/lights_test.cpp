// The second example (examples/lights) on the running board, without a
// window: its reports on the serial line name each step of the running
// light on port B and each duty of PC0, in order and at the light's pace
// (a step every 200 ms, a new duty every tenth step). What the pins do is
// the board window's to show.
#include "sim/board/board.h"
#include "sim/runner/running_board.h"
#include "tests/sim/run/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLightsGreeting =
    "Talven lights: PB0 to PB7 in turn every 200 ms, PC0 at 10, 50, 90 % in turn every 2 s\r\n";

std::vector<std::uint8_t> LightsImage()
{
    std::ifstream in(TALVEN_EXAMPLE_LIGHTS_BIN, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reports of the first `steps` steps after the greeting: the lit pin
// of each, and the duty that begins with the steps that change it.
std::string ExpectedReports(int steps)
{
    const std::map<int, std::string> duties = {
        {0, "PC0 10 %\r\n"}, {10, "PC0 50 %\r\n"}, {20, "PC0 90 %\r\n"}, {30, "PC0 10 %\r\n"}};
    std::string text = "\r\n" + kLightsGreeting;
    for (int step = 0; step < steps; ++step) {
        text += "PB" + std::to_string(step % 8) + "\r\n";
        if (const auto duty = duties.find(step); duty != duties.end())
            text += duty->second;
    }
    return text;
}

TEST(LightsExample, ReportsEveryStepAndDutyInOrderFiveStepsASecond)
{
    const std::vector<std::uint8_t> image = LightsImage();
    ASSERT_FALSE(image.empty()) << TALVEN_EXAMPLE_LIGHTS_BIN;
    sim::Board board;
    board.SetFlash(image);
    board.SetFuses(0xBF, 0xDF); // "Fuses: Externer Quarz": the 7.3728 MHz crystal
    sim::RunningBoard running(board);
    simrun::SerialEnd line(running.Pty().SlavePath());
    ASSERT_TRUE(line.Ok());

    // Four duties and a round and a half of the light; the time each step's
    // line arrived.
    constexpr int kSteps = 31;
    const std::string expected = ExpectedReports(kSteps);
    std::vector<Clock::time_point> stepArrived;
    std::string received;
    std::size_t scanned = 0;
    const auto gaveUp = Clock::now() + 40s;
    while (received.size() < expected.size() && Clock::now() < gaveUp) {
        std::this_thread::sleep_for(5ms);
        received = line.Received();
        for (std::size_t end; (end = received.find("\r\n", scanned)) != std::string::npos; scanned = end + 2) {
            if (received.compare(scanned, 2, "PB") == 0)
                stepArrived.push_back(Clock::now());
        }
    }
    EXPECT_EQ(received.substr(0, expected.size()), expected);
    ASSERT_GE(stepArrived.size(), static_cast<std::size_t>(kSteps)) << received;

    // 25 steps of 200 ms: 5 s by the crystal. The bounds leave room for a
    // loaded machine and catch a light that runs at twice or half its pace.
    const auto took = std::chrono::duration<double>(stepArrived[30] - stepArrived[5]).count();
    EXPECT_GT(took, 3.5) << "steps 5 to 30";
    EXPECT_LT(took, 10.0) << "steps 5 to 30";
}

} // namespace
