// The board window on a board in the test's own process: shown from the
// facts read as the runner reads them (again five times a second and after
// each switch), its switches done as the runner does them.
#pragma once

#include "sim/board/board.h"
#include "sim/runner/running_board.h"
#include "sim/window/board_facts.h"
#include "sim/window/board_window.h"

#include <QTimer>

#include <utility>

namespace testsupport {

class BoardWindowOnBoard : public sim::window::BoardWindow {
public:
    BoardWindowOnBoard(sim::Board& board, sim::RunningBoard& running, sim::window::BoardLinks links = {})
        : BoardWindow([this](const sim::window::WindowAction& action) {
              sim::window::ApplyAction(action, board_, running_, links_);
              Refresh();
          }),
          board_(board), running_(running), links_(std::move(links))
    {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
        timer_.start(200);
        Refresh();
    }

    // Reads the board and the adapter again.
    void Refresh() { Show(sim::window::ReadFacts(board_, running_, links_)); }

private:
    sim::Board& board_;
    sim::RunningBoard& running_;
    sim::window::BoardLinks links_;
    QTimer timer_;
};

} // namespace testsupport
