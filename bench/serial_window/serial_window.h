// What the serial benchmarks through the running window share: a folder of
// their own where a port name links to their pseudo-terminal (the device
// layer looks for ports there, and the settings file is written there), and
// the window opened on that port and let go of it again.
#pragma once

#include "app/dialogs.h"
#include "app/form1.h"
#include "devices/rscom.h"
#include "terminal/serialline.h"

#include <QAction>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace bench {

// /tmp/talven-NAME-XXXXXX with PORT ("COM5") linked to the terminal at PTY,
// made the port folder and the current folder; at the end the old current
// folder is restored and the folder removed.
class PortFolder {
public:
    PortFolder(const std::string& name, const std::string& pty, const std::string& port)
        : oldDir_(std::filesystem::current_path())
    {
        std::string pattern = "/tmp/talven-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        std::error_code ec;
        std::filesystem::create_symlink(pty, path_ / port, ec);
        if (ec)
            return;
        devices::SerialSetPortFolder(path_.string());
        std::filesystem::current_path(path_, ec);
        ok_ = !ec;
    }
    ~PortFolder()
    {
        std::error_code ec;
        std::filesystem::current_path(oldDir_, ec);
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    PortFolder(const PortFolder&) = delete;
    PortFolder& operator=(const PortFolder&) = delete;

    bool Ok() const { return ok_; }

private:
    std::filesystem::path oldDir_;
    std::filesystem::path path_;
    bool ok_ = false;
};

// The window with its dialogs recorded, shown, and the port chosen in its
// COM menu (`portItem`, e.g. form.COM51); the serial line the terminal reads
// through is set before the window is made.
inline void ShowWindowOnPort(app::TForm1& form, QAction& portItem)
{
    form.SetDialogs(std::make_unique<app::RecordingDialogs>());
    form.FormCreate();
    form.show();
    portItem.trigger();
}

// The window stops polling and lets go of the port and the serial line.
inline void ReleaseWindowPort(app::TForm1& form)
{
    form.Timer1.stop();
    terminal::SetSerialLine(nullptr);
    devices::SerialClose();
}

} // namespace bench
