// A small window beside the tool's: the simulated board's state at a glance
// and switches for what a user does with a real one (pull the adapter, take
// the board away, press its reset button).
#pragma once

#include "sim/board.h"
#include "sim/running_board.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>

namespace sim::window {

// How the window reaches the adapter and names the board's serial line.
// Without the functions the switch acts on the board's adapter model.
struct BoardLinks {
    std::string serialName = "COM1";    // how the tool reaches the line
    std::string serialPath;             // the device behind it; "": the pseudo-terminal
    std::function<bool()> adapterPlugged;
    std::function<void(bool)> plugAdapter;
};

// The fuse preset a pair of fuse bytes belongs to, or "" for none.
std::string FusePresetName(std::uint8_t low, std::uint8_t high);
// "7.3728 MHz", "8 MHz", "1 MHz".
std::string ClockText(double hz);
// The line under the board file's name: what went wrong with the file (and
// what is not saved yet), how it was settled, or "" when all is well.
// `problem` tells red text from plain.
std::string FileStateText(const FileState& state, bool* problem);
// The line's settings: "PC 9600 Bd 8N1, Platine 9600 Bd 8N1; DTR aus, RTS an".
std::string LineText(const LineSettings& line);

class BoardWindow : public QWidget {
public:
    BoardWindow(Board& board, RunningBoard& running, BoardLinks links = {});

    // Reads the board and the adapter again (also done by a timer five
    // times a second).
    void Refresh();

    // Public so that tests can look and click.
    QCheckBox adapterPlugged;
    QCheckBox boardPresent;
    QPushButton resetButton;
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

private:
    Board& board_;
    RunningBoard& running_;
    BoardLinks links_;
    QTimer timer_;
    // After the widgets: a layout goes first and takes itself out of its
    // parent; the top one before the ones inside it.
    QVBoxLayout column_;
    QHBoxLayout switches_;
    QFormLayout form_;
};

} // namespace sim::window
