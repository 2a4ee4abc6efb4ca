// A small window beside the tool's: the simulated board's state at a glance
// and switches for what a user does with a real one (pull the adapter, take
// the board away, press its reset button). It shows the facts it is given
// and hands what the user does to a callback; it holds nothing of the board.
#pragma once

#include "sim/window/board_facts.h"
#include "sim/window/board_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>

namespace sim::window {

class BoardWindow : public QWidget {
public:
    using Act = std::function<void(const WindowAction&)>;
    // Asks the user for a trace's file; "" when they cancel.
    using AskPath = std::function<std::string()>;
    explicit BoardWindow(Act act);

    // Replaces the file dialog the trace's button opens (for tests).
    void SetAskPath(AskPath ask) { askPath_ = std::move(ask); }

    // Shows `facts`: the labels and the switches follow them.
    void Show(const BoardFacts& facts);
    // Asks for another speed of the core (as the speed box does).
    void RequestSpeed(Speed speed);

    // Public so that tests can look and click.
    // The switches and facts beside the drawing, at a fixed width. Before
    // the widgets it holds, so that they are gone before it is.
    QWidget side;
    // The board drawn with its pins' LEDs; its reset button is the board's.
    BoardView board;
    QCheckBox adapterPlugged;
    QCheckBox boardPresent;
    QPushButton resetButton;
    // The core's speed: real time, paused, slowed down.
    QComboBox speed;
    // Starts a trace to a file chosen in a dialog, or stops the one under way.
    QPushButton traceButton;
    QLabel resetLine;
    QLabel coreState;
    QLabel fuses;
    QLabel clock;
    QLabel flash;
    QLabel serial;
    QLabel line; // the serial line's settings, live
    QLabel file;
    // What became of the board file: red while a save failed or the file
    // is gone or replaced, hidden while all is well.
    QLabel fileState;
    // The trace: its file and size while it runs, how it ended, why it
    // could not start (red); hidden before the first.
    QLabel traceState;

private:
    void TraceClicked();

    Act act_;
    AskPath askPath_;
    bool traceRunning_ = false;
    // After the widgets: a layout goes first and takes itself out of its
    // parent; the top one before the ones inside it.
    QHBoxLayout row_;
    QVBoxLayout column_;
    QHBoxLayout switches_;
    QHBoxLayout traceRow_;
    QFormLayout form_;
};

} // namespace sim::window
