// The main window as the program starts it, with its boxes recorded instead
// of shown, alone or on the simulated board in process, and the board's
// memories read back. Plain C++ (but for the Qt Test base at the end):
// GoogleTest and Qt Test cases alike check what the helpers return with
// their own macros.
#pragma once

#include "app/dialogs.h"
#include "app/form1.h"
#include "isp/fuses.h"
#include "sim/board/board.h"
#include "sim/faces/sim_adapter.h"

#include "tests/support/programming_seams.h"
#include "tests/support/scratch_dir.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace testsupport {

// Whether the window starts (FormCreate, then show) with the object or when
// the test calls Start(), once it has set up what start-up reads: the
// working directory, the port folder, an adapter of its own.
enum class Start { Now, Later };

// A main window, started as the program starts it. "HEX  >  Flash" takes
// `chosenFile` (empty: the dialog was cancelled) unless the real open
// dialog is asked for.
class StartedWindow {
public:
    struct Options {
        Start start = Start::Now;
        bool openDialog = false;
    };
    StartedWindow() : StartedWindow(Options{}) {}
    explicit StartedWindow(const Options& options);
    StartedWindow(const StartedWindow&) = delete;
    StartedWindow& operator=(const StartedWindow&) = delete;

    void Start();

    // Writes `image` as an Intel HEX file at `path` and makes it the file
    // "HEX  >  Flash" takes; false when it could not be written.
    bool ChooseHexFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& image);

    // How many boxes of `kind` were shown.
    int Shown(app::DialogKind kind) const;
    // As a click on the tab would.
    void ShowTab(int index);

    app::TForm1 form;
    app::RecordingDialogs* dialogs = nullptr;
    QString chosenFile;

private:
    bool openDialog_;
};

// How the programming runs pass their time on the board.
enum class Waits {
    Real,     // the runs' own waits as the program makes them
    Charged,  // 10 ms charged to every USB call covers the part's busy times; the runs' waits take no time
};

// The simulated board behind the adapter layer for the object's lifetime. A
// test that puts an adapter of its own in between (one that wraps
// `adapter` to count or log the calls) installs it with a WithSeams guard
// made before the window and gone after it: the window keeps the adapter
// it finds.
class BoardBehindAdapter {
public:
    explicit BoardBehindAdapter(Waits waits);
    ~BoardBehindAdapter();
    BoardBehindAdapter(const BoardBehindAdapter&) = delete;
    BoardBehindAdapter& operator=(const BoardBehindAdapter&) = delete;

    // The flash begins with `image`.
    bool FlashHolds(const std::vector<std::uint8_t>& image) const;
    bool FusesHold(const isp::FusePreset& preset) const;
    // Out of programming mode, the part running, the adapter out of bit-bang mode.
    bool Released() const;

    sim::Board board;
    sim::SimAdapter adapter{board};

private:
    ProgrammingSeams seams_;
};

// The window started on the board. The board comes first and goes last:
// the window never runs without it.
class WindowOnBoard : public BoardBehindAdapter, public StartedWindow {
public:
    explicit WindowOnBoard(Waits waits = Waits::Real, const StartedWindow::Options& window = {})
        : BoardBehindAdapter(waits), StartedWindow(window)
    {
    }
};

// A Qt Test case whose test functions each run in a fresh working
// directory, where the window reads and writes its settings file. Qt Test
// finds these slots in the base class.
class WindowTestCase : public QObject {
    Q_OBJECT

protected:
    const std::filesystem::path& WorkDir() const { return dir_->Path(); }

private slots:
    void initTestCase();
    void init();
    void cleanup();

private:
    std::unique_ptr<ScratchDir> dir_;
};

} // namespace testsupport
