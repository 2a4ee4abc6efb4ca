/*
 * Drives another program's window over one X connection: it finds top-level windows by polling the
 * server, injects pointer and key events through XTEST, and moves text both ways through the
 * CLIPBOARD selection. A window of its own, never mapped, owns the clipboard before a copy, so
 * that a change of owner shows the copy took place, and answers requests during a paste. The input
 * calls end in XSync, which means that the server has processed them, not that the driven program
 * has acted on them; hence the waits with limits. Apart from Open, the methods need a display that
 * did open.
 */
#include "tests/support/x_driver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <thread>

namespace xdriver {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window that has gone away between two requests is no error here.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

} // namespace

// Retries up to 20 times, 250 ms apart, so about 5 s, and only while DISPLAY is set; without it
// the first failure is final. After a failure display_ stays null, own_ stays 0 and Open() tells
// the caller.
Screen::Screen() : display_(XOpenDisplay(nullptr))
{
    // A server busy with another client's start-up may refuse a moment.
    for (int attempt = 0; display_ == nullptr && attempt < 20 && std::getenv("DISPLAY") != nullptr; ++attempt) {
        std::this_thread::sleep_for(250ms);
        display_ = XOpenDisplay(nullptr);
    }
    if (display_ == nullptr)
        return;
    // Xlib's default handler ends the process on a protocol error, such as a request for a window
    // just destroyed. The handler set here holds for the whole process, not for this connection
    // alone.
    XSetErrorHandler(IgnoreXErrors);
    own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
}

Screen::~Screen()
{
    if (display_ == nullptr)
        return;
    XDestroyWindow(display_, own_);
    XCloseDisplay(display_);
}

Window Screen::Find(const std::string& title) const
{
    return FindTopLevel([&](Window w) { return Title(w) == title; });
}

Window Screen::FindOther(Window except, Window alsoExcept) const
{
    return FindTopLevel([&](Window w) { return w != except && w != alsoExcept && !Title(w).empty(); });
}

// Gives an empty string for a window without _NET_WM_NAME, which is how FindOther passes over
// untitled windows.
std::string Screen::Title(Window w) const
{
    std::string title;
    XTextProperty name{};
    if (XGetTextProperty(display_, w, &name, XInternAtom(display_, "_NET_WM_NAME", False)) != 0
        && name.value != nullptr) {
        title = reinterpret_cast<const char*>(name.value);
        XFree(name.value);
    }
    return title;
}

// Looks only at direct children of the root, so a window that a window manager has put inside a
// frame is not found by its own title. The server lists children from the bottom of the stack up,
// so of several matches the lowest one wins.
Window Screen::FindTopLevel(const std::function<bool(Window)>& wanted) const
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0)
        return 0;
    for (unsigned i = 0; i < count && found == 0; ++i)
        if (Viewable(children[i]) && wanted(children[i]))
            found = children[i];
    if (children != nullptr)
        XFree(children);
    return found;
}

// Looks every 20 ms. A limit of zero returns 0 without looking once.
Window Screen::WaitFor(const std::string& title, std::chrono::milliseconds limit) const
{
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (const Window w = Find(title))
            return w;
    return 0;
}

bool Screen::Viewable(Window w) const
{
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// A destroyed window counts as gone too: its attributes can't be read, so Viewable is false.
bool Screen::WaitGone(Window w, std::chrono::milliseconds limit) const
{
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (!Viewable(w))
            return true;
    return false;
}

// The x and y are relative to the parent, so they are screen positions only for a direct child of
// the root.
XWindowAttributes Screen::Attributes(Window w) const
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, w, &attributes);
    return attributes;
}

// The pointer must move first, since the button events carry no position. Screen -1 means the one
// the pointer is on, and the last argument is a delay in milliseconds, where CurrentTime is 0.
void Screen::Click(int x, int y) const
{
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

// Sends the bare key that carries `sym`, without Shift: for XK_A it presses the same key as for
// XK_a. Type adds the Shift where it is needed.
void Screen::Key(KeySym sym) const
{
    const KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

void Screen::Chord(KeySym modifier, KeySym sym) const
{
    const KeyCode held = XKeysymToKeycode(display_, modifier);
    XTestFakeKeyEvent(display_, held, True, CurrentTime);
    Key(sym);
    // Without this release the modifier would stay down on the server and change every later key.
    XTestFakeKeyEvent(display_, held, False, CurrentTime);
    XSync(display_, False);
}

void Screen::Chord(std::initializer_list<KeySym> modifiers, KeySym sym) const
{
    for (const KeySym m : modifiers)
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, CurrentTime);
    Key(sym);
    for (const KeySym m : modifiers)
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), False, CurrentTime);
    XSync(display_, False);
}

void Screen::Type(const std::string& text) const
{
    for (const char c : text) {
        const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c)); // ASCII keysyms are the code
        const KeyCode code = XKeysymToKeycode(display_, sym);
        // Compares with what the key gives unshifted. For 'a' they are equal and the key goes
        // alone; for 'A' the same key gives 'a', so Shift is held.
        if (XkbKeycodeToKeysym(display_, code, 0, 0) == sym)
            Key(sym);
        else
            Chord(XK_Shift_L, sym);
    }
}

// X accepts the focus only for a viewable window, so wait for the window first; the error for any
// other is swallowed by IgnoreXErrors.
void Screen::Focus(Window w) const
{
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void Screen::Move(Window w, int x, int y) const
{
    XMoveWindow(display_, w, x, y);
    XSync(display_, False);
}

void Screen::AskToClose(Window w) const { xdriver::AskToClose(display_, w); }

// Sends the WM_DELETE_WINDOW message of the WM_PROTOCOLS convention. It is a request: the program
// may still put up a question or stay open, so a caller that needs the window gone has to wait for
// that.
void AskToClose(Display* display, Window w)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &event);
    XSync(display, False);
}

std::optional<std::string> Screen::CopyFrom(int x, int y, std::chrono::milliseconds limit) const
{
    // Claimed before the keys go out: if the program still owned the clipboard from an earlier
    // copy, Copied could not tell the old text from the new.
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), own_, CurrentTime);
    Click(x, y);
    Chord(XK_Control_L, XK_a);
    Chord(XK_Control_L, XK_c);
    return Copied(limit);
}

std::optional<std::string> Screen::CopyAllFrom(int x, int y, std::chrono::milliseconds limit) const
{
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), own_, CurrentTime);
    Click(x, y);
    // The click leaves the cursor anywhere in the text; going to the start first makes the
    // selection to the end cover all of it.
    Chord(XK_Control_L, XK_Home);
    Chord({XK_Control_L, XK_Shift_L}, XK_End);
    Chord(XK_Control_L, XK_Insert);
    return Copied(limit);
}

// Serves the clipboard from this thread while the limit runs. A program usually asks for TARGETS
// first and for UTF8_STRING after that; only the second request carries the text and ends the loop
// with true.
bool Screen::Paste(const std::string& text, std::chrono::milliseconds limit) const
{
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display_, "TARGETS", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard, own_, CurrentTime);
    if (XGetSelectionOwner(display_, clipboard) != own_)
        return false;
    Chord(XK_Control_L, XK_v);
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // A requestor without a property is an old client: the target names it.
            reply.xselection.property = request.property != None ? request.property : request.target;
            bool taken = false;
            if (request.target == targets) {
                const Atom offered[] = {targets, utf8};
                // For format 32 Xlib expects an array of longs, which Atom matches, so the two
                // atoms go in as they are.
                XChangeProperty(display_, request.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
            } else if (request.target == utf8) {
                XChangeProperty(display_, request.requestor, reply.xselection.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                taken = true;
            } else {
                // Property None tells the requestor that this format is refused; it may ask again
                // for another.
                reply.xselection.property = None;
            }
            // Sent after the property is written, because the requestor reads the property as soon
            // as this arrives.
            XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
            XSync(display_, False);
            if (taken)
                return true;
        }
    }
    return false;
}

// Returns the raw rows, padding included, so two results compare only for the same width and
// height. The rectangle must lie within the screen; when the server refuses it, the string is
// empty.
std::string Screen::Pixels(int x, int y, unsigned width, unsigned height) const
{
    XImage* const image = XGetImage(display_, DefaultRootWindow(display_), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};
    std::string pixels(image->data, static_cast<std::size_t>(image->bytes_per_line) * height);
    XDestroyImage(image);
    return pixels;
}

// The clipboard was ours before the copy keys: whoever owns it now copied.
std::optional<std::string> Screen::Copied(std::chrono::milliseconds limit) const
{
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    // One deadline covers both waits, for the new owner and for its answer.
    const auto end = Clock::now() + limit;
    while (XGetSelectionOwner(display_, clipboard) == own_) {
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    const Atom target = XInternAtom(display_, "UTF8_STRING", False);
    const Atom property = XInternAtom(display_, "TALVEN_COPIED", False);
    XConvertSelection(display_, clipboard, target, property, own_, CurrentTime);
    XFlush(display_);
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            // Losing the clipboard also queues a SelectionClear for own_, which is skipped here.
            if (event.type != SelectionNotify || event.xselection.requestor != own_)
                continue;
            if (event.xselection.property == None)
                return std::nullopt;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            std::optional<std::string> text;
            // The length counts 32-bit units, so up to 262144 bytes are read. True deletes the
            // property once it has been read to its end, so the next copy doesn't meet old
            // contents. A reply that isn't made of 8-bit items gives no text.
            if (XGetWindowProperty(display_, own_, property, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                                   &items, &after, &data)
                    == Success
                && format == 8 && data != nullptr)
                text = std::string(reinterpret_cast<const char*>(data), items);
            if (data != nullptr)
                XFree(data);
            return text;
        }
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace xdriver
