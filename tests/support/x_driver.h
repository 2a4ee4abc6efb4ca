// Drives the window of another process on an X server (run under
// xvfb-run) as a user would: clicks and keys through the XTEST extension.
// Texts are read back through the clipboard: a click into an edit box,
// Ctrl+A and Ctrl+C, and the CLIPBOARD selection asked for in UTF-8. That
// reads exactly what the box holds, blanks included, whatever the font or
// theme draws, and it needs nothing in the program beyond its usual keys.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace xdriver {

class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool Open() const { return display_ != nullptr; }

    // A viewable top-level window with this title (_NET_WM_NAME), or 0.
    Window Find(const std::string& title) const;
    Window WaitFor(const std::string& title, std::chrono::milliseconds limit) const;
    // A viewable top-level window with a title other than `except` and
    // `alsoExcept` (a dialog beside the main window), or 0.
    Window FindOther(Window except, Window alsoExcept = 0) const;
    std::string Title(Window w) const;
    bool Viewable(Window w) const;
    // Waits until the window is no longer viewable; false at the limit.
    bool WaitGone(Window w, std::chrono::milliseconds limit) const;
    // Position of the window's top-left corner on the screen, and its size.
    XWindowAttributes Attributes(Window w) const;

    void Click(int x, int y) const;
    void Key(KeySym sym) const;
    // The key with a modifier held (Ctrl+A: Chord(XK_Control_L, XK_a)).
    void Chord(KeySym modifier, KeySym sym) const;
    // The key with several modifiers held (Ctrl+Shift+End).
    void Chord(std::initializer_list<KeySym> modifiers, KeySym sym) const;
    // Printable ASCII, with Shift where the keyboard map needs it.
    void Type(const std::string& text) const;
    // What a window manager gives a newly shown window.
    void Focus(Window w) const;
    // Moves a top-level window (no window manager does it under Xvfb): a
    // second program's window may otherwise cover the one driven.
    void Move(Window w, int x, int y) const;
    // What a window manager sends for the title bar's close button.
    void AskToClose(Window w) const;

    // Clicks at (x, y) into an edit box, selects all and copies it; the
    // box's text, or nothing when no copy arrived within the limit (a
    // modal dialog took the keys, the box was empty).
    std::optional<std::string> CopyFrom(int x, int y, std::chrono::milliseconds limit) const;

    // Like CopyFrom, for a box where Ctrl+A and Ctrl+C are keys it sends
    // (a terminal's send box): all selected by Ctrl+Home and Ctrl+Shift+End,
    // copied by Ctrl+Insert.
    std::optional<std::string> CopyAllFrom(int x, int y, std::chrono::milliseconds limit) const;
    // Offers `text` (UTF-8) as the clipboard, presses Ctrl+V and answers the
    // program's requests until it has taken the text; false at the limit.
    bool Paste(const std::string& text, std::chrono::milliseconds limit) const;
    // The screen's pixels in a rectangle, to see whether what a window
    // shows there changes.
    std::string Pixels(int x, int y, unsigned width, unsigned height) const;

private:
    Window FindTopLevel(const std::function<bool(Window)>& wanted) const;
    std::optional<std::string> Copied(std::chrono::milliseconds limit) const;

    Display* display_;
    Window own_ = 0; // ours, to own the clipboard and receive its contents
};

// What a window manager sends when the user closes `w`.
void AskToClose(Display* display, Window w);

} // namespace xdriver
