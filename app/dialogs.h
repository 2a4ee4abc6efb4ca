// Every message box of the window goes through one interface, so that tests
// can record what would have been shown and nothing else pops up.
#pragma once

#include <QString>

#include <vector>

class QWidget;

namespace app {

enum class DialogKind {
    Error,        // error box: error icon, one "OK"
    Plain,        // no icon, one "OK" (the about box)
    DeviceError,  // the adapter's failure dialog: error icon, word-wrapped, one "OK"
};

struct DialogRecord {
    DialogKind kind;
    QString title;
    QString text;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows a modal box with a single "OK" button, centred on the screen,
    // and returns once it has been dismissed.
    virtual void Message(DialogKind kind, const QString& title, const QString& text) = 0;
};

// Modal QMessageBox dialogs.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void Message(DialogKind kind, const QString& title, const QString& text) override;

private:
    QWidget* parent_;
};

// Remembers every box instead of showing it; for tests.
class RecordingDialogs final : public Dialogs {
public:
    void Message(DialogKind kind, const QString& title, const QString& text) override
    {
        shown.push_back({kind, title, text});
    }
    std::vector<DialogRecord> shown;
};

} // namespace app
