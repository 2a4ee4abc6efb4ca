// The main window: every component as a public member under its own name,
// and every event handler as a member operation bound to its component.
//
// The handlers live in four files: form1.cpp (start-up, tabs, close, menus),
// form1_fuses.cpp, form1_flash.cpp and form1_terminal.cpp.
#pragma once

#include "app/dialogs.h"
#include "app/memo.h"
#include "app/segmentedprogressbar.h"
#include "app/tabcontrol.h"
#include "isp/fuse_presets.h"
#include "terminal/terminal.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace app {

// The selected COM port, 1 to 9, or 0 for none. Read from the settings file
// at start-up, set by the COM menu, written to the settings file at close.
extern std::int32_t PortNumber;

// One fuse preset's group on the Fuses tab: its button and its result box.
struct FuseGroup {
    explicit FuseGroup(QWidget* parent) : Group(parent), Button(&Group), Box(&Group) {}
    QGroupBox Group;
    QPushButton Button;
    QLineEdit Box;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Components, each declared after the one that contains it (members are
    // built in this order and torn down in the reverse one).
    QMenuBar MainMenu1;
    QMenu Datei;
    QAction beenden1;
    QMenu COM1;
    QAction Com11, COM21, COM31, COM41, COM51, COM61, COM71, COM81, COM91;
    QMenu Hilfe1;
    QAction ber1;

    QWidget ClientArea;  // the window below the menu bar, 492 x 385
    TabControl TabControl1;

    QFrame PanelStart;
    QLabel Image1;

    QFrame PanelProgram;
    // A group for each fuse preset, in the table's order; the presets'
    // buttons and boxes also under their own names.
    std::array<FuseGroup, isp::kFusePresets.size()> FuseGroups;
    QPushButton& ProgramHex;
    QLineEdit& Edit4;
    QPushButton& ButtonKal;
    QLineEdit& Edit5;
    QPushButton& ProgBoot;
    QLineEdit& Edit7;

    QFrame PanelUpload;
    Memo Memo1;
    SegmentedProgressBar ProgressBar2;
    QPushButton Upload;
    QLineEdit Edit6;

    QFrame PanelTerminal;
    QLabel Label8;
    QLabel Label9;
    QLabel Label10;
    QLabel Label11;
    QLabel Label2;
    Memo MemoBinOut;
    Memo MemoTextOut;
    Memo MemoBinIn;
    Memo MemoTextIn;
    QPushButton Clear;
    QComboBox BaudSel;

    QTimer Timer1;
    // OpenDialog1: the file-open dialog is a seam of the flash glue.

    // The nine COM items in port order ("COM1:" first).
    std::array<QAction*, 9> ComItems();

    // Every message box goes through this seam; tests install a recording one.
    Dialogs& DialogSeam() { return *dialogs_; }
    void SetDialogs(std::unique_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }
    // The error box for an input/output error code.
    void ShowIoError(int code);

    // OpenDialog1 of the Flash tab: gives the chosen file, empty when
    // cancelled. Unset, the real open dialog is shown; tests may choose the
    // file here instead.
    using HexFileChooser = std::function<QString()>;
    void SetHexFileChooser(HexFileChooser chooser);

    // Handlers: application shell.
    void FormCreate();
    void TabControl1Change();
    void FormClose(QCloseEvent& event);
    void beenden1Click();
    void ber1Click();

    // Handlers: fuse presets (form1_fuses.cpp); each button's click runs
    // its preset.
    void FusePresetClick(isp::FuseButton button);
    void ProgramHexClick();
    void ButtonKalClick();
    void ProgBootClick();
    // The group of a preset's button or box.
    FuseGroup& FuseGroupOf(isp::FuseButton button);
    FuseGroup& FuseGroupOf(isp::FuseBox box);

    // Handlers: flash programming (form1_flash.cpp).
    void UploadClick();

    // Handlers: serial terminal (form1_terminal.cpp). The key handlers get
    // the typed character's 8-bit code; the character goes into the memo.
    void Com11Click();
    void COM21Click();
    void COM31Click();
    void COM41Click();
    void COM51Click();
    void COM61Click();
    void COM71Click();
    void COM81Click();
    void COM91Click();
    void BaudSelChange();
    void Memo1OnkeyPress(char& Key);
    void Memo3OnkeyPress(char& Key);
    void Timer1Timer();
    void ClearClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void BindEvents();
    // Start-up steps, run at the end of FormCreate: the programming runs' seams
    // (form1_programming.cpp) and the terminal.
    void SetupProgramming();
    void SetupTerminal();
    // The terminal's part of a tab switch, after the panels have been switched.
    void TerminalTabSteps(int tabIndex);
    // Ends the pastes still being typed into the send boxes.
    void StopTypingIntoSendBoxes();
    // A COM menu click for port n: the port joins those never driven as the adapter.
    void ComClick(int n);
    void NotePortUsed(int n);
    // A fuse or flash run begins (true) or has ended (false): the run buttons,
    // the keyboard focus and a close asked for meanwhile.
    void RunStateChanged(bool running);
    // At the end of a run: carries out a close asked for while it lasted.
    void CloseAskedDuringRun();

    std::unique_ptr<Dialogs> dialogs_;
    HexFileChooser hexFileChooser_;
    // The HEX file chosen last; the open dialog starts in its folder.
    QString lastHexFile_;
    // The seams the window installed for the programming runs (adapter,
    // message pump, error dialog, run observer); taken out when it goes
    // (form1_programming.cpp).
    std::shared_ptr<struct ProgrammingGlue> programming_;
    // The terminal handlers' view of this window (form1_terminal.cpp).
    std::unique_ptr<terminal::TerminalView> terminalView_;
    // Every COM port chosen since start-up or named in the settings file at
    // start-up: its serial line may still be in use after the selection fell
    // back to none, so its chip is never taken for the programming adapter.
    std::vector<int> portsUsed_;
    // While a run lasts: the button that had the focus when it began, and
    // where disabling that button moved the focus.
    QPushButton* runButton_ = nullptr;
    QWidget* focusDuringRun_ = nullptr;
    // A close was asked for while a run lasted; it takes effect at its end.
    bool closeAfterRun_ = false;
};

} // namespace app
